/*
 * Converts a page script's game report between JSON text and Snapshot. Decode parses without
 * exceptions, checks the outer object and passes each array element to DecodeGame, which relies on
 * Text and Unsigned for the optional keys. A false from any helper ends the decoding as one error,
 * so callers get a full snapshot or none. Encode builds the tree by hand with the same key names,
 * so a renamed key has to change on both sides.
 */
#include "stores/cdpgamestate/cdpgamestate.h"

#include <nlohmann/json.hpp>

namespace lumora::stores::cdpgamestate {
namespace {

using nlohmann::json;

// Reads `j[key]` into `out` when present and not null; false for a value of
// another kind.
bool Text(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Follows the same absent-or-null rule as Text, leaving the default in `out`. The parser stores
// only non-negative whole numbers as unsigned, so 100 passes while -1 and 100.0 are refused.
bool Unsigned(const json& j, const char* key, std::uint64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_number_unsigned()) return false;
  out = it->get<std::uint64_t>();
  return true;
}

// Fills `out` as it goes, so after a false it may be half written; Decode drops it in that case.
bool DecodeGame(const json& g, Game& out) {
  if (!g.is_object()) return false;
  if (!Text(g, "platform", out.Platform) || !Text(g, "status", out.Status) ||
      !Text(g, "error_code", out.ErrorCode) || !Text(g, "error_message", out.ErrorMessage)) {
    return false;
  }
  if (auto id = g.find("id"); id != g.end() && !id->is_null()) {
    if (!id->is_object()) return false;
    if (!Text(*id, "app_id", out.ID.AppID) || !Text(*id, "namespace", out.ID.Namespace) ||
        !Text(*id, "catalog_item_id", out.ID.CatalogItemID) ||
        !Text(*id, "artifact_id", out.ID.ArtifactID)) {
      return false;
    }
  }
  if (auto p = g.find("progress"); p != g.end() && !p->is_null()) {
    if (!p->is_object()) return false;
    // Collected in a local and assigned only after all its fields pass. An empty object therefore
    // yields a progress of zeros, while a null or missing one leaves the optional empty.
    Progress progress;
    if (auto pc = p->find("percent"); pc != p->end() && !pc->is_null()) {
      // A whole number is accepted too: 42 becomes 42.0.
      if (!pc->is_number()) return false;
      progress.Percent = pc->get<double>();
    }
    if (!Unsigned(*p, "downloaded_bytes", progress.DownloadedBytes) ||
        !Unsigned(*p, "total_bytes", progress.DownloadTotalBytes) ||
        !Unsigned(*p, "remaining_seconds", progress.RemainingSeconds)) {
      return false;
    }
    out.Progress = progress;
  }
  return true;
}

}  // namespace

Result<Snapshot> Decode(std::string_view text) {
  // The false turns parse exceptions off; malformed text comes back as a discarded value, which
  // the next check catches.
  const json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return Fail(errors::New("decode game state snapshot: not a JSON object"));
  }
  Snapshot s;
  if (auto sup = j.find("supported"); sup != j.end() && !sup->is_null()) {
    if (!sup->is_boolean()) return Fail(errors::New("decode game state snapshot: \"supported\""));
    s.Supported = sup->get<bool>();
  }
  if (auto games = j.find("games"); games != j.end() && !games->is_null()) {
    if (!games->is_array()) return Fail(errors::New("decode game state snapshot: \"games\""));
    for (const json& g : *games) {
      Game game;
      // One bad game rejects the whole answer, including the games already read.
      if (!DecodeGame(g, game)) return Fail(errors::New("decode game state snapshot: game"));
      s.Games.push_back(std::move(game));
    }
  }
  return s;
}

std::string Encode(const Snapshot& snapshot) {
  json games = json::array();
  for (const Game& g : snapshot.Games) {
    json o = {{"platform", g.Platform},
              {"id",
               {{"app_id", g.ID.AppID},
                {"namespace", g.ID.Namespace},
                {"catalog_item_id", g.ID.CatalogItemID},
                {"artifact_id", g.ID.ArtifactID}}},
              {"status", g.Status}};
    if (g.Progress) {
      o["progress"] = {{"percent", g.Progress->Percent},
                       {"downloaded_bytes", g.Progress->DownloadedBytes},
                       {"total_bytes", g.Progress->DownloadTotalBytes},
                       {"remaining_seconds", g.Progress->RemainingSeconds}};
    } else {
      o["progress"] = nullptr;
    }
    if (!g.ErrorCode.empty()) o["error_code"] = g.ErrorCode;
    if (!g.ErrorMessage.empty()) o["error_message"] = g.ErrorMessage;
    games.push_back(std::move(o));
  }
  // Indent -1 gives a single line. The replace handler substitutes invalid UTF-8 in a text field,
  // where the default handler would throw.
  return json{{"supported", snapshot.Supported}, {"games", std::move(games)}}.dump(
      -1, ' ', false, json::error_handler_t::replace);
}

}  // namespace lumora::stores::cdpgamestate
