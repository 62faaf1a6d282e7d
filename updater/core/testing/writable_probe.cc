// Prints "writable" or "not writable": what the live updater environment's
// IsWritable answers for argv[1] as the user this program runs as.
#include <cstdio>

#include "updater/core/live_environment.h"

namespace {
class NoLog final : public lumora::updater::UpdaterLogging {
 public:
  void Info(std::string_view) override {}
  void Error(std::string_view) override {}
};
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  NoLog log;
  lumora::updater::LiveUpdaterEnvironment env(log);
  std::puts(env.IsWritable(argv[1]) ? "writable" : "not writable");
  return 0;
}
