/*
 * Checks the snapshot codec from both directions: a full answer read field by field, inputs that
 * are sparse or of the wrong kind, and an encoded snapshot decoded again. The ASSERT lines guard
 * the later dereferences and indexing, since a failed Result or a short list must stop the test
 * there.
 */
#include "stores/cdpgamestate/cdpgamestate.h"

#include <gtest/gtest.h>

namespace lumora::stores::cdpgamestate {
namespace {

TEST(SnapshotTest, DecodesAProgressAnswer) {
  // The two games complement each other: the first has progress and no error, the second a null
  // progress with both error texts. "extra" shows that an unknown key does no harm.
  Result<Snapshot> s = Decode(R"({"supported": true, "extra": 1, "games": [
    {"platform": "steam", "id": {"app_id": "440"}, "status": "installing",
     "progress": {"percent": 42.5, "downloaded_bytes": 100, "total_bytes": 200,
                  "remaining_seconds": 30}},
    {"platform": "epic", "id": {"namespace": "ns", "catalog_item_id": "c", "artifact_id": "a"},
     "status": "paused", "progress": null, "error_code": "E", "error_message": "m"}]})");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_TRUE(s->Supported);
  ASSERT_EQ(s->Games.size(), 2u);
  const Game& a = s->Games[0];
  EXPECT_EQ(a.Platform, "steam");
  EXPECT_EQ(a.ID.AppID, "440");
  EXPECT_EQ(a.Status, "installing");
  ASSERT_TRUE(a.Progress.has_value());
  EXPECT_DOUBLE_EQ(a.Progress->Percent, 42.5);
  EXPECT_EQ(a.Progress->DownloadedBytes, 100u);
  EXPECT_EQ(a.Progress->DownloadTotalBytes, 200u);
  EXPECT_EQ(a.Progress->RemainingSeconds, 30u);
  const Game& b = s->Games[1];
  EXPECT_EQ(b.ID.Namespace, "ns");
  EXPECT_EQ(b.ID.CatalogItemID, "c");
  EXPECT_EQ(b.ID.ArtifactID, "a");
  EXPECT_FALSE(b.Progress.has_value());
  EXPECT_EQ(b.ErrorCode, "E");
  EXPECT_EQ(b.ErrorMessage, "m");
}

TEST(SnapshotTest, MissingKeysAndWrongKinds) {
  Result<Snapshot> empty = Decode("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->Supported);
  EXPECT_TRUE(empty->Games.empty());
  // In order: a text for a flag, an object for the list, a negative byte count, an array at the
  // top level, and cut-off JSON.
  for (const char* bad : {R"({"supported": "yes"})", R"({"games": {}})",
                          R"({"games": [{"progress": {"total_bytes": -1}}]})", "[]", "{"}) {
    EXPECT_FALSE(Decode(bad).has_value()) << bad;
  }
}

TEST(SnapshotTest, EncodeLeavesEmptyErrorsOut) {
  Snapshot s;
  s.Supported = true;
  Game g;
  g.Platform = "steam";
  g.ID.AppID = "1";
  s.Games.push_back(g);
  const std::string text = Encode(s);
  EXPECT_EQ(text.find("error_code"), std::string::npos);
  // An absent progress is still written, as null, unlike the empty error texts.
  EXPECT_NE(text.find("\"progress\":null"), std::string::npos);
  Result<Snapshot> back = Decode(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Games.at(0).ID.AppID, "1");
}

}  // namespace
}  // namespace lumora::stores::cdpgamestate
