/*
 * Drives the profile library directly and checks each outcome in up to three places: the returned
 * profile, the files below a temporary support directory, and the records read straight from the
 * repository. The fixture replaces the clock and the support directory through hooks, so times and
 * paths are exact. Cache, load state and hooks belong to the process, so every test starts from a
 * reset and ends by waiting for background work before it takes them away. Source images are made
 * on the spot, by pixel or as raw bytes.
 */
#include "local_games/custom_game_profile/custom_game_profile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>

#include "core/api_errors/api_errors.h"
#include "core/tasks/tasks.h"
#include "records/custom_game_profile_repo/custom_game_profile_repo.h"
#include "testing/db_fixture/db_fixture.h"
#include "testing/test_images/test_images.h"

namespace lumora::local_games::custom_game_profile {
namespace {

namespace fs = std::filesystem;
namespace repo = records::custom_game_profile_repo;

// A PNG of w x h pixels of one colour, or of noise.
std::string Png(int w, int h, std::uint32_t rgba, bool noise = false) {
  // The cast comes first so that the whole product is computed as size_t; each pixel takes four
  // bytes in the order red, green, blue, alpha.
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  std::uint32_t seed = 12345;
  for (std::size_t i = 0; i < px.size(); i += 4) {
    // Takes the bytes from the top down: 0x102030FF is shifted by 24, 16, 8 and 0 and gives 10,
    // 20, 30, FF, which is why a flat image of it averages to "#102030".
    for (int c = 0; c < 4; ++c) px[i + c] = static_cast<std::uint8_t>(rgba >> (24 - 8 * c));
    if (noise) {
      seed = seed * 1103515245 + 12345;
      px[i] = static_cast<std::uint8_t>(seed >> 16);
      px[i + 1] = static_cast<std::uint8_t>(seed >> 8);
    }
  }
  return test_images::Png(w, h, px);
}

ImageChanges IconFrom(const std::string& path) {
  ImageChanges c;
  c.icon_source_path = path;
  return c;
}
ImageChanges ClearIcon() {
  ImageChanges c;
  c.clear_icon = true;
  return c;
}

class CustomGameProfileTest : public db_fixture::ProcessDbTest {
 protected:
  CustomGameProfileTest() : ProcessDbTest("lumora-custom-profile", repo::kBucket) {}
  void SetUp() override {
    ProcessDbTest::SetUp();
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/lumora-custom-profile-support-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    support_ = tmpl;
    internal::Hooks h;
    // Reads now_ at each call, so a test moves the time by assigning to it; the atomic keeps a
    // read from another thread well defined.
    h.now_unix = [this] { return now_.load(); };
    h.support_root = [this] { return support_; };
    internal::SetHooks(h);
    // Comes after the hooks are set, so that the first load of this test cannot start with the
    // default support directory or be answered from an earlier test's cache.
    internal::Reset();
  }
  void TearDown() override {
    // Reset leaves a running load to finish by itself, so the wait has to come first: a late load
    // could otherwise meet cleared hooks, a deleted folder or a closed database.
    EXPECT_TRUE(core::tasks::WaitForIdle(std::chrono::seconds(60)));
    internal::Reset();
    internal::SetHooks({});
    fs::remove_all(support_);
    ProcessDbTest::TearDown();
  }
  // Writes a source image outside the profile tree. The temporary stream is destroyed at the end
  // of its statement, so the bytes are flushed and the file closed before the path is returned.
  std::string Put(const std::string& name, const std::string& bytes) {
    const std::string path = support_ + "/src/" + name;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Expects the key already in its path-safe form, for example "steam_3A123" for the id
  // "steam:123".
  std::string Dir(const std::string& type, const std::string& key) {
    return support_ + "/custom_game_profiles/" + type + "/" + key;
  }

  Context ctx_;
  std::string support_;
  std::atomic<std::uint64_t> now_{1000};
};

TEST_F(CustomGameProfileTest, OwnersAreCheckedAndTrimmed) {
  // "App" differs from a valid type in case alone, so the match must be exact. The changes are
  // empty, which leaves the owner as the only reason to refuse.
  for (auto [type, id] :
       std::vector<std::pair<std::string, std::string>>{{"App", "1"}, {"", "1"}, {"steam", "1"}}) {
    Result<Profile> got = Update(ctx_, type, id, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "invalid arguments: unsupported custom game profile owner");
    EXPECT_EQ(api_errors::GetCode(got.error()), 5);
  }
  Result<Profile> empty = Get(ctx_, "app", "  ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "invalid arguments: empty custom game profile owner");

  const std::string icon = Put("a.png", Png(4, 4, 0x102030FF));
  // The id is trimmed to "steam:123" before it is used; in the folder name the colon (byte 3A)
  // becomes "_3A".
  Result<Profile> got = Update(ctx_, " app ", " steam:123 ", IconFrom(icon));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(fs::exists(Dir("app", "steam_3A123") + "/icon.png"));
  EXPECT_EQ(got->icon_path, "file://" + Dir("app", "steam_3A123") + "/icon.png");
  EXPECT_EQ(got->icon_average_color, "#102030");
  EXPECT_EQ(got->updated_time, 1000u);
  // Reading the repository bypasses the cache and shows that the record is keyed by the trimmed
  // id, not by the folder's escaped form.
  Result<repo::Record> stored = repo::Get(ctx_, "app", "steam:123");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->created_time, 1000u);
}

TEST_F(CustomGameProfileTest, ClearsCopiesAndTouches) {
  const std::string icon = Put("a.png", Png(4, 4, 0xFF0000FF));
  ASSERT_TRUE(Update(ctx_, "local_game", "g1", IconFrom(icon)));
  now_ = 2000;
  Result<Profile> cleared = Update(ctx_, "local_game", "g1", [] {
    ImageChanges c;
    c.clear_icon = true;
    return c;
  }());
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->icon_path, "");
  EXPECT_EQ(cleared->icon_average_color, "");
  // Clear runs first, then the new cover.
  const std::string cover = Put("photo.JPG", "\xFF\xD8 small jpeg bytes");
  Result<Profile> covered = Update(ctx_, "local_game", "g1", [&] {
    ImageChanges c;
    c.cover_source_path = cover;
    c.clear_cover = true;
    return c;
  }());
  ASSERT_TRUE(covered) << covered.error().message();
  // The kind gives the stored name and the source gives the extension in lower case, so
  // "photo.JPG" becomes "cover.jpg". Had the clear run after the copy, this file would be gone.
  EXPECT_TRUE(fs::exists(Dir("local_game", "g1") + "/cover.jpg"));
  // Nothing asked: only updated_time moves.
  now_ = 3000;
  Result<Profile> touched = Update(ctx_, "local_game", "g1", {});
  ASSERT_TRUE(touched);
  EXPECT_EQ(touched->updated_time, 3000u);
  // The creation time stays at the first update's 1000 although later updates ran at 2000 and
  // 3000.
  EXPECT_EQ(repo::Get(ctx_, "local_game", "g1")->created_time, 1000u);
  // An unsupported icon fails before anything changes.
  Result<Profile> bad = Update(ctx_, "local_game", "g1", [&] {
    // The icon is handled first and the cover last, so the refused icon ends the update before the
    // cover's clear flag is reached.
    ImageChanges c = IconFrom(Put("x.txt", "text"));
    c.clear_cover = true;
    return c;
  }());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid arguments: unsupported image type");
  EXPECT_TRUE(fs::exists(Dir("local_game", "g1") + "/cover.jpg"));
  EXPECT_EQ(Get(ctx_, "local_game", "g1")->updated_time, 3000u);
}

TEST_F(CustomGameProfileTest, GetOfAnOwnerWithoutAProfileIsEmptyAndListSurvivesARestart) {
  Result<Profile> none = Get(ctx_, "app", "404");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, Profile());
  // An Error tests true when it holds a failure, so EXPECT_FALSE means success: removing an owner
  // that has no profile is not an error.
  EXPECT_FALSE(Remove(ctx_, "app", "404"));
  for (const char* id : {"9", "10"}) {
    ASSERT_TRUE(Update(ctx_, "local_game", id, {}));
    ASSERT_TRUE(Update(ctx_, "app", id, {}));
  }
  // The lambda returns a value, and ASSERT macros return void, so it uses EXPECT and guards the
  // access itself.
  auto owners = [&] {
    std::vector<std::string> out;
    Result<std::vector<ProfileEntry>> list = List(ctx_);
    EXPECT_TRUE(list);
    if (list) {
      for (const ProfileEntry& e : *list) out.push_back(e.owner.type + "/" + e.owner.id);
    }
    return out;
  };
  // Ids compare as bytes, not numbers: "10" sorts before "9" because '1' is less than '9'. The
  // updates ran in the opposite order, so this is not insertion order.
  const std::vector<std::string> want = {"app/10", "app/9", "local_game/10", "local_game/9"};
  EXPECT_EQ(owners(), want);
  // Without the reset the second list would come from memory and say nothing about what was
  // stored.
  internal::Reset();
  Restart();
  EXPECT_EQ(owners(), want);
}

TEST_F(CustomGameProfileTest, RemoveDeletesTheOwnersFolderUnlessAnotherOwnerUsesIt) {
  const std::string icon = Put("a.png", Png(4, 4, 0x00FF00FF));
  // Two ids that earlier versions mapped to one folder, which still holds an icon.
  const std::string shared = Dir("local_game", "wegame_a_b");
  fs::create_directories(shared);
  fs::copy_file(icon, shared + "/icon.png");
  ASSERT_TRUE(Update(ctx_, "local_game", "wegame:a.b", {}));
  ASSERT_TRUE(Update(ctx_, "local_game", "wegame:a_b", {}));
  // Each now has a folder of its own, with the images of the old one.
  const std::string dot = Dir("local_game", "wegame_3Aa_2Eb");
  const std::string under = Dir("local_game", "wegame_3Aa_5Fb");
  EXPECT_TRUE(fs::exists(dot + "/icon.png"));
  EXPECT_TRUE(fs::exists(under + "/icon.png"));
  // A change of one owner's icon is not the other's.
  ASSERT_TRUE(Update(ctx_, "local_game", "wegame:a_b", ClearIcon()));
  EXPECT_EQ(Get(ctx_, "local_game", "wegame:a_b")->icon_path, "");
  EXPECT_NE(Get(ctx_, "local_game", "wegame:a.b")->icon_path, "");
  ASSERT_FALSE(Remove(ctx_, "local_game", "wegame:a_b"));
  EXPECT_FALSE(fs::exists(under));
  EXPECT_TRUE(fs::exists(dot + "/icon.png"));
  EXPECT_FALSE(repo::Get(ctx_, "local_game", "wegame:a_b"));
  // An owner without a record removes its folder too: here the old shared
  // one, whose images the other owner has taken along into its own.
  EXPECT_TRUE(fs::exists(shared + "/icon.png"));
  // This id never had an update. Under the older naming its '?' also became '_', which leads the
  // removal to "wegame_a_b".
  ASSERT_FALSE(Remove(ctx_, "local_game", "wegame:a?b"));
  EXPECT_FALSE(fs::exists(shared));
  EXPECT_TRUE(fs::exists(dot + "/icon.png"));
  ASSERT_FALSE(Remove(ctx_, "local_game", "wegame:a.b"));
  EXPECT_FALSE(fs::exists(dot));
  Result<std::vector<ProfileEntry>> list = List(ctx_);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST_F(CustomGameProfileTest, AFailedLoadIsTriedAgain) {
  // A record that does not decode fails the load.
  PutRaw(std::string("app") + '\0' + "1", "not json");
  // True means the load failed. The list after it makes a new attempt and fails on the same
  // record; once that is deleted, the next list succeeds without a reset, so a failure is not
  // kept.
  EXPECT_TRUE(EnsureLoaded(ctx_));
  EXPECT_FALSE(List(ctx_));
  ASSERT_FALSE(repo::Delete(ctx_, "app", "1"));
  Result<std::vector<ProfileEntry>> list = List(ctx_);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_TRUE(list->empty());
}

TEST_F(CustomGameProfileTest, AWaitThatEndsReturnsTheContextsError) {
  auto [ctx, cancel] = context::WithCancel(Context());
  cancel();
  Error err = EnsureLoaded(ctx);
  // The load itself may have finished already; an ended context never waits.
  if (err) {
    // The stored data is sound here, so the cancellation is the one error accepted.
    EXPECT_TRUE(errors::Is(err, context::ErrCanceled));
  }
}

}  // namespace
}  // namespace lumora::local_games::custom_game_profile
