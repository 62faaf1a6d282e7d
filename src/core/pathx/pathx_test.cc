/*
 * Checks Base against a table of paths, and through it the cleaning that comes first.
 */
#include "core/pathx/pathx.h"

#include <gtest/gtest.h>

#include <string_view>

namespace lumora::core::pathx {
namespace {

TEST(PathxTest, BaseIsTheLastElementOfTheCleanedPath) {
  struct Case {
    std::string_view in, want;
  };
  // "a/.." cancels to nothing and gives ".", while "/.." cannot climb above the root and gives
  // "/".
  const Case cases[] = {
      {"/Games/Tool/run.sh", "run.sh"},
      {"/Games/Tool/", "Tool"},
      {"/a/b/../c/./", "c"},
      {"run.sh", "run.sh"},
      {"/", "/"},
      {"//", "/"},
      {"", "."},
      {"a/..", "."},
      {"/..", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(Base(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace lumora::core::pathx
