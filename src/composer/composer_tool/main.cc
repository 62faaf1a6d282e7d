// lumora-composer: runs one install-engine operation against a content host,
// for tests and benchmarks.
//
//   lumora-composer install|verify|download|uninstall|state
//       --app-id N --cache-dir DIR --install-dir DIR [--manifest-id ID]
//       [--target ID] [--key KEY] --host URL [--query Q] [--disable-patch]
//       [--hpatchz PATH] [--limit-bps N | --mode MODE] [--flush-ms N]
//       [--quiet] [--counts-file PATH]
//
// install also updates (give --manifest-id of the installed version on the
// first run). While a run is active the tool reads the state every 10 ms (so
// that its end, which timings of the tool include, is seen at once) and prints
// a progress line every 500 ms:
//   progress status=COMPOSING verify=a/b download=a/b install=a/b speed_mbps=x
// and at the end one line "result status=<STATUS> code=<n> error=<text>".
// SIGINT or SIGTERM pauses the run (the state then reads PAUSED).
// --flush-ms writes the state file at that period while the run is active
// (besides the state's own once-a-second writes). --mode sets the download
// mode ("smart", "fullspeed", ...); --limit-bps the "limited" mode's rate.
//
// --counts-file writes, when the run has ended, one line
// "threads_started=<n> curl_easy_handles=<n>": the threads the process
// started and the libcurl easy handles it made (for the benchmarks).
//
// Exit status: 0 NORMAL or DOWNLOADED, 1 FAILED, 2 usage or start error,
// 3 PAUSED.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

#include "composer/app_manager/app_manager.h"
#include "composer/download_strategy/download_strategy.h"
#include "composer/hdiff/hdiff.h"
#include "core/curlx/curlx.h"
#include "core/logging_sinks/engine_log.h"
#include "core/tasks/tasks.h"

namespace {

using lumora::composer::app_manager::Config;
namespace am = lumora::composer::app_manager;

int Usage(const std::string& why) {
  std::cerr << "lumora-composer: " << why
            << "\nusage: lumora-composer install|verify|download|uninstall|state --app-id N "
               "--cache-dir DIR --install-dir DIR [--manifest-id ID] [--target ID] [--key KEY] "
               "--host URL [--query Q] [--disable-patch] [--hpatchz PATH] [--limit-bps N] "
               "[--mode MODE] [--flush-ms N] [--quiet]\n";
  return 2;
}

bool Terminal(const std::string& s) {
  return s == "NORMAL" || s == "DOWNLOADED" || s == "PAUSED" || s == "FAILED";
}

int ExitFor(const std::string& s) {
  if (s == "NORMAL" || s == "DOWNLOADED") return 0;
  if (s == "PAUSED") return 3;
  return 1;
}

void PrintResult(lumora::composer::app_state::State& st) {
  std::printf("result status=%s code=%llu error=%s\n", st.GetStatus().c_str(),
              static_cast<unsigned long long>(st.GetErrorCode()), st.GetErrorMessage().c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // The engine's records: level from LUMORA_LOG_LEVEL, the console and, when
  // LUMORA_LOG_DIR names a folder, its composers.log.
  lumora::core::logging_sinks::InitEngineLogging();
  if (argc < 2) return Usage("no command");
  const std::string cmd = argv[1];
  std::map<std::string, std::string> opt;
  bool disable_patch = false, quiet = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--disable-patch") {
      disable_patch = true;
    } else if (a == "--quiet") {
      quiet = true;
    } else if (a.rfind("--", 0) == 0 && i + 1 < argc) {
      opt[a.substr(2)] = argv[++i];
    } else {
      return Usage("bad argument " + a);
    }
  }
  // Signals are taken synchronously by the waiting loop below; blocked before
  // any thread starts so that every thread inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  Config cfg;
  cfg.app_id = std::strtoull(opt["app-id"].c_str(), nullptr, 10);
  cfg.cache_dir = opt["cache-dir"];
  cfg.install_dir = opt["install-dir"];
  cfg.manifest_id = opt["manifest-id"];
  cfg.target_manifest_id = opt["target"];
  cfg.encryption_key = opt["key"];
  cfg.download_host = opt["host"];
  cfg.download_query = opt["query"];
  cfg.disable_patch = disable_patch;
  lumora::composer::hdiff::Init();
  if (!opt["hpatchz"].empty()) lumora::composer::hdiff::SetPaths({opt["hpatchz"], ""});
  if (!opt["limit-bps"].empty()) {
    lumora::composer::download_strategy::ApplySettings(
        "limited", std::strtoull(opt["limit-bps"].c_str(), nullptr, 10));
  } else if (!opt["mode"].empty()) {
    lumora::composer::download_strategy::ApplySettings(opt["mode"], 0);
  }
  const long flush_ms = std::strtol(opt["flush-ms"].c_str(), nullptr, 10);

  auto state = am::State(cfg);
  if (!state) {
    std::cerr << "lumora-composer: " << state.error().message() << "\n";
    return 2;
  }
  lumora::Error err;
  if (cmd == "install") {
    err = am::Install(cfg);
  } else if (cmd == "verify") {
    err = am::Verify(cfg);
  } else if (cmd == "download") {
    err = am::Download(cfg);
  } else if (cmd == "uninstall") {
    err = am::Uninstall(cfg);
    if (err) {
      std::cerr << "lumora-composer: " << err.message() << "\n";
      return 1;
    }
    std::printf("result status=UNINSTALLED code=0 error=\n");
    return 0;
  } else if (cmd == "state") {
    PrintResult(**state);
    return 0;
  } else {
    return Usage("unknown command " + cmd);
  }
  if (err) {
    std::cerr << "lumora-composer: " << err.message() << "\n";
    return 2;
  }
  auto& st = **state;
  using Clock = std::chrono::steady_clock;
  auto last_print = Clock::now(), last_flush = Clock::now();
  std::uint64_t last_bytes = st.GetComposingProgress().download->Processed();
  timespec tick{0, 10 * 1000 * 1000};
  while (!Terminal(st.GetStatus())) {
    siginfo_t info;
    if (sigtimedwait(&sigs, &info, &tick) > 0) {
      (void)am::Pause(cfg);
      break;
    }
    auto now = Clock::now();
    if (flush_ms > 0 && now - last_flush >= std::chrono::milliseconds(flush_ms)) {
      (void)st.Flush();
      last_flush = now;
    }
    if (!quiet && now - last_print >= std::chrono::milliseconds(500)) {
      auto p = st.GetComposingProgress();
      std::uint64_t bytes = p.download->Processed();
      double secs = std::chrono::duration<double>(now - last_print).count();
      double mbps = secs > 0 ? static_cast<double>(bytes - last_bytes) / secs / 1e6 : 0;
      std::printf(
          "progress status=%s verify=%llu/%llu download=%llu/%llu install=%llu/%llu "
          "speed_mbps=%.1f\n",
          st.GetStatus().c_str(), static_cast<unsigned long long>(p.verify->Processed()),
          static_cast<unsigned long long>(p.verify->Total()),
          static_cast<unsigned long long>(p.download->Processed()),
          static_cast<unsigned long long>(p.download->Total()),
          static_cast<unsigned long long>(p.install->Processed()),
          static_cast<unsigned long long>(p.install->Total()), mbps);
      std::fflush(stdout);
      last_print = now;
      last_bytes = bytes;
    }
  }
  am::WaitIdle(cfg);
  PrintResult(st);
  if (!opt["counts-file"].empty()) {
    if (std::FILE* f = std::fopen(opt["counts-file"].c_str(), "w")) {
      std::fprintf(f, "threads_started=%zu curl_easy_handles=%llu\n", lumora::tasks::StartedTotal(),
                   static_cast<unsigned long long>(lumora::core::curlx::EasyHandlesCreated()));
      std::fclose(f);
    }
  }
  const int code = ExitFor(st.GetStatus());
  st.Close();
  std::fflush(stdout);
  // The engine's process-wide tasks (metrics, strategy, flush workers) live for
  // the process; leave without running static destructors under them.
  std::_Exit(code);
}
