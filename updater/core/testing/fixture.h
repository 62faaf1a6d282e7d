// Test helpers of the updater: temporary folders, client bundles whose
// program is the client stub, and a logger that keeps its lines.
// Test-only code.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bundle/testing/bundle_fixture.h"
#include "platform/execx/app_bundle.h"
#include "updater/core/live_environment.h"
#include "updater/core/log.h"

namespace lumora::updater::testing {

// A fresh folder under TMPDIR (or /tmp), removed with its contents at the end.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/lumora_updater_XXXXXX";
    path_ = mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline void WriteText(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A bundle "<path>" of `identifier` with the program "Contents/MacOS/Lumora"
// and a version file "Contents/Resources/version" holding `version`. With
// `stub`, the program is a copy of that file (the client stub).
inline Error MakeClientBundle(const std::string& path, const std::string& identifier,
                              const std::string& version, const std::string& stub = {}) {
  namespace bt = platform::bundle::testing;
  RETURN_IF_ERROR(bt::MakeBundle(path, {.identifier = identifier,
                                        .executable = "Lumora",
                                        .extra_strings = {{"CFBundleExecutable", "Lumora"}}}));
  WriteText(path + "/Contents/Resources/version", version);
  if (!stub.empty()) {
    std::error_code ec;
    const std::string exe = path + "/Contents/MacOS/Lumora";
    std::filesystem::copy_file(stub, exe, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return errors::FromErrorCode(ec);
    std::filesystem::permissions(exe, std::filesystem::perms(0755), ec);
    if (ec) return errors::FromErrorCode(ec);
  }
  return nullptr;
}

// Kills every running instance of `id` whose bundle lies below `dir` (the
// clients a test opened and may have left running when it failed).
inline void KillClientsUnder(const std::string& dir, const std::string& id) {
  const std::string prefix =
      std::filesystem::weakly_canonical(std::filesystem::path(dir)).string() + "/";
  for (const RunningApplication& app : RunningApplicationsWithBundleIdentifier(id)) {
    if (app.bundle_path.starts_with(prefix)) {
      (void)platform::execx::TerminateAppBundle(app.pid, app.bundle_path, id, true);
    }
  }
}

// Keeps every line as "INFO <message>" or "ERROR <message>". Thread-safe.
class RecordingLogger final : public UpdaterLogging {
 public:
  void Info(std::string_view message) override { Add("INFO ", message); }
  void Error(std::string_view message) override { Add("ERROR ", message); }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(std::string_view line) const {
    std::lock_guard lock(mu_);
    for (const std::string& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }
  bool Contains(std::string_view part) const {
    std::lock_guard lock(mu_);
    for (const std::string& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  void Add(std::string_view level, std::string_view message) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(level) + std::string(message));
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace lumora::updater::testing
