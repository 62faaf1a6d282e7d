/*
 * Pins the mapping tables of the selection conversions in both directions, the independence of a
 * clone, and the JSON form. The protocol numbers are compared as integers as well as by name, so
 * renumbering the enum would fail here. Each test builds its own values, and they can run in any
 * order.
 */
#include "emulator/orvex_keymapping/selection.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "orvex/v1/orvex_service.pb.h"

namespace lumora::emulator::orvex_keymapping {
namespace {

namespace pb = ::orvex::v1;

TEST(SelectionTest, ToProtoByTheTable) {
  EXPECT_EQ(ToProto(std::nullopt), nullptr);

  auto none = ToProto(Selection{"none", ""});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->mode(), pb::KEYMAPPING_SELECTION_MODE_NONE);
  EXPECT_EQ(static_cast<int>(none->mode()), 3);
  EXPECT_EQ(none->scheme_id(), "");

  auto manual_empty = ToProto(Selection{"manual_scheme", ""});
  EXPECT_EQ(static_cast<int>(manual_empty->mode()), 2);
  EXPECT_EQ(manual_empty->scheme_id(), "");
  // Implicit presence: an empty id is not on the wire.
  pb::KeymappingSelection only_mode;
  only_mode.set_mode(pb::KEYMAPPING_SELECTION_MODE_MANUAL_SCHEME);
  EXPECT_EQ(manual_empty->SerializeAsString(), only_mode.SerializeAsString());

  auto manual = ToProto(Selection{"manual_scheme", "scheme-7"});
  EXPECT_EQ(static_cast<int>(manual->mode()), 2);
  EXPECT_EQ(manual->scheme_id(), "scheme-7");

  // An id beside a mode other than manual must not reach the message.
  auto automatic = ToProto(Selection{"auto_detect", "ignored"});
  EXPECT_EQ(static_cast<int>(automatic->mode()), 1);
  EXPECT_EQ(automatic->scheme_id(), "");

  // Near misses in case, trailing space and length: modes compare exactly, so each still gives a
  // message, but with mode 0 and without the id.
  for (const char* other : {"Auto_detect", "auto_detect ", "", "NONE", "manual"}) {
    auto p = ToProto(Selection{other, "x"});
    ASSERT_TRUE(p);
    EXPECT_EQ(static_cast<int>(p->mode()), 0) << other;
    EXPECT_EQ(p->scheme_id(), "") << other;
  }
}

TEST(SelectionTest, FromProtoDropsUnknownModes) {
  EXPECT_EQ(FromProto(nullptr), std::nullopt);
  pb::KeymappingSelection p;
  // The id "s1" stays set through the mode changes below, so the auto-detect and none cases also
  // prove that FromProto leaves it out.
  p.set_scheme_id("s1");
  EXPECT_EQ(FromProto(&p), std::nullopt);  // mode 0
  p.set_mode(pb::KEYMAPPING_SELECTION_MODE_AUTO_DETECT);
  EXPECT_EQ(FromProto(&p), (Selection{"auto_detect", ""}));
  p.set_mode(pb::KEYMAPPING_SELECTION_MODE_MANUAL_SCHEME);
  EXPECT_EQ(FromProto(&p), (Selection{"manual_scheme", "s1"}));
  p.set_mode(pb::KEYMAPPING_SELECTION_MODE_NONE);
  EXPECT_EQ(FromProto(&p), (Selection{"none", ""}));
  // 9 has no named value; the cast stands for a mode number this build does not know.
  p.set_mode(static_cast<pb::KeymappingSelectionMode>(9));
  EXPECT_EQ(FromProto(&p), std::nullopt);
}

TEST(SelectionTest, CloneAndJSON) {
  EXPECT_EQ(Clone(std::nullopt), std::nullopt);
  std::optional<Selection> s = Selection{"manual_scheme", "a"};
  std::optional<Selection> c = Clone(s);
  // Changing the source after the copy shows that the clone holds its own text.
  s->scheme_id = "b";
  EXPECT_EQ(c->scheme_id, "a");

  EXPECT_EQ(nlohmann::json(Selection{"manual_scheme", "a"}).dump(),
            R"({"mode":"manual_scheme","scheme_id":"a"})");
  EXPECT_EQ(nlohmann::json(Selection{"none", ""}).dump(), R"({"mode":"none"})");
  auto parsed = ParseSelection(R"({"mode":"manual_scheme","scheme_id":"z"})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (Selection{"manual_scheme", "z"}));
  // Three different ways to fail: valid JSON that is not an object, a "mode" of the wrong type
  // that throws inside from_json, and text that does not parse.
  EXPECT_FALSE(ParseSelection("[]"));
  EXPECT_FALSE(ParseSelection(R"({"mode":1})"));
  EXPECT_FALSE(ParseSelection("{"));
}

}  // namespace
}  // namespace lumora::emulator::orvex_keymapping
