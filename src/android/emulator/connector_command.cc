/*
 * Turns outgoing connector commands into JSON text, masks secrets in text bound for the log, and
 * builds and parses connector session ids. Commands are encoded one by one and then joined into an
 * array without being parsed again, so each piece must already be valid JSON. Masking works on the
 * parsed value and falls back to a pattern for text that does not parse. The functions share no
 * mutable state and can be called in any order.
 */
#include "android/emulator/connector_command.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>

#include "android/emulator/internal/connector_json.h"
#include "core/jsonquote/jsonquote.h"
#include "core/textx/textx.h"

namespace lumora::android::emulator {
namespace {

using internal::Json;

constexpr std::string_view kMasked = "***";

bool SecretKey(std::string_view key) {
  return key == kConnectorTokenKey || key == "mac_key" || key == "kid";
}

void MaskJson(Json& j, int depth) {
  if (depth > 32) return;
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      // A secret of any type becomes "***", so {"kid":7} turns into {"kid":"***"}; null stays,
      // which shows in the log that no value was there.
      if (SecretKey(it.key()) && !it.value().is_null()) {
        it.value() = kMasked;
      } else {
        MaskJson(it.value(), depth + 1);
      }
    }
  } else if (j.is_array()) {
    for (Json& e : j) MaskJson(e, depth + 1);
  } else if (j.is_string()) {
    // JSON kept inside a string (a token as text, "params" of the debug
    // server).
    const std::string& s = j.get_ref<const std::string&>();
    if (s.empty() || (s.front() != '{' && s.front() != '[')) return;
    Json inner = Json::parse(s, nullptr, false);
    if (inner.is_discarded() || !(inner.is_object() || inner.is_array())) return;
    MaskJson(inner, depth + 1);
    // Written back as a string, so the outer value keeps its shape; invalid UTF-8 is replaced
    // because dump would otherwise throw.
    j = inner.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

std::string GoQuote(std::string_view s) {
  return core::jsonquote::Quote(s, core::jsonquote::Style::kLogSafe);
}

}  // namespace

std::string EncodeConnectorCommand(const ConnectorOutgoingCommand& command) {
  std::string out = "{\"cmd\":";
  core::jsonquote::Append(out, command.Cmd);
  out += ",\"timestamp\":";
  out += std::to_string(command.Timestamp);
  out += ",\"data\":";
  // Data is inserted as it stands and must be JSON already; empty data becomes an empty object,
  // since nothing after the colon would break the message.
  out += command.Data.empty() ? "{}" : command.Data;
  out += '}';
  return out;
}

std::string JoinConnectorMessages(const std::vector<std::string>& messages) {
  // Two brackets and at most one comma per message, so the appends below need no further
  // allocation.
  std::size_t n = 2;
  for (const std::string& m : messages) n += m.size() + 1;
  std::string out;
  out.reserve(n);
  out += '[';
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i) out += ',';
    out += messages[i];
  }
  out += ']';
  return out;
}

std::string EncodeConnectorCommands(const std::vector<ConnectorOutgoingCommand>& commands) {
  std::vector<std::string> texts;
  texts.reserve(commands.size());
  for (const auto& c : commands) texts.push_back(EncodeConnectorCommand(c));
  return JoinConnectorMessages(texts);
}

std::string MaskConnectorText(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_discarded()) {
    MaskJson(j, 0);
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  // Not JSON (a cut or broken text): mask the values after the keys, with
  // or without escaped quotes.
  static const RE2 kSecret(
      R"re(((?:\\*")(?:com\.lumora\.sdk\.response\.token|mac_key|kid)(?:\\*")\s*:\s*(?:\\*"))(?:[^"\\]|\\[^"])*)re");
  // The pattern keeps the key and the opening quote and replaces the value after them, so a text
  // cut off as {"mac_key":"ab becomes {"mac_key":"***.
  std::string out(text);
  RE2::GlobalReplace(&out, kSecret, "\\1***");
  return out;
}

std::string FormatLumsdkSessionId(std::int64_t player_index, std::string_view kind,
                                  std::string_view id) {
  return fmt::format("{}{}:{}:{}", kSessionPrefix, player_index, kind, id);
}

// Splits at the first two colons alone, so the id may itself contain colons: "KVR/3:activity:a:b"
// gives index 3, kind "activity" and id "a:b".
Result<LumsdkSessionId> ParseLumsdkSessionId(std::string_view text) {
  if (text.substr(0, kSessionPrefix.size()) != kSessionPrefix) {
    return tl::unexpected(
        errors::New(fmt::format("lumsdkSessionId: invalid prefix in {}", GoQuote(text))));
  }
  std::string_view rest = text.substr(kSessionPrefix.size());
  const std::size_t first = rest.find(':');
  const std::size_t second = first == std::string_view::npos ? first : rest.find(':', first + 1);
  if (second == std::string_view::npos) {
    return tl::unexpected(
        errors::New(fmt::format("lumsdkSessionId: invalid format {}", GoQuote(text))));
  }
  const std::string_view index_text = rest.substr(0, first);
  const std::string_view kind_text = rest.substr(first + 1, second - first - 1);
  LumsdkSessionId out;
  {
    std::string_view digits = index_text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // The negative range reaches one further: -9223372036854775808 is accepted, while the same
    // digits without the minus are out of range.
    const std::uint64_t limit = negative ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
    // The parse must reach the end of the digits, or "3x" would pass as 3.
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() ||
        magnitude > limit) {
      return tl::unexpected(errors::New(
          fmt::format("lumsdkSessionId: invalid player index {}", GoQuote(index_text))));
    }
    // Negated while unsigned, because 2^63 has no positive int64 form to negate.
    out.player_index =
        negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  }
  out.kind = core::textx::AsciiLower(kind_text);
  if (out.kind != kSessionKindActivity && out.kind != kSessionKindService) {
    return tl::unexpected(
        errors::New(fmt::format("lumsdkSessionId: invalid type {}", GoQuote(kind_text))));
  }
  out.id = std::string(rest.substr(second + 1));
  return out;
}

}  // namespace lumora::android::emulator
