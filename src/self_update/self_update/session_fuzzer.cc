// libFuzzer target for the self-update session file as the next start reads
// it: any content of "self_update_session.json" must end the cold start with
// false and the file deleted (the release platform answers that it has no
// version, so no content can lead to a hand-over or keep the file), and no
// content may throw. The file work runs on a tmpfs (see WorkRoot).

#include <stdlib.h>
#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "core/clock/clock.h"
#include "core/logging/logging.h"
#include "self_update/self_update/self_update.h"
#include "self_update/self_update/service.h"

namespace su = lumora::self_update;
namespace logging = lumora::logging;

namespace {

// Every unusable file is logged; the records would only slow the run.
class Discard : public logging::Writer {
 public:
  lumora::errors::Error Flush() override { return nullptr; }
  logging::Level level() const override { return logging::Level::kFatal; }
  void SetLevel(logging::Level) override {}
  std::string String() const override { return "discard"; }
  void Write(const logging::Log&) override {}
};

// In $LUMORA_FUZZ_DIR when set, else in /dev/shm when it is a tmpfs, else in
// /tmp.
std::string WorkRoot() {
  if (const char* dir = std::getenv("LUMORA_FUZZ_DIR"); dir != nullptr && *dir != '\0') return dir;
#ifdef __linux__
  struct statfs fs {};
  if (::statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC) return "/dev/shm";
#endif
  return "/tmp";
}

const std::string& AppDataDir() {
  static const std::string dir = [] {
    std::string d = WorkRoot() + "/lumora-session-fuzz-XXXXXX";
    if (::mkdtemp(d.data()) == nullptr) __builtin_trap();
    return d;
  }();
  return dir;
}

su::Hooks FuzzHooks() {
  static lumora::core::clock::ManualClock clock(/*advance_on_sleep=*/true);
  su::Hooks h;
  h.check_version = [](const lumora::Context&, std::string_view)
      -> lumora::Result<std::optional<lumora::server_api::release_platform::Version>> {
    return std::nullopt;
  };
  h.release_platform_id = [] { return std::string("1"); };
  h.app_data_dir = [] { return AppDataDir(); };
  h.temp_dir = [] { return AppDataDir() + "/tmp"; };
  h.upload_apm_event = [](std::string_view, const lumora::track::Fields&) {};
  h.version_code = [] { return std::string("100"); };
  h.version_name = [] { return std::string("2026.1.1"); };
  h.clock = &clock;
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logging::Global().SetOutput(std::make_shared<Discard>());
  logging::Global().SetLevel(logging::Level::kFatal);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = AppDataDir() + "/self_update_session.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out.flush()) __builtin_trap();
  }
  if (su::HandleColdStartSession(FuzzHooks())) __builtin_trap();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) __builtin_trap();  // every outcome here deletes it
  return 0;
}
