// The live updater environment's replacement and recovery as a program of
// their own, so that a test can kill a replacement at any moment or run the
// recovery as another user:
//   replace_probe replace <staging> <destination> <anchor>
//   replace_probe recover <destination> <anchor>
// The signature verifier is the lumora-codesign built here; the team is the
// build's. Log lines go to standard output; the exit status is 0 unless the
// replacement failed (1) or the arguments are wrong (2).
#include <cstdio>
#include <string>

#include "updater/core/installer.h"
#include "updater/core/live_environment.h"

namespace {

class PrintLog final : public lumora::updater::UpdaterLogging {
 public:
  void Info(std::string_view m) override { Print("INFO ", m); }
  void Error(std::string_view m) override { Print("ERROR ", m); }

 private:
  static void Print(const char* level, std::string_view m) {
    std::printf("%s%.*s\n", level, static_cast<int>(m.size()), m.data());
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace lumora::updater;
  if (argc < 2) return 2;
  const std::string op = argv[1];
  if ((op == "replace" && argc != 5) || (op == "recover" && argc != 4) ||
      (op != "replace" && op != "recover")) {
    return 2;
  }
  LiveEnvironmentOptions options;
  options.tools.codesign = LUMORA_CODESIGN;
  options.tools.signing_anchor = argv[argc - 1];
  PrintLog log;
  LiveUpdaterEnvironment env(log, std::move(options));
  if (op == "recover") {
    env.RecoverInterruptedReplacement(argv[2], DMGInstaller::ExpectedTeamIdentifier());
    return 0;
  }
  std::printf("READY\n");
  std::fflush(stdout);
  const lumora::Error err = env.ReplaceApp(argv[2], argv[3]);
  if (err) std::printf("FAILED %s\n", err.message().c_str());
  return err ? 1 : 0;
}
