#include "emulator/orvex_keymapping/keymapping.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "apis/clientapi/orvex/orvex.pb.h"
#include "core/digest/digest.h"
#include "core/timex/timex.h"
#include "emulator/orvex_keymapping/server_lookup.h"
#include "server_api/server_api/test_support.h"

namespace lumora::emulator::orvex_keymapping {
namespace {

namespace fs = std::filesystem;
using server_stand_in::Answer;
using server_stand_in::Envelope;
using server_stand_in::RecordedRequest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kRoute = "/orvex/v1/keymapping-config";

// Reads in binary so that no byte is translated. A file that cannot be opened reads as empty text,
// so a check for an empty cache file must test its existence separately.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class TempDir {
 public:
  TempDir() {
    // An array and not a pointer to a literal, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/orvex-keymapping-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The platform stand-in (HTTPS, its test CA trusted through the client's test
// seam) with alice signed in and active in the multi-account build; the same
// stand-in serves the key-mapping files on paths of their own.
class KeymappingTest : public ::testing::Test {
 protected:
  KeymappingTest() : build_(server_api::test::BuildWith("cn", "lumpc", "rel")) {}

  void SetUp() override {
    ASSERT_TRUE(platform_.ok());
    // The same server as the platform's, so RequestCount and ClearRequests on either name act on
    // look-ups and downloads alike.
    files_ = &platform_.server();
  }

  std::string FileURL(const std::string& path) { return files_->BaseURL() + path; }
  // Going through the JSON library escapes line breaks and quotes, so a padded URL reaches the
  // resolver as sent. A later call replaces the reply for the route, which lets one test move from
  // one URL to the next.
  void ServeURL(const std::string& url, std::int64_t now = 0) {
    apis::clientapi::orvex::KeymappingConfigResponse r;
    nlohmann::json data = {{"url", url}};
    platform_.server().Reply("GET", kRoute, Answer(200, Envelope(data.dump(), now)));
  }
  // The null client makes the constructor take the server API's shared client. Tests pass a root
  // below dir_ to keep their files out of the default cache directory.
  Fetcher MakeFetcher(std::string root, int attempts = 3) {
    return Fetcher(std::make_shared<APIURLResolver>(), nullptr, attempts, std::move(root));
  }
  std::size_t Lookups() { return platform_.server().RequestsTo(kRoute).size(); }

  buildinfo::testing::ScopedBuildInfo build_;
  server_api::test::StandInPlatform platform_;
  server_api::test::TwoAccounts accounts_;
  server_stand_in::ServerStandIn* files_ = nullptr;
  TempDir dir_;
};

TEST_F(KeymappingTest, LooksUpDownloadsOnceAndCachesByURL) {
  // The length is given explicitly because the first byte is zero and would end the text at once.
  // Zero and non-ASCII bytes show that the content passes through unchanged.
  std::string bytes("\x00\x01enciphered\xff mapping\n", 22);
  files_->Reply("GET", "/maps/game-v1.bin", Answer(200, bytes, "application/octet-stream"));
  std::string url = FileURL("/maps/game-v1.bin");
  // The padding must be gone before the URL is used: the expected cache name further down is the
  // hash of the unpadded text.
  ServeURL("  " + url + "\n");
  Fetcher fetcher = MakeFetcher(dir_.path() + "/cache");

  auto got = fetcher.Fetch(Context(), 1001, "com.example.game");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, bytes);

  std::vector<RecordedRequest> lookups = platform_.server().RequestsTo(kRoute);
  ASSERT_EQ(lookups.size(), 1u);
  const RecordedRequest& r = lookups[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.Query()["app_id"], std::vector<std::string>{"1001"});
  EXPECT_EQ(r.Query()["package_name"], std::vector<std::string>{"com.example.game"});
  ASSERT_EQ(r.Query()["X-UA"].size(), 1u);
  EXPECT_EQ(server_stand_in::ParseForm(r.Query()["X-UA"][0]),
            server_stand_in::ParseForm(server_api::test::StandInPlatform::XUAFor("42")));
  // The first and the last occurrence are the same, so X-UA was added to the query once.
  EXPECT_EQ(r.raw_query.find("X-UA="), r.raw_query.rfind("X-UA="));
  EXPECT_EQ(server_stand_in::VerifyMacAuthorization(r, "kid-alice", "mac-key-secret-alice",
                                                    "hmac-sha-256"),
            "");
  EXPECT_THAT(r.Header("User-Agent"), HasSubstr("LumPC-Main/"));

  // The download carries neither the platform's authorisation nor its X-UA.
  std::vector<RecordedRequest> downloads = files_->RequestsTo("/maps/game-v1.bin");
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].Header("Authorization"), "");
  EXPECT_EQ(downloads[0].raw_query, "");
  EXPECT_THAT(downloads[0].Header("User-Agent"), HasSubstr("LumPC-Main/"));

  fs::path file =
      fs::path(dir_.path()) / "cache" / (core::digest::Sha256Hex(url) + ".orvex_keymapping");
  EXPECT_EQ(fetcher.CacheFile(url), file.string());
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(ReadFile(file), bytes);
  // Mode 0600 comes from the temporary file and survives the rename.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // umask returns the previous mask while setting a new one. The expected mode is 0755 without the
  // bits that mask removes; a mask of 077, for example, would leave 0700.
  EXPECT_EQ(fs::status(fs::path(dir_.path()) / "cache").permissions() & fs::perms::all,
            fs::perms(0755) & ~fs::perms(::umask(022)) & fs::perms::all);
  // No temporary file stays.
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(fs::path(dir_.path()) / "cache"))
    ++entries;
  // One entry is the cache file itself; a temporary file left behind would make it two.
  EXPECT_EQ(entries, 1);

  // A second fetch looks up again but does not download.
  auto again = fetcher.Fetch(Context(), 1001, "com.example.game");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, bytes);
  EXPECT_EQ(Lookups(), 2u);
  EXPECT_EQ(files_->RequestsTo("/maps/game-v1.bin").size(), 1u);
}

TEST_F(KeymappingTest, ABlankURLIsNotFoundAfterOneLookup) {
  for (const char* blank : {"", "   \t\n"}) {
    // Resets the count, so that the single look-up expected below belongs to this round alone.
    platform_.server().ClearRequests();
    ServeURL(blank);
    Fetcher fetcher = MakeFetcher(dir_.path() + "/cache");
    auto got = fetcher.Fetch(Context(), 7, "com.example.game");
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), ErrConfigNotFound));
    EXPECT_EQ(got.error().message(), "orvex keymapping config not found");
    EXPECT_EQ(Lookups(), 1u);
    // Fetch returns before it reaches the cache, so not even the directory is made.
    EXPECT_FALSE(fs::exists(dir_.path() + "/cache"));
  }
  // An answer without "url" at all is the same.
  platform_.server().ClearRequests();
  platform_.server().Reply("GET", kRoute, Answer(200, Envelope("{}")));
  auto got = MakeFetcher(dir_.path() + "/cache").Fetch(Context(), 7, "p");
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrConfigNotFound));
  // Counts requests to any path, so it rules out a download as well as a second look-up.
  EXPECT_EQ(files_->RequestCount(), 1u);
}

TEST_F(KeymappingTest, AnUnwritableCacheCostsEveryAttempt) {
  files_->Reply("GET", "/maps/m.bin", Answer(200, "mapping", "application/octet-stream"));
  ServeURL(FileURL("/maps/m.bin"));
  // A regular file where a parent directory should be: nothing can be made
  // below it, whoever runs the test.
  std::ofstream(dir_.path() + "/blocker") << "x";
  // Making the root goes through "blocker" first, where mkdir reports EEXIST and is passed over.
  // The next level, "blocker/cache", then fails with ENOTDIR, which is the error expected below.
  Fetcher fetcher = MakeFetcher(dir_.path() + "/blocker/cache");
  auto got = fetcher.Fetch(Context(), 1, "com.example.game");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(),
              StartsWith("download keymapping failed after 3 attempts: mkdir "));
  EXPECT_EQ(errors::ErrnoOf(got.error()), ENOTDIR) << got.error().message();
  EXPECT_EQ(Lookups(), 3u);
  // The downloads themselves succeed, but their bytes are not kept from one attempt to the next,
  // so three failed stores cost three downloads.
  EXPECT_EQ(files_->RequestsTo("/maps/m.bin").size(), 3u);
}

TEST_F(KeymappingTest, AFailedRenameLeavesNoTemporaryFileAndTheOlderFileUntouched) {
  files_->Reply("GET", "/maps/m.bin", Answer(200, "new bytes", "application/octet-stream"));
  std::string url = FileURL("/maps/m.bin");
  ServeURL(url);
  Fetcher fetcher = MakeFetcher(dir_.path() + "/cache", 1);
  // The cache file's name is taken by a non-empty directory: the rename fails.
  fs::create_directories(fs::path(fetcher.CacheFile(url)) / "inside");
  // A directory can be opened for reading, but fstat shows that it is no regular file, so the
  // cache counts as missed. The download and the temporary file succeed, and the rename is the
  // first step to fail.
  auto got = fetcher.Fetch(Context(), 1, "p");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(),
              StartsWith("download keymapping failed after 1 attempts: rename "));
  int tmp = 0;
  for (auto& e : fs::directory_iterator(dir_.path() + "/cache")) {
    if (e.path().string().ends_with(".tmp")) ++tmp;
  }
  // The failed rename is followed by an unlink of the temporary file, so none is left.
  EXPECT_EQ(tmp, 0);
  EXPECT_TRUE(fs::is_directory(fs::path(fetcher.CacheFile(url)) / "inside"));
}

TEST_F(KeymappingTest, ADownloadThatFailsCostsTheAttempt) {
  files_->Reply("GET", "/maps/gone.bin", Answer(404, "  no such mapping \n", "text/plain"));
  ServeURL(FileURL("/maps/gone.bin"));
  auto got = MakeFetcher(dir_.path() + "/cache").Fetch(Context(), 1, "p");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "download keymapping failed after 3 attempts: unexpected status 404: no such mapping");
  EXPECT_EQ(Lookups(), 3u);
  EXPECT_EQ(files_->RequestsTo("/maps/gone.bin").size(), 3u);
  // A status other than 200 ends the attempt before WriteCached, so the error page is not stored
  // and no directory is made.
  EXPECT_FALSE(fs::exists(dir_.path() + "/cache"));
}

TEST_F(KeymappingTest, AStatusOtherThan200FailsTheLookupWithItsBody) {
  platform_.server().Reply("GET", kRoute, Answer(500, "  internal trouble\n", "text/plain"));
  auto got = MakeFetcher(dir_.path() + "/cache").Fetch(Context(), 1, "p");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "download keymapping failed after 3 attempts: keymapping config api returned 500: "
            "internal trouble");
  EXPECT_EQ(Lookups(), 3u);

  // Drops the recorded requests but not the reply: the direct call below still gets the 500.
  platform_.server().ClearRequests();
  APIURLResolver resolver;
  auto bare = resolver.ResolveKeymappingURL(Context(), 1, "p");
  ASSERT_FALSE(bare);
  // The same failure without the Fetcher's prefix: the resolver makes one request and does not
  // retry.
  EXPECT_EQ(bare.error().message(), "keymapping config api returned 500: internal trouble");
  EXPECT_EQ(Lookups(), 1u);
}

TEST_F(KeymappingTest, DataIsDecodedStrictly) {
  APIURLResolver resolver;
  struct Case {
    std::string body;
    bool ok;
    std::string url;
  };
  // The accepted bodies carry url alone, and its padding is trimmed. The refused ones have an
  // extra key, no data, data that is null, text or a list, text that is not JSON, or a number for
  // url. For these the expected url is unused, as it is compared only on success.
  const std::vector<Case> cases = {
      {Envelope(R"({"url":"https://x/a"})"), true, "https://x/a"},
      {Envelope(R"({"url":" https://x/b "})"), true, "https://x/b"},
      // The schema name and the lower-camel name both bind.
      {Envelope(R"({"url":"https://x/c"})"), true, "https://x/c"},
      {Envelope(R"({"url":"https://x/d","extra":1})"), false, ""},
      {R"({"success":true})", false, ""},
      {R"({"success":true,"data":null})", false, ""},
      {R"({"success":true,"data":"text"})", false, ""},
      {R"({"success":true,"data":[1]})", false, ""},
      {"not json", false, ""},
      {R"({"data":{"url":5}})", false, ""},
  };
  for (const Case& c : cases) {
    platform_.server().Reply("GET", kRoute, Answer(200, c.body));
    auto got = resolver.ResolveKeymappingURL(Context(), 1, "p");
    // The body is printed on failure, because the cases share this line and could not be told
    // apart otherwise.
    EXPECT_EQ(static_cast<bool>(got), c.ok) << c.body;
    if (got) {
      EXPECT_EQ(*got, c.url) << c.body;
    }
  }

  // Lower-camel names of the game-profile answer bind as well as its schema
  // name (same decoder).
  apis::clientapi::orvex::GameProfilesResponse profiles;
  // Calls ServerLookup directly, since APIURLResolver is tied to the key-mapping route and its
  // message type.
  for (const char* data : {R"({"bundle_json":"{}"})", R"({"bundleJson":"{}"})"}) {
    platform_.server().Reply("GET", "/orvex/v1/game-profiles", Answer(200, Envelope(data)));
    Error err =
        ServerLookup(Context(), "/orvex/v1/game-profiles", 1, "p", "game profiles", &profiles);
    EXPECT_FALSE(err) << data << ": " << err.message();
    EXPECT_EQ(profiles.bundle_json(), "{}");
  }

  // An unknown key fails the attempt, and with it every attempt.
  platform_.server().ClearRequests();
  // The server would give the same answer each time, but a decoding failure is not treated as
  // final: all three look-ups are made.
  platform_.server().Reply("GET", kRoute, Answer(200, Envelope(R"({"url":"https://x","u":1})")));
  auto fetched = MakeFetcher(dir_.path() + "/cache").Fetch(Context(), 1, "p");
  ASSERT_FALSE(fetched);
  EXPECT_THAT(fetched.error().message(),
              StartsWith("download keymapping failed after 3 attempts: invalid response data"));
  EXPECT_EQ(Lookups(), 3u);
}

TEST_F(KeymappingTest, ANonZeroNowSetsTheServerClock) {
  // The offset belongs to the whole process and not to the fixture. It is set to zero here for a
  // known start, and again at the end so that later tests do not inherit the hour.
  core::timex::SetServerTimeOffset(std::chrono::nanoseconds(0));
  // An empty URL is no error for the resolver, so the answer is still accepted; only its effect on
  // the clock is of interest, and the result is ignored.
  ServeURL("", 0);
  (void)APIURLResolver().ResolveKeymappingURL(Context(), 1, "p");
  EXPECT_EQ(core::timex::ServerTimeOffset().count(), 0);

  auto local = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  // One hour ahead of the local clock, in whole seconds. The range of 3590 to 3601 checked below
  // leaves room for rounding and for the time the call takes.
  ServeURL("", local + 3600);
  (void)APIURLResolver().ResolveKeymappingURL(Context(), 1, "p");
  auto offset = std::chrono::duration_cast<std::chrono::seconds>(core::timex::ServerTimeOffset());
  EXPECT_GE(offset.count(), 3590);
  EXPECT_LE(offset.count(), 3601);
  core::timex::SetServerTimeOffset(std::chrono::nanoseconds(0));
}

// A URL in clear text is fetched like any other (the file is enciphered),
// and its cache file served.
TEST_F(KeymappingTest, AnHTTPURLIsFetchedAndCached) {
  // A second server without TLS, as the check of its URL confirms. Look-ups still go to the
  // platform, so this server's request count is the number of downloads.
  auto plain = server_stand_in::ServerStandIn::Start({false, {"localhost"}});
  ASSERT_TRUE(plain);
  plain->Reply("GET", "/m.bin", Answer(200, "mapping", "application/octet-stream"));
  std::string url = plain->BaseURL() + "/m.bin";
  // Searching backwards from position 0 can match only at the start, so this tests the prefix.
  ASSERT_EQ(url.rfind("http://", 0), 0u);
  ServeURL(url);
  Fetcher fetcher = MakeFetcher(dir_.path() + "/cache");
  auto got = fetcher.Fetch(Context(), 1, "p");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "mapping");
  EXPECT_EQ(ReadFile(fetcher.CacheFile(url)), "mapping");
  got = fetcher.Fetch(Context(), 1, "p");
  ASSERT_TRUE(got);
  // Two fetches but one request: the second was answered from the cache file.
  EXPECT_EQ(plain->RequestCount(), 1u);
}

TEST_F(KeymappingTest, TheDownloadIsCappedAt32MiB) {
  // One byte over the limit, 33554433, against exactly 33554432 below. The pair fixes the limit as
  // inclusive.
  files_->Reply("GET", "/big.bin",
                Answer(200, std::string(kMaxKeymappingBytes + 1, 'k'), "application/octet-stream"));
  files_->Reply("GET", "/exact.bin",
                Answer(200, std::string(kMaxKeymappingBytes, 'k'), "application/octet-stream"));
  ServeURL(FileURL("/big.bin"));
  // A single attempt keeps the oversized body from being transferred three times.
  Fetcher fetcher = MakeFetcher(dir_.path() + "/cache", 1);
  auto got = fetcher.Fetch(Context(), 1, "p");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("too large"));
  // The failure comes from reading the body, before anything is stored, so no shortened file can
  // be served later.
  EXPECT_FALSE(fs::exists(fetcher.CacheFile(FileURL("/big.bin"))));

  ServeURL(FileURL("/exact.bin"));
  got = fetcher.Fetch(Context(), 1, "p");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), kMaxKeymappingBytes);
}

// An empty download is stored and returned; an empty cache file is served
// like any other, without a download.
TEST_F(KeymappingTest, AnEmptyMappingIsCachedAndServed) {
  files_->Reply("GET", "/empty.bin", Answer(200, "", "application/octet-stream"));
  std::string url = FileURL("/empty.bin");
  ServeURL(url);
  Fetcher fetcher = MakeFetcher(dir_.path() + "/cache", 1);
  auto got = fetcher.Fetch(Context(), 1, "p");
  // Tests that the Result holds a value; an empty text is still a success.
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "");
  ASSERT_TRUE(fs::exists(fetcher.CacheFile(url)));
  EXPECT_EQ(fs::file_size(fetcher.CacheFile(url)), 0u);

  files_->Reply("GET", "/m.bin", Answer(200, "mapping", "application/octet-stream"));
  url = FileURL("/m.bin");
  ServeURL(url);
  fs::create_directories(dir_.path() + "/cache");
  // Opening and closing the stream leaves a file of length zero under the name the fetcher will
  // look for. The server would give "mapping", so an empty result can only come from this file.
  std::ofstream(fetcher.CacheFile(url)).close();
  got = fetcher.Fetch(Context(), 1, "p");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "");
  EXPECT_EQ(files_->RequestsTo("/m.bin").size(), 0u);
}

// Every URL keeps its file: nothing is removed, however many there are.
TEST_F(KeymappingTest, TheCacheKeepsEveryFile) {
  Fetcher fetcher = MakeFetcher(dir_.path() + "/cache");
  fs::create_directories(dir_.path() + "/cache");
  auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  std::vector<std::string> older;
  // Forty files dated about an hour back, one second apart. Removal by age or by number would have
  // clear candidates among them. Their URLs are not fetched; they only supply valid cache names.
  for (std::size_t i = 0; i < 40; ++i) {
    std::string f = fetcher.CacheFile("https://old/" + std::to_string(i));
    std::ofstream(f) << "old";
    fs::last_write_time(f, base + std::chrono::seconds(i));
    older.push_back(f);
  }
  // Two different URLs for the same game: two files.
  files_->Reply("GET", "/v1.bin", Answer(200, "one", "application/octet-stream"));
  files_->Reply("GET", "/v2.bin", Answer(200, "two", "application/octet-stream"));
  ServeURL(FileURL("/v1.bin"));
  ASSERT_TRUE(fetcher.Fetch(Context(), 1, "p"));
  ServeURL(FileURL("/v2.bin"));
  ASSERT_TRUE(fetcher.Fetch(Context(), 1, "p"));

  EXPECT_EQ(ReadFile(fetcher.CacheFile(FileURL("/v1.bin"))), "one");
  EXPECT_EQ(ReadFile(fetcher.CacheFile(FileURL("/v2.bin"))), "two");
  // Checked after both stores, because WriteCached is the step that adds files and would be the
  // place for a clean-up.
  for (const std::string& f : older) EXPECT_TRUE(fs::exists(f)) << f;
}

TEST_F(KeymappingTest, ConcurrentFetchesOfOneURLEachFindACompleteFile) {
  std::string bytes(256 * 1024, 'z');
  files_->Reply("GET", "/c.bin", Answer(200, bytes, "application/octet-stream"));
  ServeURL(FileURL("/c.bin"));
  // One Fetcher serves all four threads: Fetch is const and keeps its state in local variables.
  Fetcher fetcher = MakeFetcher(dir_.path() + "/cache");
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto got = fetcher.Fetch(Context(), 1, "p");
      // Depending on timing, a thread downloads the file or finds one that another has already
      // renamed into place, and both must give the full 256 KiB. The number of downloads is
      // therefore left unchecked.
      if (got && *got == bytes) ++good;
    });
  }
  // The threads hold references to local variables, so they must end before the counter is read
  // and the test returns.
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 4);
  EXPECT_EQ(ReadFile(fetcher.CacheFile(FileURL("/c.bin"))), bytes);
}

TEST(KeymappingFetcherTest, DefaultsAndAtLeastOneAttempt) {
  struct Counting final : URLResolver {
    std::atomic<int> calls{0};
    Result<std::string> ResolveKeymappingURL(const Context&, std::uint64_t,
                                             const std::string&) override {
      ++calls;
      return Fail(errors::New("lookup down"));
    }
  };
  auto resolver = std::make_shared<Counting>();
  // Zero attempts are raised to one, and the blank root becomes the default. The resolver fails
  // before the cache is reached, so the fetch below leaves the user's real cache directory alone.
  Fetcher fetcher(resolver, nullptr, 0, "  \t");
  EXPECT_EQ(fetcher.max_attempts(), 1);
  EXPECT_EQ(fetcher.cache_root(), DefaultCacheRoot());
  EXPECT_THAT(DefaultCacheRoot(), ::testing::EndsWith("/orvex/keymapping_config"));
  auto got = fetcher.Fetch(Context(), 1, "p");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "download keymapping failed after 1 attempts: lookup down");
  // One call confirms that the raised limit also governs the loop, not just the value
  // max_attempts() reports.
  EXPECT_EQ(resolver->calls.load(), 1);

  // Only the settings are read; fetching with this object would use the real default cache
  // directory.
  auto made = New();
  EXPECT_EQ(made->max_attempts(), 3);
  EXPECT_EQ(made->cache_root(), DefaultCacheRoot());
  EXPECT_EQ(URLHash("https://example.com/a"), core::digest::Sha256Hex("https://example.com/a"));
  EXPECT_EQ(URLHash("x").size(), 64u);
}

}  // namespace
}  // namespace lumora::emulator::orvex_keymapping
