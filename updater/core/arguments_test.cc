/*
 * Checks `UpdaterArguments::Parse` through tables of command lines: those that must fail with a
 * given case, and those that must give a given preview. A separate test covers ordinary install
 * command lines, with foreign arguments mixed in, default values and repeated options. `Argv`
 * supplies the program path that `Parse` skips, so each row lists only what a user of the command
 * line would add.
 */
#include "updater/core/arguments.h"

#include <gtest/gtest.h>

namespace lumora::updater {
namespace {

using Case = UpdaterArgumentsError::Case;

// Takes the list by value, so the path can be put in front without touching the caller's row.
std::vector<std::string> Argv(std::vector<std::string> rest) {
  rest.insert(rest.begin(), "/Applications/Lumora Updater.app/Contents/MacOS/Lumora Updater");
  return rest;
}

TEST(UpdaterArgumentsTest, FaultsAreTheirCases) {
  struct Row {
    std::vector<std::string> args;
    Case expected;
  };
  // An option joined to its value by "=" matches no name and is skipped, which leaves the staged
  // app missing. An option name in the place of a value also counts as missing. For the progress,
  // "-5" and "101" parse but lie outside 0 to 100, "5%", " 7" and "+" are not whole numbers, and
  // the twenty nines exceed the 64-bit range.
  const Row rows[] = {
      {{}, Case::kMissingStagedAppPath},
      {{"--staged-app=/Applications/New.app"}, Case::kMissingStagedAppPath},
      {{"--staged-app", "--destination-path", "/x"}, Case::kMissingStagedAppPath},
      {{"--staged-app", ""}, Case::kMissingStagedAppPath},
      {{"--staged-app"}, Case::kMissingStagedAppPath},
      {{"--staged-app", "Lumora.app"}, Case::kStagedAppPathMustBeAbsolute},
      {{"--staged-app", "/s.app", "--destination-path"}, Case::kMissingDestinationPath},
      {{"--staged-app", "/s.app", "--destination-path", "rel.app"},
       Case::kDestinationPathMustBeAbsolute},
      {{"--preview-phase"}, Case::kMissingPreviewPhase},
      {{"--preview-phase", "-x"}, Case::kMissingPreviewPhase},
      {{"--preview-phase", "Copying"}, Case::kInvalidPreviewPhase},
      {{"--preview-phase", "copying", "--preview-progress", "101"}, Case::kInvalidPreviewProgress},
      {{"--preview-phase", "copying", "--preview-progress", "-5"}, Case::kInvalidPreviewProgress},
      {{"--preview-phase", "copying", "--preview-progress", "5%"}, Case::kInvalidPreviewProgress},
      {{"--preview-phase", "copying", "--preview-progress", " 7"}, Case::kInvalidPreviewProgress},
      {{"--preview-phase", "copying", "--preview-progress", "+"}, Case::kInvalidPreviewProgress},
      {{"--preview-phase", "copying", "--preview-progress", "99999999999999999999"},
       Case::kInvalidPreviewProgress},
      {{"--preview-phase", "copying", "--preview-progress", ""}, Case::kInvalidPreviewProgress},
      {{"--preview-phase", "copying", "--preview-progress"}, Case::kInvalidPreviewProgress},
      // Faults met while walking the list come before the phase name's test.
      {{"--preview-phase", "bogus", "--preview-progress", "500"}, Case::kInvalidPreviewProgress},
      {{"--preview-phase", "copying", "--destination-path", "rel"},
       Case::kDestinationPathMustBeAbsolute},
      {{"--preview-phase", "copying", "--staged-app", "rel"}, Case::kStagedAppPathMustBeAbsolute},
      {{"--staging-path", "--staged-app", "rel"}, Case::kUnsupportedArgument},
  };
  for (const Row& row : rows) {
    std::string shown;
    // The brackets make empty arguments and leading spaces visible in a failure message.
    for (const auto& a : row.args) shown += "[" + a + "]";
    Result<UpdaterArguments> parsed = UpdaterArguments::Parse(Argv(row.args));
    ASSERT_FALSE(parsed) << shown;
    const auto* err = errors::As<UpdaterArgumentsError>(parsed.error());
    // Stops the test here if the error holds no record of this type, since the next line
    // dereferences the pointer.
    ASSERT_NE(err, nullptr) << shown;
    EXPECT_EQ(err->error_case(), row.expected) << shown << " " << parsed.error().message();
    if (row.expected == Case::kUnsupportedArgument) {
      EXPECT_EQ(err->argument(), "--staging-path");
    }
  }
  // The program path alone.
  Result<UpdaterArguments> alone = UpdaterArguments::Parse({"/prog"});
  ASSERT_FALSE(alone);
  EXPECT_EQ(errors::As<UpdaterArgumentsError>(alone.error())->error_case(),
            Case::kMissingStagedAppPath);
  // Not even a program path: this too must fail, without reading element 0.
  EXPECT_FALSE(UpdaterArguments::Parse({}));
}

TEST(UpdaterArgumentsTest, TheBackEndsCommandLine) {
  // The unknown options at both ends are skipped, and so is "YES", which is not taken as a value
  // of the one before it. The paths between them must come through unchanged.
  Result<UpdaterArguments> a = UpdaterArguments::Parse(
      Argv({"-psn_0_12345", "--staged-app", "/Users/a/Library/New/Lumora.app", "--destination-path",
            "/Users/a/Applications/Lumora.app", "-NSDocumentRevisionsDebugMode", "YES"}));
  ASSERT_TRUE(a) << a.error().message();
  // Comparing the optional with a text also fails when it is empty, so no separate test for a
  // value is needed.
  EXPECT_EQ(a->staged_app_path, "/Users/a/Library/New/Lumora.app");
  EXPECT_EQ(a->destination_path, "/Users/a/Applications/Lumora.app");
  EXPECT_TRUE(a->launch_updated_app);
  EXPECT_FALSE(a->preview);
  EXPECT_EQ(UpdaterInstallPaths::Resolve(*a).destination_path, "/Users/a/Applications/Lumora.app");

  // With no destination given, the default path stays; `--skip-launch` takes no value and just
  // turns the launch off.
  Result<UpdaterArguments> b =
      UpdaterArguments::Parse(Argv({"--staged-app", "/s.app", "--skip-launch"}));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->destination_path, "/Applications/Lumora.app");
  EXPECT_FALSE(b->launch_updated_app);
  EXPECT_EQ(UpdaterInstallPaths::Standard().destination_path, "/Applications/Lumora.app");

  // A later option replaces an earlier one.
  Result<UpdaterArguments> c =
      UpdaterArguments::Parse(Argv({"--staged-app", "/a.app", "--staged-app", "/b.app"}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->staged_app_path, "/b.app");
}

TEST(UpdaterArgumentsTest, PreviewConfigurations) {
  struct Row {
    std::vector<std::string> args;
    UpdaterPhase phase;
    std::optional<double> progress;
  };
  // "+7" gives 7 of 100 and an override of 0.07, and "-0" gives 0. `Replacing` has no count but
  // still takes the override 1.0. A message may begin with a dash or be empty, a final
  // `--preview-error` without text drops the earlier "x" and brings back the default, and
  // `Completed` ignores its message.
  const Row rows[] = {
      {{"--preview-phase", "copying"}, UpdaterPhase::Copying(50, 100), std::nullopt},
      {{"--preview-phase", "copying", "--preview-progress", "30"},
       UpdaterPhase::Copying(30, 100),
       0.3},
      {{"--preview-phase", "copying", "--preview-progress", "+7"},
       UpdaterPhase::Copying(7, 100),
       0.07},
      {{"--preview-phase", "copying", "--preview-progress", "-0"},
       UpdaterPhase::Copying(0, 100),
       0.0},
      {{"--preview-phase", "replacing", "--preview-progress", "100"},
       UpdaterPhase::Replacing(),
       1.0},
      {{"--preview-phase", "failed"}, UpdaterPhase::Failed("模拟更新失败"), std::nullopt},
      {{"--preview-phase", "failed", "--preview-error", "-磁盘已满"},
       UpdaterPhase::Failed("-磁盘已满"),
       std::nullopt},
      {{"--preview-phase", "failed", "--preview-error", ""},
       UpdaterPhase::Failed(""),
       std::nullopt},
      {{"--preview-error", "x", "--preview-phase", "failed", "--preview-error"},
       UpdaterPhase::Failed("模拟更新失败"),
       std::nullopt},
      {{"--preview-phase", "completed", "--preview-error", "ignored"},
       UpdaterPhase::Completed(),
       std::nullopt},
      {{"--staged-app", "/s.app", "--preview-phase", "launching"},
       UpdaterPhase::Launching(),
       std::nullopt},
      {{"--preview-phase", "preparing"}, UpdaterPhase::Preparing(), std::nullopt},
      {{"--preview-phase", "mounting"}, UpdaterPhase::Mounting(), std::nullopt},
  };
  for (const Row& row : rows) {
    std::string shown;
    for (const auto& a : row.args) shown += "[" + a + "]";
    Result<UpdaterArguments> parsed = UpdaterArguments::Parse(Argv(row.args));
    ASSERT_TRUE(parsed) << shown << " " << parsed.error().message();
    // Fatal, because the checks below read through this optional.
    ASSERT_TRUE(parsed->preview) << shown;
    // Matters for the "launching" row, which does pass a staged app: a preview must drop it.
    EXPECT_FALSE(parsed->staged_app_path) << shown;
    EXPECT_EQ(parsed->preview->phase, row.phase)
        << shown << " " << parsed->preview->phase.DebugString();
    // Compares presence first, so that the value is read below only when both sides have one. A
    // row without a progress must leave the override unset, not 0.
    ASSERT_EQ(parsed->preview->progress_override.has_value(), row.progress.has_value()) << shown;
    if (row.progress) {
      // Compared with a small tolerance, since fractions such as 0.07 have no exact binary form.
      EXPECT_DOUBLE_EQ(*parsed->preview->progress_override, *row.progress) << shown;
    }
  }
}

}  // namespace
}  // namespace lumora::updater
