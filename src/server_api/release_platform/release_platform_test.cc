#include "server_api/release_platform/release_platform.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/buildinfo/buildinfo.h"
#include "server_api/http/http.h"
#include "server_api/server_api/client.h"
#include "testing/scoped_env/scoped_env.h"
#include "testing/server_stand_in/server_stand_in.h"

namespace lumora::server_api::release_platform {
namespace {

using server_stand_in::Answer;
using server_stand_in::ServerStandIn;

constexpr char kClientAppID[] = "lumpc-main-cn";

using scoped_env::ScopedEnv;

// Copies the current build info and replaces just the prerelease text, so a test can pose as a
// development or release build with the other fields unchanged.
buildinfo::BuildInfo Build(std::string prerelease) {
  buildinfo::BuildInfo b = buildinfo::Get();
  b.prerelease = std::move(prerelease);
  return b;
}

class ReleasePlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = ServerStandIn::Start();
    ASSERT_NE(server_, nullptr);
    // The certificate comes from the running server, so the server must start first. roots_ is
    // declared after server_ and is therefore destroyed before it, which restores the previous
    // roots while the server still exists.
    roots_ = std::make_unique<testing::ScopedTrustedRoots>(server_->CACertPEM());
    host_ = server_->BaseURL();
  }

  Deps MakeDeps() {
    Deps d;
    // These lambdas capture the fixture and read its fields when called, so a Deps object must not
    // outlive the test that made it.
    d.host = [this] { return host_; };
    d.client_app_id = [] { return std::string(kClientAppID); };
    d.xua = [this] { return xua_; };
    d.channel = [this] { return channel_; };
    d.version_code = [] { return std::string("2026112402"); };
    return d;
  }

  Result<std::optional<Version>> Check(std::string_view product) {
    return CheckVersion(Context::Background(), product, MakeDeps());
  }

  std::unique_ptr<ServerStandIn> server_;
  std::unique_ptr<testing::ScopedTrustedRoots> roots_;
  std::string host_;
  std::string xua_ = "V=1&PN=LumPC&VID=42";
  std::string channel_ = "store";
};

TEST_F(ReleasePlatformTest, PathsAndQuery) {
  // The fallback answers whatever path arrives, so a wrong path shows up as a mismatch in the
  // recorded target below and not as a failed call. Its empty data object still counts as a
  // Version, hence the has_value check on the inner optional.
  server_->SetFallback([](const server_stand_in::RecordedRequest&) {
    return Answer{200, R"({"success":true,"data":{}})"};
  });
  struct Case {
    std::string host;
    std::string product;
    std::string channel;
    std::string xua;
    std::string path;
    std::string query;
  };
  const std::string base = server_->BaseURL();
  // In the first case the descriptor's "=" and "&" become %3D and %26, and X-UA comes first
  // because upper-case letters sort before lower-case ones. In the third, keep=1 survives, lang=en
  // and channel=x give way to zh-CN and default, and the space in the product becomes %20.
  const std::vector<Case> cases = {
      {base, kClientAppID, "store", "V=1&VID=42", "/api/pc/version/v1/lumpc-main-cn",
       "X-UA=V%3D1%26VID%3D42&channel=store&code=2026112402&lang=zh-CN"},
      // A trailing "/" changes nothing; another product asks the sdk path.
      {base + "/", "lumpc-android-emulator", "", "", "/api/sdk/version/v1/lumpc-android-emulator/1",
       "channel=default&code=2026112402&lang=zh-CN"},
      // The host's path is replaced; its query is kept, same names replaced.
      {base + "/old/path?keep=1&lang=en&channel=x", "my app", "", "",
       "/api/sdk/version/v1/my%20app/1", "channel=default&code=2026112402&keep=1&lang=zh-CN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.product);
    // Without this the count of one request below would hold for the first case alone.
    server_->ClearRequests();
    host_ = c.host;
    channel_ = c.channel;
    xua_ = c.xua;
    auto got = Check(c.product);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_TRUE(got->has_value());
    auto reqs = server_->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, c.path + "?" + c.query);
    EXPECT_EQ(reqs[0].Header("Authorization"), "");
    EXPECT_EQ(reqs[0].body, "");
  }
}

TEST_F(ReleasePlatformTest, Answers) {
  const std::string path = "/api/pc/version/v1/lumpc-main-cn";
  server_->Reply(
      "GET", path,
      {200, R"({"success":true,"now":1,"data":{"version_name":"2.1.0","code":2026120101,)"
            R"("update_url":"https://dl/x.dmg","log":"notes","notify_type":"force",)"
            R"("file_size":18446744073709551615,"hash_md5":"abc","update_time":17,)"
            R"("extra":[1,2]}})"});
  auto v = Check(kClientAppID);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  ASSERT_TRUE(v->has_value());
  // The file size is 2^64 - 1, the largest value the field can hold; decoding it through a double
  // would round it and fail this comparison. The unknown keys "now" and "extra" must not disturb
  // the result.
  EXPECT_EQ(**v, (Version{"2.1.0", 2026120101, "https://dl/x.dmg", "notes", "force",
                          18446744073709551615ull, "abc", 17}));

  // success false and empty data: an empty version, not an error.
  server_->Reply("GET", path, {200, R"({"success":false,"data":{}})"});
  v = Check(kClientAppID);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->value(), Version{});

  // A body that does not decode is the caller's error.
  server_->Reply("GET", path, {200, R"({"success":true,"data":{"code":-1}})"});
  // The code field is unsigned, so -1 has to fail and must not wrap to a huge version code.
  EXPECT_FALSE(Check(kClientAppID).has_value());
  server_->Reply("GET", path, {200, "<html>"});
  EXPECT_FALSE(Check(kClientAppID).has_value());
}

TEST_F(ReleasePlatformTest, ErrorStatusCarriesTheStartOfTheBody) {
  std::string body(5000, 'x');
  // Cycling through the alphabet makes position matter: a message that took 4096 bytes from
  // somewhere other than the start would usually differ, which a body of one repeated letter could
  // not show.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  server_->Reply("GET", "/api/sdk/version/v1/other/1", {404, body, "text/plain"});
  auto got = Check("other");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "unexpected status 404: " + body.substr(0, 4096));

  server_->Reply("GET", "/api/sdk/version/v1/other/1", {201, "{}"});
  got = Check("other");
  ASSERT_FALSE(got.has_value());
  // 201 is a success status in HTTP, yet the check accepts nothing but 200.
  EXPECT_EQ(got.error().message(), "unexpected status 201: {}");
}

TEST_F(ReleasePlatformTest, HostErrors) {
  // A lone "/" must count as empty too, since a trailing slash on the host carries no meaning.
  for (const char* host : {"", "/"}) {
    host_ = host;
    auto got = Check(kClientAppID);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "release platform host is empty");
  }
  host_ = "not a url";
  auto got = Check(kClientAppID);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message().rfind("invalid host: ", 0), 0u) << got.error().message();
  // Bad hosts are rejected before anything is sent.
  EXPECT_EQ(server_->RequestCount(), 0u);
}

TEST_F(ReleasePlatformTest, DeveloperMocks) {
  buildinfo::testing::ScopedBuildInfo devel(Build("devel"));
  server_->SetFallback([](const server_stand_in::RecordedRequest&) {
    return Answer{200, R"({"success":true,"data":{"version_name":"served"}})"};
  });
  // The process id keeps test processes running at the same time from writing to each other's
  // file.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("release_mock_" + std::to_string(::getpid()));
  // The temporary stream truncates the file on opening and closes at the end of the statement, so
  // the text is on disk before the next Check reads it.
  auto write = [&](const std::string& text) { std::ofstream(file) << text; };

  {
    ScopedEnv debug("LUMORA_MAIN_DEBUG", "1");
    ScopedEnv mock_file("LUMORA_MAIN_MOCK_NEW_VERSION_FILE", file.c_str());
    // The inline mock is set as well, to show that the file wins: even when the file says "no
    // update" or is missing, the answer must not fall back to "inline".
    ScopedEnv mock("LUMORA_MAIN_MOCK_NEW_VERSION", R"({"version_name":"inline"})");
    for (const char* revoked : {" null\n", "{}", ""}) {
      write(revoked);
      auto got = Check("anything");
      ASSERT_TRUE(got.has_value());
      EXPECT_FALSE(got->has_value()) << revoked;
    }
    write(R"({"version_name":"from-file","code":7})");
    auto got = Check("anything");
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->version_name, "from-file");
    EXPECT_EQ((*got)->version_code, 7u);
    write("[1]");
    got = Check("anything");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message().rfind("invalid LUMORA_MAIN_MOCK_NEW_VERSION_FILE content: ", 0),
              0u);
    std::filesystem::remove(file);
    got = Check("anything");  // unreadable: no update
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());
  }
  {
    ScopedEnv debug("LUMORA_MAIN_DEBUG", "1");
    // A file variable holding only spaces counts as unset, so here the inline mock does answer.
    ScopedEnv mock_file("LUMORA_MAIN_MOCK_NEW_VERSION_FILE", "  ");
    ScopedEnv mock("LUMORA_MAIN_MOCK_NEW_VERSION", R"({"version_name":"inline"})");
    auto got = Check("anything");
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->version_name, "inline");
  }
  {
    ScopedEnv debug("LUMORA_MAIN_DEBUG", "1");
    ScopedEnv mock("LUMORA_MAIN_MOCK_NEW_VERSION", "{bad");
    auto got = Check("anything");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message().rfind("invalid LUMORA_MAIN_MOCK_NEW_VERSION: ", 0), 0u);
  }
  // The mocked checks above, including the failing ones, never reached the server; the one request
  // counted at the end belongs to the check made without the debug variable.
  EXPECT_EQ(server_->RequestCount(), 0u);

  // Without LUMORA_MAIN_DEBUG the mocks are ignored; with it a release build
  // takes them too.
  ScopedEnv mock("LUMORA_MAIN_MOCK_NEW_VERSION", R"({"version_name":"inline"})");
  {
    ScopedEnv debug("LUMORA_MAIN_DEBUG", nullptr);
    auto got = Check("anything");
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->version_name, "served");
  }
  {
    buildinfo::testing::ScopedBuildInfo release(Build("rel"));
    ScopedEnv debug("LUMORA_MAIN_DEBUG", "1");
    auto got = Check("anything");
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->version_name, "inline");
  }
  EXPECT_EQ(server_->RequestCount(), 1u);
}

TEST_F(ReleasePlatformTest, CallerContextEndsTheRequest) {
  // The stand-in would answer only after the call's own 10 s limit; the
  // caller cancels once the request has arrived, and the call ends with the
  // caller's cancellation rather than its own deadline.
  Answer slow{200, R"({"data":{}})"};
  // The delay of 60 s is far beyond the call's 10 s limit, so the two possible endings,
  // cancellation and deadline, cannot be confused with an answer.
  slow.delay = std::chrono::milliseconds(60000);
  server_->Reply("GET", "/api/pc/version/v1/lumpc-main-cn", slow);
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  // The thread holds its own copy of the cancel function. It uses EXPECT, which does not return,
  // so the cancel runs even if the request never shows up.
  std::thread canceller([&, c = cancel] {
    EXPECT_TRUE(server_->WaitForRequests(1, std::chrono::milliseconds(60000)));
    c();
  });
  auto got = CheckVersion(ctx, kClientAppID, MakeDeps());
  // Join before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the process.
  canceller.join();
  cancel();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), context::ErrCanceled)) << got.error().message();
}

}  // namespace
}  // namespace lumora::server_api::release_platform
