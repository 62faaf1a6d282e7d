/*
 * Checks the JSON form of field maps in both directions. A decoded object must hold values of the
 * right kinds and come back equal after encoding, and other texts must be refused with an error.
 */
#include "stores/cdptracking/fields.h"

#include <gtest/gtest.h>

namespace lumora::stores::cdptracking {
namespace {

TEST(FieldsTest, JSONRoundTrip) {
  Result<Fields> f = FieldsFromJSON(
      R"({"s":"t","b":true,"i":-5,"u":18446744073709551615,"d":1.5,"n":null,"m":{"x":[1,"y"]}})");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->at("s"), FieldValue("t"));
  EXPECT_EQ(f->at("b"), FieldValue(true));
  EXPECT_EQ(f->at("i"), FieldValue(-5));
  // This is 2^64 - 1, above the signed range, and a double would round it to 2^64.
  EXPECT_EQ(f->at("u"), FieldValue(std::uint64_t{18446744073709551615ull}));
  EXPECT_EQ(f->at("d"), FieldValue(1.5));
  EXPECT_TRUE(f->at("n").absent());
  ASSERT_NE(f->at("m").map(), nullptr);
  EXPECT_EQ(f->at("m").map()->at("x"), FieldValue(FieldList{FieldValue(1), FieldValue("y")}));
  Result<Fields> again = FieldsFromJSON(FieldsToJSON(*f));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *f);
}

TEST(FieldsTest, RefusesOtherTextsAndDeepNesting) {
  EXPECT_FALSE(FieldsFromJSON("[1]").has_value());
  EXPECT_FALSE(FieldsFromJSON("{").has_value());
  EXPECT_FALSE(FieldsFromJSON("").has_value());
  std::string deep;
  // The text is well-formed JSON, 100 objects inside one another, so the depth is the one thing to
  // refuse.
  for (int i = 0; i < 100; ++i) deep += "{\"a\":";
  deep += "1";
  for (int i = 0; i < 100; ++i) deep += "}";
  Result<Fields> got = FieldsFromJSON(deep);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "decode field map: nesting too deep");
}

}  // namespace
}  // namespace lumora::stores::cdptracking
