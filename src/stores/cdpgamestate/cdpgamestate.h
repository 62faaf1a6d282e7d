// What a progress page script answers: whether the page can report download
// state, and the games it shows with their state and progress.
//
// `Decode` reads the script's JSON answer (keys may be absent, unknown keys
// are ignored, a key of the wrong kind fails); `Encode` writes the same form,
// leaving "error_code" and "error_message" out when empty and writing an
// absent progress as null. Plain data: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"

namespace lumora::stores::cdpgamestate {

struct GameID {
  std::string AppID{};  // "app_id": Steam app id in decimal
  std::string Namespace{};
  std::string CatalogItemID{};
  std::string ArtifactID{};
};

struct Progress {
  double Percent = 0;  // 0 to 100
  std::uint64_t DownloadedBytes = 0;
  std::uint64_t DownloadTotalBytes = 0;  // "total_bytes"
  std::uint64_t RemainingSeconds = 0;
};

struct Game {
  std::string Platform{};  // "steam" or "epic"
  GameID ID{};
  std::string Status{};  // "paused", "queued", "installing", ...
  std::optional<cdpgamestate::Progress> Progress{};
  std::string ErrorCode{};
  std::string ErrorMessage{};
};

struct Snapshot {
  bool Supported = false;
  std::vector<Game> Games{};
};

// "decode game state snapshot: <cause>" when the answer is not such a record.
Result<Snapshot> Decode(std::string_view json);
std::string Encode(const Snapshot& snapshot);

}  // namespace lumora::stores::cdpgamestate
