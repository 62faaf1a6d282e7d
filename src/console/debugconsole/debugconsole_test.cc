/*
 * Tests the console registry through its public functions and drives the recovery entry's handler
 * both directly and over real connections. The fixture points HOME at a temporary folder, so the
 * record files written or planted by a test stay in a registry of its own. Live consoles are
 * played by IdentityServer inside the test process, so the pid, start time, user and listener in
 * their records are real and pass validation. A server must be listening before its record can be
 * made, since the record needs the port; the handlers therefore capture records by reference and
 * read them only when a request arrives.
 */
#include "console/debugconsole/debugconsole.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "console/debugconsole/internal/process.h"
#include "console/debugconsole/web.h"
#include "core/clock/clock.h"
#include "core/digest/digest.h"
#include "core/netx/listener.h"
#include "core/netx/loopback.h"
#include "core/tasks/state.h"
#include "core/tasks/tasks.h"
#include "testing/subprocess/subprocess.h"

namespace lumora::console::debugconsole {
namespace {

namespace hs = ui_api::http_server;
using namespace std::chrono_literals;

// A fresh home (so a fresh registry) for each test.
class ConsoleRegistryTest : public ::testing::Test {
 protected:
  // HOME has to be replaced before the first call that resolves the registry directory. The switch
  // is set on because Register and the recovery route do nothing useful while the console is
  // disabled.
  void SetUp() override {
    const char* old = std::getenv("HOME");
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    old_home_ = old ? old : "";
    ::setenv("HOME", home_.path().c_str(), 1);
    testing::ResetSwitches(true);
  }
  void TearDown() override {
    ::setenv("HOME", old_home_.c_str(), 1);
    // This also clears the internal-debug flag that a test may have raised with
    // EnableInternalDebug; nothing outside the testing namespace can lower it again.
    testing::ResetSwitches(false);
  }

  // Filled by position, so the values must follow the declaration order of Metadata: the two empty
  // strings are isolation_id and build_id, and false is rnd.
  static Metadata Meta(std::int64_t deployed_at = 0) {
    return Metadata{"regular", "",         "", "1.2.3", "abc", "cn", "https://api.example",
                    false,     deployed_at};
  }

  // Being a member, the folder exists before SetUp and outlives TearDown, so HOME is already
  // restored when it is destroyed.
  subprocess::TempDir home_;
  std::string old_home_;
};

// Serves a handler (a record's identity route, the way a console does) on a
// listener of this process.
class IdentityServer {
 public:
  // Port 0 lets the system pick a free port, so several servers can run at once. Serving happens
  // on a background task; the constructor returns with the address known and the socket already
  // listening. EXPECT is used because ASSERT returns from the function, which a constructor does
  // not allow.
  explicit IdentityServer(std::function<hs::Response(const hs::Request&)> handler)
      : server_(std::move(handler)) {
    auto l = core::netx::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    // Read before the listener is moved away to the task below.
    addr_ = (*l)->Addr();
    // The shared_ptr around the unique_ptr keeps the lambda copyable; capturing the unique_ptr
    // itself would make it move-only.
    auto held = std::make_shared<std::unique_ptr<core::netx::Listener>>(std::move(*l));
    tasks::Go("identity-server", [this, held] {
      (void)server_.Serve(std::move(*held));
      done_.Close();
    });
  }
  // Closing the server makes Serve return, after which the task closes done_. Waiting for that
  // keeps server_ and done_ alive as long as the task still uses them.
  ~IdentityServer() {
    (void)server_.Close();
    done_.Done().Wait();
  }
  const std::string& addr() const { return addr_; }

 private:
  hs::Server server_;
  std::string addr_;
  core::tasks::State done_;
};

// Answers without the token, as IdentityJSON leaves it out. The newline after the object is part
// of the answer, so validation has to accept it.
hs::Response IdentityOf(const Record& r) {
  return hs::Response{200, {{"Content-Type", "application/json"}}, IdentityJSON(r) + "\n"};
}

// Makes a record that matches this process and the given listener. The instance is dropped on
// return, which leaves no trace because New writes nothing. The deployment time 5 matters to
// callers that change it to provoke a mismatch.
Record LiveRecordAt(const std::string& addr) {
  auto inst = New(addr, Metadata{"regular", "", "", "1", "c", "cn", "env", false, 5});
  EXPECT_TRUE(inst.has_value()) << inst.error().message();
  return (*inst)->record();
}

TEST_F(ConsoleRegistryTest, NewTakesIPLiteralsOnly) {
  // A host name is refused even when it would resolve to loopback; no lookup is made.
  auto bad = New("localhost:17108", Meta());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid Console listener address");

  // A listener may be bound to the unspecified address, but a browser needs a concrete one to
  // open, so the URL gets the loopback address of the same family and keeps the port.
  auto any4 = New("0.0.0.0:17108", Meta());
  ASSERT_TRUE(any4.has_value()) << any4.error().message();
  EXPECT_EQ((*any4)->console_url(), "http://127.0.0.1:17108");

  auto any6 = New("[::]:17108", Meta());
  ASSERT_TRUE(any6.has_value()) << any6.error().message();
  EXPECT_EQ((*any6)->console_url(), "http://[::1]:17108");

  const Record& r = (*any4)->record();
  EXPECT_EQ(r.runtime_id.size(), 32u);
  EXPECT_EQ(r.runtime_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The id belongs to the instance and not to the process: both instances here share pid, start
  // time and token.
  EXPECT_NE(r.runtime_id, (*any6)->runtime_id());
  EXPECT_EQ(r.pid, ::getpid());
  EXPECT_EQ(r.schema, 1);
  EXPECT_EQ(r.session, std::to_string(::geteuid()));
  EXPECT_FALSE(r.process_created.empty());
  EXPECT_EQ(r.token, RunToken());
  EXPECT_EQ((*any4)->record_path(), *Directory() + "/" + r.runtime_id + ".json");
  // The last folder is the effective user id, the same text as the record's session field.
  EXPECT_EQ(*Directory(), home_.path() + "/Library/Application Support/Lumora/debug-consoles/v1/" +
                              std::to_string(::geteuid()));
}

TEST_F(ConsoleRegistryTest, AddressesOfARecord) {
  Record r;
  r.meta.package_kind = "regular";
  r.runtime_id = "00112233445566778899aabbccddeeff";
  r.console_url = "http://127.0.0.1:17108";
  EXPECT_EQ(PageURL(r), "http://127.0.0.1:17108/?runtime=00112233445566778899aabbccddeeff");
  // The port comes from the default RecoveryAddress, so this expectation holds only while no test
  // in this program has set another address.
  EXPECT_EQ(RecoveryCheckURL(r),
            "http://127.0.0.1:17107/api/console/recovery?runtime=00112233445566778899aabbccddeeff");
  r.token = "tok";
  EXPECT_EQ(PageURL(r),
            "http://127.0.0.1:17108/?runtime=00112233445566778899aabbccddeeff&token=tok");
  // The record now holds a token, yet the recovery address stays the same as before; only PageURL
  // carries it.
  EXPECT_EQ(RecoveryCheckURL(r),
            "http://127.0.0.1:17107/api/console/recovery?runtime=00112233445566778899aabbccddeeff");
  r.meta.package_kind = "isolated";
  r.meta.isolation_id = "br a";
  // The blank in "br a" is form-encoded as a plus sign, and the keys come out sorted:
  // isolation_id, runtime, token.
  EXPECT_EQ(PageURL(r),
            "http://127.0.0.1:17108/?isolation_id=br+a&runtime=00112233445566778899aabbccddeeff"
            "&token=tok");
  EXPECT_EQ(RecoveryURL("", ""), "http://127.0.0.1:17107/?exclude_runtime=");
  EXPECT_EQ(RecoveryURL("iso", "r1"),
            "http://127.0.0.1:17107/?exclude_runtime=r1&isolation_id=iso");
}

TEST_F(ConsoleRegistryTest, IdentityJSONKeepsTheKeyOrderAndLeavesTheTokenOut) {
  Record r;
  // With a deployment time of 0 and empty isolation and build ids, those three keys must be
  // missing from the exact text expected below.
  r.meta = Meta(0);
  r.runtime_id = "r";
  r.pid = 7;
  r.process_created = "Mon Jan  5 09:07:03 2026";
  r.session = "501";
  r.executable = "/x/lumora";
  r.console_url = "http://127.0.0.1:1";
  r.token = "secret";
  EXPECT_EQ(IdentityJSON(r),
            R"({"package_kind":"regular","version":"1.2.3","commit":"abc","region":"cn",)"
            R"("environment":"https://api.example","rnd":false,"schema":1,"runtime_id":"r",)"
            R"("pid":7,"process_created":"Mon Jan  5 09:07:03 2026","session":"501",)"
            R"("executable":"/x/lumora","console_url":"http://127.0.0.1:1"})");
  EXPECT_NE(FileJSON(r).find(R"("token":"secret")"), std::string::npos);
  auto back = ParseRecord(FileJSON(r));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->SameIdentity(r));
  EXPECT_EQ(back->token, "secret");
  // A time of 9 makes the key appear between "rnd" and "schema". The same change breaks equality
  // with the decoded copy, which still holds 0.
  r.meta.deployed_at = 9;
  EXPECT_NE(IdentityJSON(r).find(R"("rnd":false,"deployed_at":9,"schema":1)"), std::string::npos);
  EXPECT_FALSE(back->SameIdentity(r));
  EXPECT_FALSE(ParseRecord(R"({"pid":"x"})").has_value());
  EXPECT_FALSE(ParseRecord("[]").has_value());
}

// Record files are read back from a folder any program of the user can
// write: nothing in them throws, and a value that does not fit its field
// makes the record undecodable (skipped by discovery).
TEST_F(ConsoleRegistryTest, ARecordOfWrongTypesOrOutOfRangeValuesIsUndecodable) {
  Record r;
  r.meta = Meta(0);
  r.runtime_id = "r";
  r.pid = 7;
  r.session = "501";
  const std::string good = FileJSON(r);
  // Replaces one key of a valid record with raw JSON text, so each case differs from a decodable
  // record in a single value. nlohmann::json writes its keys in sorted order, so these texts also
  // show that decoding does not depend on the order FileJSON uses.
  auto with = [&](const std::string& key, const std::string& raw) {
    nlohmann::json j = nlohmann::json::parse(good);
    j[key] = nlohmann::json::parse(raw);
    return j.dump();
  };
  struct Case {
    std::string name, text;
    bool decodes;
  };
  // The limits are picked to catch silent narrowing. 18446744073709551615 is 2^64-1, which fits an
  // unsigned but not a signed 64-bit pid. 4294967297 is 2^32+1 and -4294967295 is 1-2^32; cut to
  // 32 bits both would become 1, the valid schema. The 10 MiB text decodes because ParseRecord
  // sets no such size limit; the limit on file size belongs to discovery.
  const std::vector<Case> cases = {
      {"pid a string", with("pid", "\"7\""), false},
      {"pid a fraction", with("pid", "7.5"), false},
      {"pid past 64 bits", with("pid", "18446744073709551615"), false},
      {"schema past 32 bits", with("schema", "4294967297"), false},
      {"schema below 32 bits", with("schema", "-4294967295"), false},
      {"rnd a number", with("rnd", "1"), false},
      {"runtime id an object", with("runtime_id", "{}"), false},
      {"deployed at a string", with("deployed_at", "\"9\""), false},
      {"null pid reads as absent", with("pid", "null"), true},
      {"null runtime id reads as absent", with("runtime_id", "null"), true},
      {"missing keys", "{}", true},
      {"truncated", good.substr(0, good.size() / 2), false},
      {"a 10 MiB executable", with("executable", "\"" + std::string(10 << 20, 'x') + "\""), true},
      {"not an object", "\"text\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Record> got = ParseRecord(c.text);
    EXPECT_EQ(got.has_value(), c.decodes);
    // Every kind of failure gives the same message, so callers cannot tell a type error from
    // broken JSON.
    if (!got) {
      EXPECT_EQ(got.error().message(), "invalid Console record");
    }
  }
}

// A visit mark that is no 64-bit time is not read: the record ranks by its
// deployment time.
TEST_F(ConsoleRegistryTest, AVisitMarkBeyondTheTimeRangeIsNotRead) {
  auto rec = [](std::string id, std::int64_t at, std::string iso) {
    Record r;
    r.runtime_id = std::move(id);
    r.meta.package_kind = "isolated";
    r.meta.deployed_at = at;
    r.meta.isolation_id = std::move(iso);
    return r;
  };
  // A mark is a file in this subfolder, named by the SHA-256 of the isolation id, so an id with
  // any characters still gives a plain file name.
  const std::string visits = *Directory() + "/visits";
  std::filesystem::create_directories(visits);
  // Three marks are numbers outside the signed 64-bit range (2^64-1 would wrap to -1 if it were
  // cast); the other three are not numbers at all.
  for (const char* mark : {"1e300", "-1e300", "18446744073709551615", "\"9\"", "null", "[1]"}) {
    SCOPED_TRACE(mark);
    subprocess::WriteFile(visits + "/" + core::digest::Sha256Hex("iso-a") + ".json", mark);
    std::string ids;
    for (const Record& x : Order({rec("a", 100, "iso-a"), rec("b", 50, "iso-b")}, "", "")) {
      ids += x.runtime_id;
    }
    // Both records are isolated and no isolation id is asked for, so time decides: a at 100 comes
    // before b at 50, as if there were no mark.
    EXPECT_EQ(ids, "ab");
  }
}

TEST_F(ConsoleRegistryTest, RegisterWritesTheRecordOnlyWhenEnabledAndCloseRemovesIt) {
  testing::ResetSwitches(false);
  // Nothing listens on port 1. Neither New nor Register checks the listener; that is left to
  // Validate.
  auto inst = New("127.0.0.1:1", Meta());
  ASSERT_TRUE(inst.has_value());
  // Being disabled is not an error: Register reports success and the caller has to ask
  // registered() to learn whether a file was written.
  ASSERT_EQ((*inst)->Register(), nullptr);
  EXPECT_FALSE((*inst)->registered());
  EXPECT_FALSE(std::filesystem::exists((*inst)->record_path()));

  // A Register skipped while disabled is not final; the same instance can register once the switch
  // is on.
  EnableInternalDebug();
  ASSERT_EQ((*inst)->Register(), nullptr);
  EXPECT_TRUE((*inst)->registered());
  struct stat st {};
  ASSERT_EQ(::stat((*inst)->record_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The registry folder and the folders made above it are the user's only.
  const std::filesystem::path home = std::filesystem::path(home_.path()).lexically_normal();
  // Walks from the registry folder up to, but not including, the home folder. The paths are
  // compared as text, hence the normalised home. The has_relative_path check ends the loop at the
  // root should home not be met, because the parent of "/" is "/" again.
  for (std::filesystem::path p = *Directory(); p != home && p.has_relative_path();
       p = p.parent_path()) {
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  auto stored = ParseRecord(subprocess::ReadFile((*inst)->record_path()));
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->SameIdentity((*inst)->record()));
  EXPECT_EQ(stored->token, RunToken());
  // No temporary file stays behind.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(*Directory())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);

  ASSERT_EQ((*inst)->Register(), nullptr);  // a second Register does nothing
  (*inst)->Close();
  EXPECT_FALSE(std::filesystem::exists((*inst)->record_path()));
  // Closing is final: Register still returns success but writes nothing, even though the switch is
  // on.
  ASSERT_EQ((*inst)->Register(), nullptr);
  EXPECT_FALSE((*inst)->registered());
  EXPECT_FALSE(std::filesystem::exists((*inst)->record_path()));
}

TEST_F(ConsoleRegistryTest, OrderRanksByKindActivityAndRuntime) {
  auto rec = [](std::string id, std::string kind, std::int64_t at, std::string iso = "") {
    Record r;
    r.runtime_id = std::move(id);
    r.meta.package_kind = std::move(kind);
    r.meta.deployed_at = at;
    r.meta.isolation_id = std::move(iso);
    return r;
  };
  const std::vector<Record> all{rec("a", "regular", 100), rec("b", "regular", 200),
                                rec("d", "isolated", 50, "iso"), rec("x", "other", 999)};
  auto ids = [](const std::vector<Record>& rs) {
    std::string out;
    for (const Record& r : rs) out += r.runtime_id;
    return out;
  };
  // x is dropped although its 999 is the latest time, because its kind is neither regular nor
  // isolated. The rest come out as b at 200, a at 100 and d at 50.
  EXPECT_EQ(ids(Order(all, "", "")), "bad");
  // The matching isolation id lifts d to the front despite its lowest time; the regular records
  // follow in their usual order.
  EXPECT_EQ(ids(Order(all, "iso", "")), "dba");
  EXPECT_EQ(ids(Order(all, "", "b")), "ad");
  // Equal times fall back to the runtime id in ascending order, so the result does not depend on
  // the input order.
  EXPECT_EQ(ids(Order({rec("z", "regular", 5), rec("y", "regular", 5)}, "", "")), "yz");
}

TEST_F(ConsoleRegistryTest, ValidateChecksProcessListenerAndIdentity) {
  Record live;
  // The server calls whatever this holds at the time of a request. No lock guards it, so it may be
  // replaced only between Validate calls, when no request is being served.
  std::function<hs::Response(const hs::Request&)> answer = [&](const hs::Request&) {
    return IdentityOf(live);
  };
  IdentityServer server([&](const hs::Request& r) { return answer(r); });
  live = LiveRecordAt(server.addr());
  EXPECT_EQ(Validate(Context(), live), nullptr);

  // The pid is still right here. A start time that differs means the number now belongs to another
  // process, which the pid alone cannot show.
  Record restarted = live;
  restarted.process_created = "Thu Jan  1 00:00:00 1970";
  Error err = Validate(Context(), restarted);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.message(), "Console process identity changed");

  Record not_listening = live;
  not_listening.console_url = "http://127.0.0.1:1";
  err = Validate(Context(), not_listening);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.message(), "Console listener ownership changed");

  // Port 1 has no listener of this process either, so the message also shows that the address form
  // is checked before the listener.
  Record named = live;
  named.console_url = "http://localhost:1";
  err = Validate(Context(), named);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.message(), "invalid Console address");

  Record other = live;
  // LiveRecordAt gave live the time 5, so the process and listener checks pass and only the
  // comparison with the served identity fails.
  other.meta.deployed_at = 6;  // the route answers `live`
  err = Validate(Context(), other);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.message(), "Console runtime identity changed");

  // The body is the correct identity, so it is the 302 status that makes the answer unacceptable.
  answer = [&](const hs::Request&) {
    return hs::Response{302, {{"Location", "http://" + server.addr() + "/x"}}, IdentityJSON(live)};
  };
  err = Validate(Context(), live);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.message(), "Console runtime identity changed");

  // Validation names the runtime it expects in a request header, which lets the answering side see
  // which console is meant.
  std::string runtime_header;
  answer = [&](const hs::Request& r) {
    runtime_header = r.Header(kRuntimeHeader);
    return IdentityOf(live);
  };
  EXPECT_EQ(Validate(Context(), live), nullptr);
  EXPECT_EQ(runtime_header, live.runtime_id);
}

TEST_F(ConsoleRegistryTest, DiscoverSkipsForeignAndBrokenFiles) {
  Record live;
  IdentityServer server([&](const hs::Request&) { return IdentityOf(live); });
  live = LiveRecordAt(server.addr());
  const std::string dir = *Directory();
  std::filesystem::create_directories(dir);
  auto put = [&](const std::string& name, const std::string& text) {
    subprocess::WriteFile(dir + "/" + name, text);
  };
  EXPECT_TRUE(Discover(Context())->empty());

  Record copy = live;
  // The content is a valid live record; it is skipped because the file name has to be the runtime
  // id plus ".json".
  put("ffffffffffffffffffffffffffffffff.json", FileJSON(copy));  // under another name
  Record v2 = live;
  v2.schema = 2;
  // From here on each put writes to the same correct file name and so replaces the case before it,
  // while the misnamed copy stays in the folder.
  put(live.runtime_id + ".json", FileJSON(v2));
  EXPECT_TRUE(Discover(Context())->empty());

  Record foreign = live;
  foreign.session = "999999";
  put(live.runtime_id + ".json", FileJSON(foreign));
  EXPECT_TRUE(Discover(Context())->empty());

  // Padded with blanks inside the object: 16384 bytes is read, 16385 is not.
  std::string text = FileJSON(live);
  // Index 1 is just after the opening brace, where JSON allows blanks. A text of 400 bytes, for
  // example, gets 15985 blanks and ends at exactly 16385; erasing one below gives 16384.
  text.insert(1, std::string(16385 - text.size(), ' '));
  put(live.runtime_id + ".json", text);
  EXPECT_TRUE(Discover(Context())->empty());
  text.erase(1, 1);
  put(live.runtime_id + ".json", text);
  auto found = Discover(Context());
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_TRUE((*found)[0].SameIdentity(live));
  // A folder whose name ends in ".json" must neither be listed nor make the whole run fail.
  std::filesystem::create_directories(dir + "/sub.json");
  EXPECT_EQ(Discover(Context())->size(), 1u);
}

TEST(ConsoleLoopbackChecks, HostAndOrigin) {
  for (const char* ok : {"127.0.0.1:17108", "127.0.0.1", "localhost:1", "LOCALHOST", "[::1]:17108",
                         "127.1.2.3:80"}) {
    EXPECT_TRUE(core::netx::IsLoopbackHostHeader(ok)) << ok;
  }
  for (const char* bad : {"", "evil.example", "evil.example:17108", "10.0.0.1:17108", "[::2]:1",
                          "127.0.0.1:x", "localhost.evil.example"}) {
    EXPECT_FALSE(core::netx::IsLoopbackHostHeader(bad)) << bad;
  }
  for (const char* ok : {"http://localhost", "http://127.0.0.1:5173", "http://[::1]:80"}) {
    EXPECT_TRUE(core::netx::IsLoopbackOrigin(ok)) << ok;
  }
  // An origin is only scheme, host and port, so a path or user part disqualifies it. Browsers send
  // the text "null" for pages without a usable origin, and https is refused even for a loopback
  // host.
  for (const char* bad : {"https://127.0.0.1", "http://evil.example", "null", "http://127.0.0.1/x",
                          "http://user@127.0.0.1", ""}) {
    EXPECT_FALSE(core::netx::IsLoopbackOrigin(bad)) << bad;
  }
}

TEST(ConsoleWeb, QueryTextsRoundTrip) {
  // The repeated key is kept, giving four items, and QueryValue returns the first match. A key
  // without an equals sign reads as an empty value.
  QueryItems q = ParseQuery("a=1&b=x+y%21&a=2&c");
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(QueryValue(q, "a"), "1");
  EXPECT_EQ(QueryValue(q, "b"), "x y!");
  EXPECT_EQ(QueryValue(q, "c"), "");
  // Encoding sorts by key, so a comes first although z was given first.
  EXPECT_EQ(EncodeQuery({{"z", "a b"}, {"a", "&"}}), "a=%26&z=a+b");
  // The three characters become JSON escapes, so the text means the same to a JSON parser but
  // cannot open or close a tag inside an HTML page.
  EXPECT_EQ(HTMLSafeJSON(R"({"a":"<b>&"})"), R"({"a":"\u003cb\u003e\u0026"})");
}

TEST(ConsoleTools, RunToolGivesOutputAndExitStatus) {
  auto out = internal::RunTool(Context(), {"sh", "-c", "echo hi"});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "hi\n");
  auto failed = internal::RunTool(Context(), {"sh", "-c", "exit 3"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "exit status 3");
  // The number lies far above the largest pid Linux hands out (4194304), so no such process can
  // exist.
  EXPECT_FALSE(QueryProcessIdentity(Context(), 999999999).has_value());
}

// The recovery entry's handler, driven directly with a registry of live
// records of this process.
class ConsoleRecoveryTest : public ConsoleRegistryTest {
 protected:
  hs::Response Get(const std::string& target, hs::Headers headers = {},
                   const std::string& method = "GET") {
    hs::Request req;
    req.method = method;
    req.target = target;
    // Splits the target as a server would: "/?a=b" gives path "/" and query "a=b". Without a
    // question mark q is npos, and substr(0, npos) keeps the whole target as the path.
    const std::size_t q = target.find('?');
    req.path = target.substr(0, q);
    req.query = q == std::string::npos ? "" : target.substr(q + 1);
    req.headers = std::move(headers);
    req.headers.emplace_back("Host", "127.0.0.1:17107");  // the first one counts
    return DefaultHandler(req);
  }
  // Compares names exactly, including case, and returns an empty string when the header is
  // missing, so a missing header and an empty one look the same.
  static std::string Header(const hs::Response& r, const std::string& name) {
    for (const auto& [k, v] : r.headers) {
      if (k == name) return v;
    }
    return {};
  }

  // Two live consoles of this process in the registry, b the best-ranked.
  void TwoLiveConsoles() {
    sa_ = std::make_unique<IdentityServer>([this](const hs::Request&) {
      // Only the identity calls to console a are counted, not those to b.
      identity_calls_.fetch_add(1);
      return IdentityOf(a_);
    });
    sb_ = std::make_unique<IdentityServer>([this](const hs::Request&) { return IdentityOf(b_); });
    a_ = LiveRecordAt(sa_->addr());
    b_ = LiveRecordAt(sb_->addr());
    // Both records start with the time 5, so these values decide the ranking. They are set on the
    // members that the identity routes read, which keeps the served identity equal to the files
    // written below.
    a_.meta.deployed_at = 100;
    b_.meta.deployed_at = 200;
    a_.token = b_.token = RunToken();
    const std::string dir = *Directory();
    subprocess::WriteFile(dir + "/" + a_.runtime_id + ".json", FileJSON(a_));
    subprocess::WriteFile(dir + "/" + b_.runtime_id + ".json", FileJSON(b_));
  }
  static Record WithoutToken(Record r) {
    r.token.clear();
    return r;
  }

  // Members are destroyed in reverse order, so the servers stop before the records that their
  // handlers read go away.
  Record a_, b_;
  std::unique_ptr<IdentityServer> sa_, sb_;
  std::atomic<int> identity_calls_{0};
};

// A GET over a connection of this process: the whole answer as sent.
std::string RawGet(const std::string& addr, const std::string& target,
                   const std::string& extra_headers = "") {
  const std::size_t colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (fd >= 0) ::close(fd);
    return "connect failed";
  }
  // The Host header names the default recovery address, whatever port the listener really has.
  // Each line in extra_headers must end with CRLF, or it would run into the next header.
  // "Connection: close" makes the server hang up after its answer, which is what ends the read
  // loop below.
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:17107\r\n" +
                          extra_headers + "Connection: close\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

TEST_F(ConsoleRecoveryTest, RoutesMethodsAndOrigins) {
  EXPECT_EQ(Get("/other").status, 404);
  EXPECT_EQ(Get("/other").body, "404 page not found\n");
  auto post = Get("/", {}, "POST");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(Header(post, "Allow"), "GET, HEAD");
  EXPECT_EQ(post.body, "GET or HEAD required\n");

  auto foreign = Get("/api/console/recovery", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, "Console recovery requires a loopback origin\n");
  // A loopback host is not enough here either: only http origins pass.
  EXPECT_EQ(Get("/api/console/recovery", {{"Origin", "https://127.0.0.1"}}).status, 403);
  // This Host comes before the one Get appends, so it is the one that counts. A foreign host is
  // refused even when the request has no Origin.
  EXPECT_EQ(Get("/api/console/recovery", {{"Host", "evil.example:17107"}}).status, 403);

  // An empty registry.
  auto empty = Get("/api/console/recovery", {{"Origin", "http://localhost:3000"}});
  // The error answer still carries the cross-origin headers, so a local page is able to read the
  // message and show it.
  EXPECT_EQ(empty.status, 503);
  EXPECT_EQ(Header(empty, "Access-Control-Allow-Origin"), "http://localhost:3000");
  EXPECT_EQ(Header(empty, "Vary"), "Origin");
  EXPECT_EQ(Header(empty, "Cache-Control"), "no-store");
  EXPECT_NE(empty.body.find("internal-debug"), std::string::npos);

  // While the console is disabled the route looks as if it did not exist, instead of answering
  // 503.
  testing::ResetSwitches(false);
  EXPECT_EQ(Get("/api/console/recovery").status, 404);
}

TEST_F(ConsoleRecoveryTest, ChoosesALiveConsole) {
  TwoLiveConsoles();
  const Record& a = a_;
  const Record& b = b_;
  const std::string dir = *Directory();

  // Called directly, the request has no connection of this user: the
  // address comes without the token.
  auto best = Get("/api/console/recovery", {{"Origin", "http://127.0.0.1:17108"}});
  ASSERT_EQ(best.status, 200) << best.body;
  EXPECT_EQ(Header(best, "Content-Type"), "application/json");
  EXPECT_EQ(best.body, "{\"runtime_id\":\"" + b.runtime_id + "\",\"url\":\"" +
                           HTMLSafeJSON(PageURL(WithoutToken(b))) + "\"}\n");
  EXPECT_EQ(best.body.find("token="), std::string::npos);

  // A runtime asked for by id is chosen over the better-ranked b.
  auto chosen = Get("/api/console/recovery?runtime=" + a.runtime_id);
  EXPECT_NE(chosen.body.find(a.runtime_id), std::string::npos);
  // An id that is not live is no error; the choice falls back to the best-ranked console.
  auto gone = Get("/api/console/recovery?runtime=00000000000000000000000000000000");
  EXPECT_NE(gone.body.find(b.runtime_id), std::string::npos);

  // Leaving out b makes a the best remaining record, and the root route sends the browser there
  // with a redirect instead of JSON.
  auto redirect = Get("/?exclude_runtime=" + b.runtime_id);
  EXPECT_EQ(redirect.status, 307);
  EXPECT_EQ(Header(redirect, "Location"), PageURL(WithoutToken(a)));

  // With the file of a removed and b excluded, no console is left to offer.
  std::filesystem::remove(dir + "/" + a.runtime_id + ".json");
  EXPECT_EQ(Get("/api/console/recovery?exclude_runtime=" + b.runtime_id).status, 503);
}

// The token goes to this user's own connections only, and in the JSON
// answer to no page but a live console's: another user (a child under
// setpriv) and a page of another local port get the address without it.
TEST_F(ConsoleRecoveryTest, TheTokenGoesOnlyToThisUsersConnectionsAndConsolePages) {
  TwoLiveConsoles();
  // The recovery entry's handler on a listener of its own, for requests over
  // real connections.
  IdentityServer server(DefaultHandler);
  const std::string token = "token=" + RunToken();
  // The discovery runs here, on the test's thread, and serves every request
  // below (the clock stands still): the identity calls' HTTP client leaves
  // no per-thread state in the server's workers, which outlive the test.
  ASSERT_EQ(Get("/api/console/recovery").status, 200);

  struct Case {
    std::string name;
    std::string target;
    std::string headers;
    bool token;
  };
  // This is the origin a page served by console b would send, scheme and port included.
  const std::string own_origin = "Origin: http://" + sb_->addr() + "\r\n";
  // The two other local pages have loopback origins, so they are answered with 200 and a console's
  // address instead of 403; only the token is held back. The redirect carries it because the
  // connection belongs to this user.
  const Case cases[] = {
      {"json, no origin", "/api/console/recovery", "", true},
      {"json, a console's origin", "/api/console/recovery", own_origin, true},
      {"json, another local page", "/api/console/recovery", "Origin: http://127.0.0.1:9999\r\n",
       false},
      {"json, localhost page", "/api/console/recovery", "Origin: http://localhost:5173\r\n", false},
      {"redirect", "/", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = RawGet(server.addr(), c.target, c.headers);
    EXPECT_TRUE(answer.starts_with(c.target == "/" ? "HTTP/1.1 307" : "HTTP/1.1 200")) << answer;
    EXPECT_NE(answer.find("runtime=" + b_.runtime_id), std::string::npos) << answer;
    EXPECT_EQ(answer.find(token) != std::string::npos, c.token) << answer;
    if (c.headers.find("9999") != std::string::npos) {
      // The page may read the answer; it holds no token.
      EXPECT_NE(answer.find("Access-Control-Allow-Origin: http://127.0.0.1:9999"),
                std::string::npos)
          << answer;
    }
  }

  // Switching to another user id needs root. The cases above have already run at this point, so a
  // skip loses only the check with a foreign user.
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0 ||
      ::access("/usr/bin/curl", X_OK) != 0) {
    GTEST_SKIP() << "needs root, setpriv and curl to ask as another user";
  }
  for (const char* target : {"/api/console/recovery", "/"}) {
    SCOPED_TRACE(std::string("user 65534, ") + target);
    // The -i option prints the headers, where the Location of the redirect is, and without -L curl
    // does not follow it, so the output is the recovery entry's own answer. Its limit of 60
    // seconds runs out before the 90 seconds of Wait.
    subprocess::Child curl = subprocess::Child::Start(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/curl",
         "-s", "-i", "-m", "60", "-H", "Host: 127.0.0.1:17107", "http://" + server.addr() + target},
        {}, "/", "curl");
    ASSERT_EQ(curl.Wait(90s), 0) << curl.Err();
    const std::string answer = curl.Out();
    EXPECT_NE(answer.find("runtime=" + b_.runtime_id), std::string::npos) << answer;
    // Searches for the bare key, so a token of any value would fail here, not only the one of this
    // process.
    EXPECT_EQ(answer.find("token="), std::string::npos) << answer;
  }
}

// Every request discovers the registry afresh: requests that come together
// and requests that follow each other each make their own identity calls.
TEST_F(ConsoleRecoveryTest, EveryRequestDiscoversAfresh) {
  TwoLiveConsoles();
  const int before = identity_calls_.load();
  EXPECT_EQ(Get("/").status, 307);
  const int per_request = identity_calls_.load() - before;
  ASSERT_GT(per_request, 0);
  EXPECT_EQ(Get("/").status, 307);
  EXPECT_EQ(identity_calls_.load(), before + 2 * per_request);
  std::vector<std::future<hs::Response>> answers;
  for (int i = 0; i < 8; ++i) {
    answers.push_back(
        std::async(std::launch::async, [this] { return Get("/api/console/recovery"); }));
  }
  for (auto& f : answers) EXPECT_EQ(f.get().status, 200);
  EXPECT_EQ(identity_calls_.load(), before + 10 * per_request);
}

}  // namespace
}  // namespace lumora::console::debugconsole
