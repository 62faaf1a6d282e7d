/*
 * Checks that the engine's Set is the very same type as the core one and that only deleting the
 * last element reports true.
 */
#include "composer/set/set.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace lumora::composer::set {
namespace {

static_assert(std::is_same_v<Set<std::string>, core::set::Set<std::string>>);

TEST(ComposerSetTest, BehavesAsTheCoreSet) {
  auto s = New<std::string>();
  s->Add("chunk-a", "chunk-b");
  EXPECT_FALSE(s->DelAndReturnIsLastOne("chunk-a"));
  EXPECT_TRUE(s->DelAndReturnIsLastOne("chunk-b"));
}

}  // namespace
}  // namespace lumora::composer::set
