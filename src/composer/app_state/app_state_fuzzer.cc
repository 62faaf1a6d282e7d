// libFuzzer target for the engine's state file: any content of "state.bin"
// must load (to the defaults where it does not decode), the loaded state must
// answer its readers and be saved, and the saved file must load to a state
// that is saved to the same bytes again. The file work runs on a tmpfs (see
// WorkRoot).

#include <stdlib.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "composer/app_state/app_state.h"
#include "core/logging/logging.h"

namespace as = lumora::composer::app_state;
namespace logging = lumora::logging;

namespace {

// Undecodable files are logged at ERROR; the records would only slow the run.
class Discard : public logging::Writer {
 public:
  lumora::errors::Error Flush() override { return nullptr; }
  logging::Level level() const override { return logging::Level::kFatal; }
  void SetLevel(logging::Level) override {}
  std::string String() const override { return "discard"; }
  void Write(const logging::Log&) override {}
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out.flush()) __builtin_trap();
}

// Each run saves the state twice, and a save syncs the file: on a disk that
// costs a flush per save and the fuzzer crawls. The runs work in memory: in
// $LUMORA_FUZZ_DIR when set, else in /dev/shm when it is a tmpfs (where a sync
// costs nothing), else in /tmp.
std::string WorkRoot() {
  if (const char* dir = std::getenv("LUMORA_FUZZ_DIR"); dir != nullptr && *dir != '\0') return dir;
#ifdef __linux__
  struct statfs fs {};
  if (::statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC) return "/dev/shm";
#endif
  return "/tmp";
}

const std::string& StatePath() {
  static const std::string path = [] {
    std::string dir = WorkRoot() + "/lumora-app-state-fuzz-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) __builtin_trap();
    return dir + "/state.bin";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logging::Global().SetOutput(std::make_shared<Discard>());
  logging::Global().SetLevel(logging::Level::kFatal);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = StatePath();
  WriteAll(path, data, size);

  std::unique_ptr<as::State> state = as::New(path);
  if (state->GetStatus().empty() || state->GetAction().empty()) __builtin_trap();
  if (state->IsRunning()) __builtin_trap();  // a loaded run is paused
  (void)state->String();
  (void)state->GetError();
  (void)state->GetComposingProgress().String();
  if (!state->Output()) __builtin_trap();
  if (state->CloseWithError()) __builtin_trap();
  const std::string saved = ReadAll(path);

  std::unique_ptr<as::State> again = as::New(path);
  if (again->CloseWithError()) __builtin_trap();
  if (ReadAll(path) != saved) __builtin_trap();
  return 0;
}
