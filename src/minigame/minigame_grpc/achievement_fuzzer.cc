// libFuzzer target for the runtime's API requests that the back end reads
// itself: the achievement calls whose answers raise an unlock notification.
// Any request and answer must give an app id and a list of notifications or
// a decode error, never a crash.
//
// Input: a flag byte (bit 0: method POST, else the method is "GET"; bits 1-2:
// status 200, 299, 300 or 404; bit 3: a transport error), then the URL, the
// value of the toast header and the answer's body, separated by newlines.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "minigame/minigame_grpc/internal/handlers.h"

namespace {

namespace internal = lumora::minigame::minigame_grpc::internal;

std::string_view Next(std::string_view& in) {
  const std::size_t nl = in.find('\n');
  const std::string_view out = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const lumora::minigame::minigame_grpc::Deps deps = [] {
    lumora::minigame::minigame_grpc::Deps d;
    d.miniapp_games = [](const lumora::Context&) {
      return lumora::Result<std::vector<std::pair<std::uint64_t, std::string>>>(
          std::vector<std::pair<std::uint64_t, std::string>>{
              {7, "mini-a"}, {8, "mini-b"}, {9, "mini-b"}});
    };
    return d;
  }();
  const std::uint8_t flags = data[0];
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  internal::pb::ApiRequestRequest request;
  request.set_method((flags & 1) != 0 ? "POST" : "GET");
  request.set_url(std::string(Next(in)));
  (*request.mutable_headers())[internal::kToastFlag] = std::string(Next(in));
  internal::pb::ApiRequestResponse answer;
  static constexpr int kStatus[] = {200, 299, 300, 404};
  answer.set_status_code(kStatus[(flags >> 1) & 3]);
  if ((flags & 8) != 0) answer.set_error("connection reset");
  // The body as the proxy reads it: in chunks, beside the answer's fields.
  internal::AnswerBody body;
  for (std::size_t at = 0; at < in.size(); at += internal::AnswerBody::kChunk) {
    body.chunks.push_back(
        std::make_unique<std::string>(in.substr(at, internal::AnswerBody::kChunk)));
  }
  body.size = in.size();

  const std::uint64_t app =
      internal::AchievementNotificationAppID(deps, lumora::Context::Background(), request);
  if (app != 0 && app != 7) __builtin_trap();  // "mini-b" names two games
  (void)internal::AchievementUnlockNotifications(request, answer, body);
  return 0;
}
