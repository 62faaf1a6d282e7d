// libFuzzer target for the connector's messages from the guest: any text must
// decode to commands or fail cleanly; the records the back end answers with
// encode to a JSON array again; masking takes any text; a session id that
// parses keeps its value through formatting.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "android/emulator/connector_command.h"
#include "android/emulator/internal/connector_json.h"

namespace {

namespace emulator = lumora::android::emulator;
namespace internal = lumora::android::emulator::internal;

// Looks each key up again through ExtractMapString and drops the text: only a crash or a sanitizer
// report counts here. Anything but an object is left alone.
void ExtractAll(const internal::Json& map) {
  if (!map.is_object()) return;
  for (const auto& [key, value] : map.items()) (void)internal::ExtractMapString(map, key);
}

// Compares parsed values and not texts, because different texts can parse to one id:
// "KVR/+7:Activity:x" gives index 7 and kind "activity", which are then formatted without the plus
// sign and the capital.
void CheckSessionId(std::string_view text) {
  const auto id = emulator::ParseLumsdkSessionId(text);
  if (!id) return;
  const auto again = emulator::ParseLumsdkSessionId(
      emulator::FormatLumsdkSessionId(id->player_index, id->kind, id->id));
  // The trap ends the process, so libFuzzer keeps the input as a crash.
  if (!again || !(*again == *id)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input has no terminating zero, so its length must travel with it.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)emulator::MaskConnectorText(text);
  CheckSessionId(text);
  auto commands = internal::DecodeConnectorCommands(text);
  // Failing to decode is a normal outcome for arbitrary text, not a finding.
  if (!commands) return 0;
  std::vector<emulator::ConnectorOutgoingCommand> answers;
  for (const internal::ConnectorIncomingCommand& c : *commands) {
    std::visit(
        [&](const auto& r) {
          using T = std::decay_t<decltype(r)>;
          // These four records have a MakeCommand overload, so each adds exactly one answer. A
          // type without a branch, such as a button click, adds none.
          if constexpr (std::is_same_v<T, internal::ActivitySetResult> ||
                        std::is_same_v<T, internal::ShowDialog> ||
                        std::is_same_v<T, internal::ShowMessage> ||
                        std::is_same_v<T, internal::ServiceAidlReply>) {
            answers.push_back(internal::MakeCommand(r));
          } else if constexpr (std::is_same_v<T, internal::ActivityStarted>) {
            ExtractAll(r.intent.extras);
            CheckSessionId(r.activity_id);
          } else if constexpr (std::is_same_v<T, internal::ActivityLaunch>) {
            ExtractAll(r.extras);
          } else if constexpr (std::is_same_v<T, internal::ServiceAidlCall>) {
            (void)emulator::MaskConnectorText(
                r.params.dump(-1, ' ', false, internal::Json::error_handler_t::replace));
          } else if constexpr (std::is_same_v<T, internal::LogRecord>) {
            ExtractAll(r.fields);
          } else if constexpr (std::is_same_v<T, internal::UnknownData>) {
            ExtractAll(r.data);
          }
        },
        c.Data);
  }
  const std::string encoded = emulator::EncodeConnectorCommands(answers);
  const auto parsed = nlohmann::json::parse(encoded, nullptr, false);
  // With exceptions off, broken JSON comes back as a discarded value, which is not an array and so
  // traps too. No answers at all must still encode to an empty array.
  if (!parsed.is_array() || parsed.size() != answers.size()) __builtin_trap();
  return 0;
}
