// The local game candidates: real game records and library records in a
// database file of the test's own, real bundles in Applications folders of
// its own, and store listings handed in as the application wires them.

#include "gamemgr/gamemgr/local_game_candidates.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "apis/lumpc/m/lumpc.pb.h"
#include "core/boltdb/boltdb.h"
#include "core/buildinfo/buildinfo.h"
#include "core/logging/logging.h"
#include "core/tasks/tasks.h"
#include "gamemgr/gamemgr/local_bundle.h"
#include "platform/bundle/testing/bundle_fixture.h"
#include "records/game_repo/store.h"
#include "testing/game_data/game_data.h"
#include "testing/scoped_env/scoped_env.h"

namespace lumora::gamemgr {
namespace {

namespace fs = std::filesystem;
namespace boltdb = core::boltdb;
namespace game_repo = records::game_repo;
namespace local_game_repo = records::local_game_repo;
namespace bt = platform::bundle::testing;
using namespace std::chrono_literals;
using P = LocalGameProvider;

// The process database and data directories, once for the program.
[[maybe_unused]] game_data::ProcessDatabase* const g_db =
    game_data::AddProcessDatabase("gamemgr_local_game_candidates_test");

using scoped_env::ScopedEnv;

// The build this program was compiled as, with only the prerelease label changed, so that a test
// can pose as a release build.
buildinfo::BuildInfo BuildWith(std::string prerelease) {
  buildinfo::BuildInfo b = buildinfo::Compiled();
  b.prerelease = std::move(prerelease);
  return b;
}

// Runs the real listing over inputs a test controls. The hooks and store functions read the
// fixture's members through a captured pointer at each listing, so a test may change steam_ or
// rules_ between two calls of List() and the next one sees it. Bundles are real directories, and
// the records live in a database that the whole program shares, which is why TearDown has to undo
// them.
class LocalGameCandidatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumora-lgc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // Resolves symbolic links such as macOS's /tmp, so that paths built from dir_ are already in
    // their resolved spelling.
    dir_ = fs::canonical(tmpl).string();
    apps_ = dir_ + "/Applications";
    fs::create_directories(apps_);
    internal::BundleHooks bh;
    bh.icon_cache_root = [this] { return dir_ + "/caches/local_game_icons"; };
    internal::SetBundleHooks(bh);
    internal::CandidateHooks ch;
    ch.applications_roots = [this] { return std::vector<std::string>{apps_}; };
    internal::SetCandidateHooks(ch);
    // A scan cached by an earlier test would describe that test's Applications folder, which is
    // gone.
    internal::ResetCandidateCache();
    // Only the rules are replaced; the members left empty get their defaults, so the default scan
    // runs over the stores and folders wired here.
    internal::LocalGameCandidateHooks h;
    h.exclude_rules = [this] { return rules_; };
    internal::SetLocalGameCandidateHooks(h);
    SetLocalGameCandidateStores({
        [this](const Context&) -> Result<std::vector<StoreInstalledGame>> {
          if (steam_error_) return Fail(steam_error_);
          return steam_;
        },
        [this](const Context&) -> Result<std::vector<EpicLocalGame>> { return epic_; },
        [this](const Context&) -> Result<std::vector<StoreInstalledGame>> { return wegame_; },
    });
  }
  // The hooks and store functions hold a pointer to this fixture, so they are replaced before it
  // goes away. The database outlives it, and leftover bindings or installs would map or hide games
  // in the next test.
  void TearDown() override {
    SetLocalGameCandidateStores({});
    internal::SetLocalGameCandidateHooks({});
    internal::SetCandidateHooks({});
    internal::SetBundleHooks({});
    internal::ResetCandidateCache();
    // Remove the records of this test.
    auto games = game_repo::DefaultStore().List();
    ASSERT_TRUE(games);
    for (const auto& g : *games) {
      // The game records stay in the store but lose what the tests gave them: the install, the
      // playable status and both store bindings.
      g->PC()->ClearLocalInstall();
      g->PC()->SetStatus(apis::lumpc::m::Game_Status_NOT_INSTALLED);
      g->SetSteamAppID(0);
      g->SetEpicNamespace("");
    }
    // Save returns an Error, which is true when something failed; hence ASSERT_FALSE for success
    // here and below.
    ASSERT_FALSE(game_repo::DefaultStore().Save(*games));
    auto records = local_game_repo::List(Context());
    ASSERT_TRUE(records);
    // Records that were listed show that the bucket exists; without them there is nothing to
    // delete, and a failed delete would fail the test.
    if (!records->empty()) {
      ASSERT_FALSE(boltdb::Handle().Update(
          [](boltdb::Tx& tx) -> Error { return tx.DeleteBucket(local_game_repo::kBucket); }));
    }
    // Gives background tasks up to 60 seconds to finish before their directory is removed.
    core::tasks::WaitForIdle(60s);
    fs::remove_all(dir_);
  }

  // Makes an app bundle in the scanned folder and returns its path. The default category is the
  // one the scan offers; pass another to make a bundle it must leave out.
  std::string Bundle(const std::string& name,
                     const std::string& category = "public.app-category.games") {
    const std::string path = apps_ + "/" + name;
    bt::BundleLayout layout;
    layout.executable = "Game";
    layout.extra_strings = {{"CFBundleExecutable", "Game"},
                            {"LSApplicationCategoryType", category}};
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_FALSE(bt::MakeBundle(path, layout));
    return path;
  }

  // A game record of `app_id` bound to a Steam app or an Epic namespace.
  void Bound(std::uint64_t app_id, std::uint64_t steam, const std::string& epic) {
    // An app id used before gets its existing record back, so a second call adds to it. A zero
    // Steam id or empty namespace leaves that binding as it is. No install is set, so such a
    // record maps a store game without hiding it.
    auto got = game_repo::DefaultStore().GetOrNew(app_id);
    ASSERT_TRUE(got);
    if (steam != 0) got->first->SetSteamAppID(steam);
    if (!epic.empty()) got->first->SetEpicNamespace(epic);
    ASSERT_FALSE(game_repo::DefaultStore().Save({got->first}));
  }
  // A local-source game record.
  void LocalSource(std::uint64_t app_id, int provider, const std::string& id,
                   const std::string& path, std::uint64_t steam = 0) {
    // Unlike Bound, this sets an install and a playable status, which makes the client count the
    // game as one it has. The provider is the plain number, so that a test can also pass 0 for
    // unspecified.
    auto got = game_repo::DefaultStore().GetOrNew(app_id);
    ASSERT_TRUE(got);
    if (steam != 0) got->first->SetSteamAppID(steam);
    game_repo::LocalInstallRecord rec;
    rec.set_provider(static_cast<game_repo::LocalInstallProvider>(provider));
    rec.set_provider_game_id(id);
    rec.set_executable_path(path);
    got->first->PC()->SetLocalInstall(&rec);
    got->first->PC()->SetStatus(apis::lumpc::m::Game_Status_READY_TO_PLAY);
    ASSERT_FALSE(game_repo::DefaultStore().Save({got->first}));
  }

  // Flattens each candidate to name/provider number/mapped app id, so that one comparison checks
  // content and order: "nsA/4/901" is an Epic game mapped to app 901.
  static std::vector<std::string> Keys(const std::vector<LocalGameCandidate>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) {
      out.push_back(c.Name + "/" + std::to_string(static_cast<int>(c.Provider)) + "/" +
                    std::to_string(c.MappedAppID));
    }
    return out;
  }
  std::vector<LocalGameCandidate> List() {
    auto got = ListLocalGameCandidates(Context());
    // A failed listing is reported and becomes an empty list, so that the caller goes on without
    // reading a missing value.
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::vector<LocalGameCandidate>{};
  }

  std::string dir_, apps_;
  std::string rules_;
  // What the wired store functions return. A default Error means no failure, so Steam lists steam_
  // until a test sets this.
  Error steam_error_;
  std::vector<StoreInstalledGame> steam_, wegame_;
  std::vector<EpicLocalGame> epic_;
};

TEST_F(LocalGameCandidatesTest, OrderIsSteamEpicWeGameLocalEachByNameWithoutCase) {
  steam_ = {{"20", "beta", "/s/beta", "/s/beta.png", {"Beta Game"}},
            {"10", "Alpha", "/s/a", "", {}}};
  // One app that is installed or playing is enough: nsA is offered although another of its apps is
  // still installing, nsX is not. The blank namespace is dropped, and " nsZ " is offered trimmed.
  epic_ = {{" nsZ ", {"installed"}},
           {"nsA", {"installing", "playing"}},
           {"nsX", {"installing"}},
           {" ", {"installed"}}};
  wegame_ = {{"7", "Zed", "/w/zed", "", {}}, {"8", "apple", "/w/apple", "", {}}};
  // The bindings differ from the listing in letter case and must still match. nsX is bound too, so
  // its absence can only come from its status.
  Bound(900, 0, "nsz");
  Bound(901, 0, "NSA");
  Bound(902, 0, "nsx");
  Bundle("Zulu.app");
  Bundle("able.app");
  Bundle("Editor.app", "public.app-category.developer-tools");
  const auto list = List();
  // Compared byte by byte, "Zed" would come before "apple" and "Zulu" before "able"; ignoring case
  // reverses both. The Epic games show their namespace as name, in the spelling of the store.
  EXPECT_EQ(Keys(list), (std::vector<std::string>{"Alpha/2/0", "beta/2/0", "nsA/4/901", "nsZ/4/900",
                                                  "apple/3/0", "Zed/3/0", "able/1/0", "Zulu/1/0"}));
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list[1].ProviderGameID, "20");
  EXPECT_EQ(list[1].InstallDir, "/s/beta");
  EXPECT_EQ(list[1].IconPath, "/s/beta.png");
  EXPECT_EQ(list[1].Sources, std::vector<std::string>{"steam-libraryfolders"});
  EXPECT_EQ(list[1].MatchNames, std::vector<std::string>{"Beta Game"});
  EXPECT_EQ(list[3].ProviderGameID, "nsZ");
  EXPECT_EQ(list[3].Sources, std::vector<std::string>{"epic-manifest"});
  EXPECT_TRUE(list[3].InstallDir.empty());
  EXPECT_EQ(list[4].Sources, std::vector<std::string>{"wegame-rail-apps"});
  EXPECT_EQ(list[6].ExecutablePath, apps_ + "/able.app");
  // The install directory is the folder that holds the bundle, not the bundle itself.
  EXPECT_EQ(list[6].InstallDir, apps_);
  EXPECT_EQ(list[6].Sources, std::vector<std::string>{"applications"});
}

TEST_F(LocalGameCandidatesTest, MappingAndWhatTheClientHasAlready) {
  steam_ = {{"10", "Mapped", "", "", {}},
            {"11", "LocalSource", "", "", {}},
            {"12", "BoundLocally", "", "", {}},
            {"13", "Free", "", "", {}}};
  epic_ = {{"nsboth", {"installed"}}, {"nsonly", {"installed"}}, {"nsnone", {"installed"}}};
  // 500 maps Steam 10 and Epic nsboth: the Epic game goes (offered via Steam).
  Bound(500, 10, "nsboth");
  Bound(501, 0, "nsonly");
  Bound(450, 13, "");
  Bound(440, 13, "");  // the lowest app id wins the key
  // A local-source record that carries Steam 11; another binds Steam 12 by its install.
  LocalSource(600, 1, "", "/x/Other.app", 11);
  LocalSource(601, 2, "12", "");
  const std::string lib = Bundle("InLibrary.app");
  Bundle("Known.app");
  Bundle("Offered.app");
  // The provider is unspecified and the path is padded and in capitals, yet it must hide
  // Known.app: the path alone identifies the game, once trimmed and lower-cased.
  LocalSource(602, 0, "", " " + apps_ + "/KNOWN.app ");
  local_game_repo::Record r;
  r.local_game_id = "lg1";
  r.provider = local_game_repo::Provider::kLocal;
  r.executable_path = "  " + lib + " ";
  ASSERT_FALSE(local_game_repo::Save(Context(), {r}));
  // nsnone is missing because no game record maps it. Steam 11 and 12 are known through the two
  // local-source records, and the two bundles through their paths.
  EXPECT_EQ(Keys(List()), (std::vector<std::string>{"Free/2/440", "Mapped/2/500", "nsonly/4/501",
                                                    "Offered/1/0"}));
}

// What the client has is known with its launch arguments: a binding or a
// library record that starts a bundle with arguments leaves the bare bundle
// on offer; arguments that are all blank are none.
TEST_F(LocalGameCandidatesTest, KnownTargetsCarryTheirLaunchArguments) {
  const std::string bound = Bundle("Bound.app");
  const std::string lib = Bundle("Lib.app");
  const std::string blank = Bundle("Blank.app");
  {
    auto got = game_repo::DefaultStore().GetOrNew(603);
    ASSERT_TRUE(got);
    game_repo::LocalInstallRecord rec;
    rec.set_provider(game_repo::LocalInstallProvider::PCGame_LocalInstall_Provider_LOCAL);
    rec.set_executable_path(bound);
    got->first->PC()->SetLocalInstall(&rec);
    game_repo::LaunchRecord launch;
    launch.set_entry("Bound.app");
    // The argument becomes part of the known key, so the record stands for Bound.app started with
    // -x, which is not the key of the bare bundle.
    launch.add_args(" -x ");
    got->first->PC()->SetLaunch(&launch);
    got->first->PC()->SetStatus(apis::lumpc::m::Game_Status_READY_TO_PLAY);
    ASSERT_FALSE(game_repo::DefaultStore().Save({got->first}));
  }
  local_game_repo::Record with_args;
  with_args.local_game_id = "lg-args";
  with_args.provider = local_game_repo::Provider::kLocal;
  with_args.executable_path = lib;
  with_args.launch_args = std::vector<std::string>{"-y"};
  local_game_repo::Record blank_args = with_args;
  blank_args.local_game_id = "lg-blank";
  blank_args.executable_path = blank;
  // Blank arguments fall away, which leaves the key of the bare path; Blank.app is therefore known
  // and missing from the expected list.
  blank_args.launch_args = std::vector<std::string>{" ", ""};
  ASSERT_FALSE(local_game_repo::Save(Context(), {with_args, blank_args}));
  EXPECT_EQ(Keys(List()), (std::vector<std::string>{"Bound/1/0", "Lib/1/0"}));
}

// A store's error is not passed on: List() expects success, and WeGame's game is still there.
TEST_F(LocalGameCandidatesTest, AStoreThatFailsGivesNothing) {
  steam_error_ = errors::New("steam broke");
  wegame_ = {{"7", "Zed", "", "", {}}};
  auto list = List();
  EXPECT_EQ(Keys(list), std::vector<std::string>{"Zed/3/0"});
}

TEST_F(LocalGameCandidatesTest, ExcludeRules) {
  Bundle("FooGame.app");
  Bundle("Bar.app");
  Bundle("xylophone.app");
  steam_ = {{"1", "foo steam", "", "", {}}};
  rules_ = R"(["FOO"])";
  // The plain string is a "contains" rule, and "foo" is found in "foogame". The Steam game
  // contains it too but stays, because the rules apply to bundles only.
  EXPECT_EQ(Keys(List()), (std::vector<std::string>{"foo steam/2/0", "Bar/1/0", "xylophone/1/0"}));
  // A single object needs no array around it, and its type is read without regard to case. Only
  // xylophone starts with "x".
  rules_ = R"( {"keyword":"x","type":"PREFIX"} )";
  EXPECT_EQ(Keys(List()), (std::vector<std::string>{"foo steam/2/0", "Bar/1/0", "FooGame/1/0"}));
  // Counts the matching records in the log's recent ones. These are shared by the program, so the
  // checks below compare with counts taken beforehand.
  auto warnings = [](const char* message) {
    std::size_t n = 0;
    for (const logging::Log& r : logging::RecentRecords()) {
      if (r.name == "gamemgr" && r.message == message) ++n;
    }
    return n;
  };
  constexpr char kItem[] = "invalid local game auto scan exclude rule item config";
  constexpr char kConfig[] = "invalid local game auto scan exclude rules config";
  const std::size_t items = warnings(kItem), configs = warnings(kConfig);
  // The array is valid but its item is neither a string nor an object: the item is dropped with a
  // warning, and all three bundles and the Steam game remain.
  rules_ = "[1]";
  EXPECT_EQ(List().size(), 4u);
  EXPECT_EQ(warnings(kItem), items + 1);
  // Text that does not begin with a bracket is taken as one item, so it raises the item warning;
  // the broken array further down raises the one for the whole configuration.
  rules_ = "not json";
  EXPECT_EQ(List().size(), 4u);
  EXPECT_EQ(warnings(kItem), items + 2);
  rules_ = "[not json";
  EXPECT_EQ(List().size(), 4u);
  EXPECT_EQ(warnings(kConfig), configs + 1);
  // Without a replaced hook the rules are the remote configuration's (empty).
  internal::SetLocalGameCandidateHooks({});
  EXPECT_EQ(List().size(), 4u);
}

TEST(LocalGameCandidateRules, Parsing) {
  auto rules = internal::ParseLocalGameCandidateExcludeRules(
      R"([" Foo ", {"keyword":" BAR ","type":" Exact "}, {"keyword":"z","type":"weird"},
          {"type":"prefix"}, {"keyword":5}, {"keyword":"k","type":3}, 7, {"keyword":"  "},
          {"keyword":"s","type":"suffix"}])");
  // Four of nine items survive: Foo, BAR, z and s. An item without a keyword, with a keyword or
  // type that is not a string, with a blank keyword, or that is a bare number is dropped, while
  // the unknown type "weird" falls back to "contains".
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[0].Keyword, "foo");
  EXPECT_EQ(rules[0].Type, "contains");
  EXPECT_EQ(rules[1].Keyword, "bar");
  EXPECT_EQ(rules[1].Type, "exact");
  EXPECT_EQ(rules[2].Type, "contains");
  EXPECT_EQ(rules[3].Type, "suffix");
  EXPECT_TRUE(internal::ParseLocalGameCandidateExcludeRules("  ").empty());
  auto one = internal::ParseLocalGameCandidateExcludeRules(R"({"keyword":"x","type":"PREFIX"})");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].Type, "prefix");
  auto str = internal::ParseLocalGameCandidateExcludeRules(R"("abc")");
  ASSERT_EQ(str.size(), 1u);
  EXPECT_EQ(str[0].Type, "contains");

  // The name, match name, executable and icon all differ, so each exact rule below can match
  // through one of them only.
  LocalGameCandidate c;
  c.Provider = P::kLocal;
  c.Name = "Game";
  c.MatchNames = {"Other Name"};
  c.ExecutablePath = "/Applications/Runner.app";
  c.IconPath = "/icons/Pic.icns";
  auto ex = [&](const char* text) {
    return internal::LocalGameCandidateExcluded(internal::ParseLocalGameCandidateExcludeRules(text),
                                                c);
  };
  EXPECT_TRUE(ex(R"({"keyword":"other name","type":"exact"})"));
  EXPECT_TRUE(ex(R"({"keyword":"runner","type":"exact"})"));
  EXPECT_TRUE(ex(R"({"keyword":"pic","type":"exact"})"));
  // File names are compared without their extension: "runner" matches, "runner.app" does not.
  EXPECT_FALSE(ex(R"({"keyword":"runner.app","type":"exact"})"));
  EXPECT_TRUE(ex(R"({"keyword":"ame","type":"suffix"})"));
  EXPECT_FALSE(ex(R"({"keyword":"ame","type":"prefix"})"));
}

// Lower-casing and comparing without regard to case take every letter, not
// only ASCII ones: the keys, the order of names and the exclude rules.
TEST_F(LocalGameCandidatesTest, LettersBeyondAsciiFoldToo) {
  Bundle("Ölfass.app");
  Bundle("äpfel.app");
  Bundle("ÄRGER Deluxe.app");
  epic_ = {{"NSÄ", {"installed"}}};
  Bound(700, 0, "nsä");
  rules_ = R"(["ärger"])";
  // Lower-cased, ä sorts before ö. Without folding, the capital Ö would come before the small ä
  // and the two bundles would change places.
  EXPECT_EQ(Keys(List()), (std::vector<std::string>{"NSÄ/4/700", "äpfel/1/0", "Ölfass/1/0"}));
  rules_ = R"([{"keyword":"ÖLFASS","type":"exact"}])";
  EXPECT_EQ(Keys(List()), (std::vector<std::string>{"NSÄ/4/700", "äpfel/1/0", "ÄRGER Deluxe/1/0"}));
  // A library record of another spelling of a path is that path.
  local_game_repo::Record r;
  r.local_game_id = "lg-a";
  r.provider = local_game_repo::Provider::kLocal;
  r.executable_path = apps_ + "/ÄPFEL.app";
  ASSERT_FALSE(local_game_repo::Save(Context(), {r}));
  // The exact rule is still in force, so Ölfass stays out while äpfel is now known from the
  // library.
  EXPECT_EQ(Keys(List()), (std::vector<std::string>{"NSÄ/4/700", "ÄRGER Deluxe/1/0"}));

  LocalGameCandidate c;
  c.Provider = P::kSteam;
  c.ProviderGameID = "ÆØÅ";
  EXPECT_EQ(internal::LocalGameCandidateKey(c), "steam:æøå");
}

TEST(LocalGameCandidateKeys, Keys) {
  LocalGameCandidate c;
  c.Provider = P::kSteam;
  c.ProviderGameID = " AbC ";
  EXPECT_EQ(internal::LocalGameCandidateKey(c), "steam:abc");
  c.Provider = P::kEpic;
  EXPECT_EQ(internal::LocalGameCandidateKey(c), "epic:abc");
  c.ProviderGameID = " ";
  EXPECT_EQ(internal::LocalGameCandidateKey(c), "");
  c.Provider = P::kLocal;
  c.ExecutablePath = " /A/B.app ";
  c.LaunchArgs = {" -x ", ""};
  // The length is given because the key holds a NUL between path and argument, where a plain C
  // string would end: 6 for "local:", 8 for the path, 1 for the NUL and 2 for "-x" make 17. The
  // empty argument adds nothing.
  EXPECT_EQ(internal::LocalGameCandidateKey(c), std::string("local:/a/b.app\0-x", 17));
  c.ExecutablePath = " ";
  EXPECT_EQ(internal::LocalGameCandidateKey(c), "");
  // Without a provider there is no key, even though a path is set.
  c.Provider = P::kUnspecified;
  c.ExecutablePath = "/a";
  EXPECT_EQ(internal::LocalGameCandidateKey(c), "");
}

// A store's failure is swallowed, but a cancelled context must come back as the error and not as
// an empty or partial list.
TEST_F(LocalGameCandidatesTest, TheEndOfTheContextFailsTheListing) {
  steam_ = {{"1", "a", "", "", {}}};
  auto [ctx, cancel] = context::WithCancel(Context());
  cancel();
  auto got = ListLocalGameCandidates(ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), context::ErrCanceled));
}

TEST_F(LocalGameCandidatesTest, DeveloperFileWheneverTheDebugSwitchIsSet) {
  const std::string file = dir_ + "/mock.json";
  std::ofstream(file) << R"({"candidates":[
      {"provider":" STEAM ","provider_game_id":"5","name":" Mock B "},
      {"provider":"local","name":"Mock A","executable_path":" /m/a.app ","launch_args":[" -x ",""],
       "sources":["mock"],"suspicious":true,"reason":"r"}]})";
  steam_ = {{"1", "Real", "", "", {}}};
  ScopedEnv mock("LUMORA_MAIN_MOCK_LOCAL_GAME_CANDIDATES_FILE", file);
  // A release build reads it too: the switch alone decides.
  buildinfo::testing::ScopedBuildInfo rel(BuildWith("rel"));
  {
    // A switch of white space counts as unset, so the file is ignored and the real scan answers.
    ScopedEnv debug("LUMORA_MAIN_DEBUG", "  ");
    EXPECT_EQ(Keys(List()), std::vector<std::string>{"Real/2/0"});
  }
  ScopedEnv debug("LUMORA_MAIN_DEBUG", "1");
  auto list = List();
  // The file replaces the scan, so "Real" is gone. Its entries are trimmed and still sorted by
  // provider, Steam before local.
  EXPECT_EQ(Keys(list), (std::vector<std::string>{"Mock B/2/0", "Mock A/1/0"}));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].ExecutablePath, "/m/a.app");
  EXPECT_EQ(list[1].LaunchArgs, std::vector<std::string>{"-x"});
  EXPECT_TRUE(list[1].Suspicious);

  // The temporary stream closes at the end of the statement, so the new content is on disk before
  // the listing reads it.
  std::ofstream(file, std::ios::trunc) << "{bad";
  auto bad = ListLocalGameCandidates(Context());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with(
      "invalid LUMORA_MAIN_MOCK_LOCAL_GAME_CANDIDATES_FILE content: "))
      << bad.error().message();
  // One unknown provider fails the whole listing; the entry is not skipped.
  std::ofstream(file, std::ios::trunc) << R"({"candidates":[{"provider":"origin"}]})";
  EXPECT_EQ(ListLocalGameCandidates(Context()).error().message(),
            "invalid mock local game candidate provider: origin");
  // A missing file is an error too and does not fall back to the scan.
  fs::remove(file);
  EXPECT_FALSE(ListLocalGameCandidates(Context()));
}

}  // namespace
}  // namespace lumora::gamemgr
