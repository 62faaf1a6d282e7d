// The facade over the real Orvex engine, with the fake emulator program
// `lumora_fake_orvex` as the emulator: one game from instance creation to its
// deletion.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "android/emulator/engine.h"
#include "android/emulator/player_work.h"
#include "core/tasks/tasks.h"
#include "emulator/orvex/engine.h"
#include "records/emulator_engine_repo/emulator_engine_repo.h"

namespace lumora::android::emulator {
namespace {

namespace fs = std::filesystem;
namespace repo = records::emulator_engine_repo;
using namespace std::chrono_literals;

const Context kOrvexEngineBg = Context::Background();

// A file that cannot be opened gives an empty vector, so a missing call log shows up as a failed
// expectation and not as a crash.
std::vector<std::string> Lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Compares whole lines, so a shell command with one more argument or another timeout does not
// count as a match.
bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(FacadeWithOrvexTest, CreateStartInstallPlayStopDelete) {
  // mkdtemp writes the real name over the X's, so this must be a writable array; from then on tmpl
  // holds the directory's path.
  char tmpl[] = "/tmp/lumora-android-emu-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  fs::create_directories(root / "runtime");
  const fs::path avd = root / "emu" / "avd";
  auto record = repo::NewEngineFromProto(repo::EngineRecord());
  EngineOptions o;
  o.make_backend = [&] {
    return ::lumora::emulator::orvex::NewEngine(
        LUMORA_FAKE_ORVEX, (root / "runtime").string(), avd.string(),
        ::lumora::emulator::orvex::EngineDirs{(root / "ipc").string(), (root / "logs").string()});
  };
  o.init_backend = [](::lumora::emulator::Engine& e) { return e.Init(""); };
  // The facade gets a bare pointer, so the record is declared first and outlives it.
  o.record = record.get();
  o.idle_cleanup = false;
  o.player.window_props = [](std::uint64_t) {
    return std::pair<std::string, std::string>("Game 77", "");
  };
  auto facade = EmulatorEngine::Make(std::move(o));

  // create
  Result<std::int64_t> index = facade->CreatePlayer(kOrvexEngineBg, 77, "com.game", "");
  ASSERT_TRUE(index.has_value()) << index.error().message();
  // The instance's directory is named after its index: index 1 gives avd/avd_1.
  const fs::path dir = avd / ("avd_" + std::to_string(*index));
  ASSERT_TRUE(fs::is_directory(dir));
  {
    // Written after the creation, which makes the directory, and before the start. The doubled
    // backslashes reach the file as a backslash and an n, so the file has two lines and the
    // package list stays on one of them.
    std::ofstream script(dir / "fake_orvex.script");
    script << "foreground=com.game\npm_list=package:com.game\\npackage:com.lumora\\n\n";
  }

  // start
  Result<std::shared_ptr<Player>> player =
      facade->StartPlayer(kOrvexEngineBg, 77, *index, "com.game");
  ASSERT_TRUE(player.has_value()) << player.error().message();
  EXPECT_EQ((*player)->Status(), PlayerStatus::kRunning);
  // A finished launch counts for half of the 10000: (10000 + 0) / 2.
  EXPECT_EQ(facade->InstallProgress(*index), 5000u);

  // install
  const fs::path apk = root / "game.apk";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // install reads its path.
  std::ofstream(apk) << "apk";
  ASSERT_FALSE(facade->InstallGame(kOrvexEngineBg, 77, *index, "com.game", apk.string()));
  EXPECT_EQ(facade->InstallProgress(*index), 10000u);

  // play
  Result<core::tasks::Signal> end = facade->PlayGame(kOrvexEngineBg, 77, *index, "com.game");
  ASSERT_TRUE(end.has_value()) << end.error().message();
  // PlayGame returns while the game is still running; the signal fires later, when the game ends.
  EXPECT_FALSE(end->Fired());
  std::vector<std::string> calls = Lines(dir / "fake_orvex.calls");
  EXPECT_TRUE(
      Has(calls, "ExecShell 30000 monkey -p com.game -c android.intent.category.LAUNCHER 1"));

  // stop the game, then the emulator
  ASSERT_FALSE((*player)->Stop(kOrvexEngineBg));
  ASSERT_TRUE(end->WaitFor(60s));
  // Lines takes a snapshot, so the log is read again after the step whose calls are checked.
  calls = Lines(dir / "fake_orvex.calls");
  EXPECT_TRUE(Has(calls, "ExecShell 30000 am force-stop com.lumora"));
  EXPECT_TRUE(Has(calls, "ExecShell 30000 am force-stop com.game"));
  // Stopping the player above ended the game; this call brings the emulator itself down, which the
  // Shutdown entry shows.
  facade->StopGame(kOrvexEngineBg, *index);
  EXPECT_EQ((*player)->Status(), PlayerStatus::kNotRunning);
  EXPECT_TRUE(Has(Lines(dir / "fake_orvex.calls"), "Shutdown"));

  // delete
  ASSERT_FALSE(facade->UninstallGame(kOrvexEngineBg, 77, *index, "com.game"));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(facade->PlayerIndexes().empty());
  EXPECT_EQ(facade->StartPlayer(kOrvexEngineBg, 77, *index, "com.game").error().message(),
            "game files corrupted, please check your game files");

  ASSERT_FALSE(facade->StopEngine(kOrvexEngineBg, true));
  // The facade goes first and its work is waited for, so nothing still uses the directory when it
  // is removed.
  facade.reset();
  ASSERT_TRUE(WaitForPlayerWork(60s));
  fs::remove_all(root);
}

}  // namespace
}  // namespace lumora::android::emulator
