/*
 * Pins the progress, titles and equality of the phases. One table runs odd byte counts and both
 * payload-carrying kinds through the two mappings; a second test shows that equality looks at the
 * payload and not at the progress derived from it.
 */
#include "updater/core/phase.h"

#include <gtest/gtest.h>

namespace lumora::updater {
namespace {

TEST(UpdaterPhaseTest, ProgressAndTitleOfEveryPhase) {
  struct Case {
    UpdaterPhase phase;
    double progress;
    const char* title;
  };
  // The copying rows cover a zero total, a negative count, the midpoint and an overshoot:
  // Copying(250, 100) must stop at 0.6.
  const Case cases[] = {
      {UpdaterPhase::Preparing(), 0.1, "正在准备更新"},
      {UpdaterPhase::Mounting(), 0.3, "正在挂载磁盘映像"},
      {UpdaterPhase::Copying(0, 0), 0.4, "正在复制新版本"},
      {UpdaterPhase::Copying(5, 0), 0.4, "正在复制新版本"},
      {UpdaterPhase::Copying(0, 100), 0.4, "正在复制新版本"},
      {UpdaterPhase::Copying(-5, 100), 0.4, "正在复制新版本"},
      {UpdaterPhase::Copying(50, 100), 0.5, "正在复制新版本"},
      {UpdaterPhase::Copying(100, 100), 0.6, "正在复制新版本"},
      {UpdaterPhase::Copying(250, 100), 0.6, "正在复制新版本"},
      {UpdaterPhase::Replacing(), 0.8, "正在替换旧版本"},
      {UpdaterPhase::Launching(), 0.9, "正在启动新版本"},
      {UpdaterPhase::Completed(), 1.0, "更新完成"},
      {UpdaterPhase::Failed(""), 1.0, "更新失败"},
      {UpdaterPhase::Failed("磁盘已满"), 1.0, "更新失败"},
  };
  for (const Case& c : cases) {
    // Several rows share a title, so the debug string tells which one failed.
    EXPECT_DOUBLE_EQ(c.phase.ProgressValue(), c.progress) << c.phase.DebugString();
    EXPECT_STREQ(c.phase.Title(), c.title) << c.phase.DebugString();
  }
  // Exact here, where the table's comparison allows a small rounding difference.
  EXPECT_EQ(UpdaterPhase::Completed().ProgressValue(), 1.0);
  EXPECT_LT(UpdaterPhase::Launching().ProgressValue(), UpdaterPhase::Failed("x").ProgressValue());
}

TEST(UpdaterPhaseTest, EqualityComparesPayloads) {
  // 1/3 and 2/6 are the same ratio, yet the phases differ because their counts do.
  EXPECT_DOUBLE_EQ(UpdaterPhase::Copying(1, 3).ProgressValue(),
                   UpdaterPhase::Copying(2, 6).ProgressValue());
  EXPECT_NE(UpdaterPhase::Copying(1, 3), UpdaterPhase::Copying(2, 6));
  EXPECT_EQ(UpdaterPhase::Copying(2, 6), UpdaterPhase::Copying(2, 6));
  EXPECT_EQ(UpdaterPhase::Failed("a"), UpdaterPhase::Failed("a"));
  EXPECT_NE(UpdaterPhase::Failed("a"), UpdaterPhase::Failed("b"));
  // Both have an empty message and zero counts, so only the kind tells them apart.
  EXPECT_NE(UpdaterPhase::Completed(), UpdaterPhase::Failed(""));
}

}  // namespace
}  // namespace lumora::updater
