/*
 * Compares the whole JSON text of one status, so a change of key name, key order or the escaping
 * of non-ASCII text fails the test, as does leaving out a zero value.
 */
#include "composer/strategy_status/strategy_status.h"

#include <gtest/gtest.h>

namespace lumora::composer::strategy_status {
namespace {

TEST(StrategyStatusTest, JSONUsesLowerCamelCaseKeys) {
  StrategyStatus s{
      "limited", "rate_limit_bps=10485760", 13, 2, "保持固定下载速度上限并自动调整并发", 10485760,
      0};
  EXPECT_EQ(ToJSON(s),
            R"({"mode":"limited","modeParams":"rate_limit_bps=10485760","maxConcurrent":13,)"
            R"("currConcurrent":2,"expectedAction":"保持固定下载速度上限并自动调整并发",)"
            R"("rateLimitBPS":10485760,"systemMaxRateBPS":0})");
}

}  // namespace
}  // namespace lumora::composer::strategy_status
