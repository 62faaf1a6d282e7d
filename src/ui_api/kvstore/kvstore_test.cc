/*
 * Exercises the key-value store through its HTTP routes, with real requests over a socket to a
 * service mounted on a database file in a fresh temporary directory. The fixture builds the
 * database first, then the service over it, then the server, and takes them down in the reverse
 * direction. Tests send JSON through small request helpers and compare whole answers, while two
 * raw helpers go straight to the database to plant or inspect entries behind the service's back.
 * Ownership lives in the service object and content in the file, so swapping the service and
 * reopening the file separates what survives a restart from what does not.
 */
#include "ui_api/kvstore/kvstore.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/boltdb/boltdb.h"
#include "core/digest/digest.h"
#include "core/ipc/ipc.h"
#include "core/ipc/ipc_name.h"
#include "core/logging/logging.h"
#include "core/netx/listener.h"
#include "core/tasks/tasks.h"
#include "testing/log_capture/log_capture.h"
#include "testing/uds_http/uds_http.h"
#include "testing/ui_routes/ui_routes.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace lumora::ui_api::kvstore {
namespace {

namespace boltdb = core::boltdb;
using json = nlohmann::json;

// The same name is used to mount and to unmount, so TearDown and Restart clear exactly the slot
// that OpenStore filled.
constexpr std::string_view kService = "apis.lumpc.kvstore.KVStore";

bool IsHexToken(const json& token) {
  static const std::regex hex("^[0-9a-f]{64}$");
  // The type test comes first because get<std::string>() throws on a non-string, so null or a
  // number simply answers false. An empty token also fails, as the pattern wants exactly 64
  // digits.
  return token.is_string() && std::regex_match(token.get<std::string>(), hex);
}

// The metadata entry an owner stores.
std::string Meta(std::string_view mode, int format = 1, std::string_view token = "w1") {
  // The JSON library keeps object keys sorted, so the text is the same for equal arguments:
  // Meta("managed") gives {"accessMode":"managed","repositoryFormat":1,"writeToken":"w1"}. Tests
  // rely on this when they compare the stored text with a second call.
  return json{{"repositoryFormat", format}, {"writeToken", token}, {"accessMode", mode}}.dump();
}

// The user-interface server of this process, serving the store over a real
// database file on a real socket. Restart() closes the database and mounts a
// new service over the same file reopened.
class KVStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::Global().SetLevel(logging::Level::kError);  // refused calls log warnings
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kvstore_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    db_path_ = dir_ + "/lumora.db";
    OpenStore();
    // A fatal assertion inside OpenStore returns only from OpenStore. Without this check SetUp
    // would go on to open the server with no usable store behind it.
    if (HasFatalFailure()) return;

    ASSERT_FALSE(ui_.Open(dir_));
    sock_ = ui_.HTTPPath();
  }
  // The order matters: the server stops taking calls, running tasks finish, the service is
  // unmounted, and only then is the database it refers to closed and its directory removed.
  void TearDown() override {
    ui_.Close();
    // The connection tasks free the crypto library's per-thread state as
    // their threads end; let them end before the process does, so the leak
    // check at exit never finds one half way.
    EXPECT_TRUE(tasks::WaitForIdle(std::chrono::seconds(60)));
    (void)lumpc_http::SetServiceImpl(kService, nullptr);
    // db_ is still null when SetUp failed before OpenStore, and TearDown runs even then.
    if (db_) (void)db_->Close();
    // With an error_code, remove_all reports failure through it instead of throwing out of
    // TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Also used by Restart, so it must work both on a new path and on a file that already holds
  // data. NewService keeps referring to *db_, so db_ may be replaced only after the old service is
  // unmounted.
  void OpenStore() {
    db_ = std::make_unique<boltdb::Db>();
    ASSERT_FALSE(boltdb::InitDatabase(*db_, db_path_));
    ASSERT_FALSE(lumpc_http::SetServiceImpl(kService, NewService(*db_)));
  }
  // Unmounts before closing so that no request reaches a service whose database is gone. The
  // server itself keeps running, so sock_ stays valid. Callers must have no request in flight.
  void Restart() {
    ASSERT_FALSE(lumpc_http::SetServiceImpl(kService, nullptr));
    ASSERT_FALSE(db_->Close());
    db_.reset();
    OpenStore();
  }

  // Returns the whole answer, with "code" at the top and either "data" or "error_message" beside
  // it. Tests pick the part they need.
  json Call(const std::string& method, const std::string& target, const std::string& body = "") {
    return ui_routes::CallUI(sock_, method, target, body);
  }
  json Post(const std::string& route, const json& body) {
    return Call("POST", "/kvstore/" + route, body.dump());
  }

  // Not a plain read: on success it also makes `owner` the holder of the group, which the swaps in
  // these tests depend on.
  json ReadGroup(const std::string& group, const std::string& owner) {
    return Post("read-group", {{"group", group}, {"owner", owner}});
  }
  // The answer has code 0 even for a conflict or a rejection, so callers must look at data.status
  // and not at the code alone.
  json Cas(const std::string& group, const std::string& owner, const std::string& token,
           const std::string& values, const std::string& metadata) {
    return Post("compare-and-swap-group", {{"group", group},
                                           {"owner", owner},
                                           {"expected_token", token},
                                           {"values", values},
                                           {"metadata", metadata}});
  }

  // Writes `key` of namespace `ns` straight into the database.
  void PutRaw(const std::string& ns, const std::string& key, const std::string& value) {
    // This bypasses the service, so neither the write guards nor the owner table apply. That lets
    // tests create states the routes refuse, such as unreadable metadata or one entry of a group
    // without the other.
    ASSERT_FALSE(db_->Update([&](boltdb::Tx& tx) -> Error {
      ASSIGN_OR_RETURN(boltdb::Bucket web, tx.GetBucket("web"));
      ASSIGN_OR_RETURN(boltdb::Bucket b, web.CreateBucketIfNotExists(ns));
      return b.Put(key, value);
    }));
  }
  // The stored value, or "<absent>".
  std::string GetRaw(const std::string& ns, const std::string& key) {
    // The marker keeps a missing entry apart from one stored as "", which Get through the routes
    // answers alike. Tests must therefore not store this text as a value.
    std::string out = "<absent>";
    EXPECT_FALSE(db_->View([&](boltdb::Tx& tx) -> Error {
      ASSIGN_OR_RETURN(boltdb::Bucket web, tx.GetBucket("web"));
      Result<boltdb::Bucket> b = web.GetBucket(ns);
      // A missing namespace is no failure here: returning success keeps the View expectation quiet
      // and leaves the marker in `out`.
      if (!b) return nullptr;
      if (Result<std::string> v = b->Get(key); v) out = *v;
      return nullptr;
    }));
    return out;
  }

  std::string dir_;
  std::string db_path_;
  std::unique_ptr<boltdb::Db> db_;
  std::string sock_;
  // Declared last, so it is destroyed first, before the database that the mounted service uses.
  ui_routes::UISockets ui_;
};

TEST_F(KVStoreTest, FreeFormRoutesStoreReadListAndDelete) {
  // Nothing stored yet: empty value, null lists, {} for a batch.
  EXPECT_EQ(Call("GET", "/kvstore/get?key=a"), json::parse(R"({"code":0,"data":{"value":""}})"));
  EXPECT_EQ(Call("GET", "/kvstore/get?bucket=nowhere&key=a")["data"]["value"], "");
  EXPECT_EQ(Call("GET", "/kvstore/list?bucket=nowhere"),
            json::parse(R"({"code":0,"data":{"keys":null}})"));
  EXPECT_EQ(Call("GET", "/kvstore/buckets"), json::parse(R"({"code":0,"data":{"buckets":null}})"));
  EXPECT_EQ(Post("batch-get", {{"keys", json::array()}}),
            json::parse(R"({"code":0,"data":{"key_values":{}}})"));
  EXPECT_EQ(Post("batch-get", {{"bucket", "nowhere"}, {"keys", {"a"}}})["data"]["key_values"],
            json::object());
  EXPECT_EQ(Post("batch-set", {{"key_values", json::object()}}),
            json::parse(R"({"code":0,"data":{}})"));
  // Deleting from a missing namespace succeeds and does not create it. The exact list of
  // namespaces checked further down would show "nowhere" otherwise.
  EXPECT_EQ(Post("delete", {{"bucket", "nowhere"}, {"keys", {"a"}}})["code"], 0);
  EXPECT_EQ(GetRaw("nowhere", "a"), "<absent>");

  // The characters <, & and > would change if any layer escaped them for HTML and stored the
  // result.
  EXPECT_EQ(Post("set", {{"key", "theme"}, {"value", "dark <&>"}}),
            json::parse(R"({"code":0,"data":{}})"));
  EXPECT_EQ(GetRaw("default", "theme"), "dark <&>");  // stored unchanged
  EXPECT_EQ(Call("GET", "/kvstore/get?bucket=&key=theme")["data"]["value"], "dark <&>");
  // "c" is stored with an empty value, and the list that follows must still name it: an empty
  // value is not a deletion.
  EXPECT_EQ(Post("batch-set",
                 {{"bucket", "ui"}, {"key_values", {{"b", "2"}, {"a", "1"}, {"c", ""}}}})["code"],
            0);
  EXPECT_EQ(Call("GET", "/kvstore/list?bucket=ui")["data"]["keys"], json({"a", "b", "c"}));
  // A missing key is left out of the batch answer instead of coming back as "", so here, unlike in
  // a single get, the caller can tell the two apart.
  EXPECT_EQ(Post("batch-get", {{"bucket", "ui"}, {"keys", {"a", "missing"}}})["data"]["key_values"],
            json({{"a", "1"}}));
  EXPECT_EQ(Call("GET", "/kvstore/buckets")["data"]["buckets"],
            json::parse(R"([{"name":"default"},{"name":"ui"}])"));

  // Missing and empty keys are passed over while "a" is still removed. The other routes refuse an
  // empty key.
  EXPECT_EQ(Post("delete", {{"bucket", "ui"}, {"keys", {"a", "missing", ""}}})["code"], 0);
  EXPECT_EQ(Call("GET", "/kvstore/list?bucket=ui")["data"]["keys"], json({"b", "c"}));
  EXPECT_EQ(Post("delete", {{"bucket", "ui"}, {"keys", {"b", "c"}}})["code"], 0);
  // The namespace is now empty, and its list is null, the same answer as for a namespace that does
  // not exist.
  EXPECT_EQ(Call("GET", "/kvstore/list?bucket=ui")["data"]["keys"], nullptr);

  // The values outlive the service and the open database.
  Restart();
  EXPECT_EQ(Call("GET", "/kvstore/get?key=theme")["data"]["value"], "dark <&>");
}

TEST_F(KVStoreTest, ErrorsOfEveryRoute) {
  // The group is managed by its owner; "plain" is a value of "web", not a namespace.
  ASSERT_EQ(ReadGroup("client-preferences", "ui-1")["code"], 0);
  ASSERT_EQ(Cas("client-preferences", "ui-1", "", "{\"v\":1}", Meta("managed"))["data"]["status"],
            "applied");
  // Planted directly because the routes only put namespaces into "web". Opening "plain" as a
  // namespace then fails, which one of the cases below needs.
  ASSERT_FALSE(db_->Update([](boltdb::Tx& tx) -> Error {
    ASSIGN_OR_RETURN(boltdb::Bucket web, tx.GetBucket("web"));
    return web.Put("plain", "x");
  }));
  // A namespace name is itself a key of "web", so a name this long fails while the namespace is
  // being created, before "k" is written.
  const std::string long_name(600, 'n');

  // A null body means that the request is sent without one. The message must match in full,
  // including whether the route's prefix is there.
  struct Case {
    std::string method;
    std::string target;
    json body;
    std::string message;
  };
  // All cases run against one shared state, so each must fail without changing it. An empty key in
  // a single set or get is reported without a prefix, whereas the batch routes add theirs. Group
  // names are matched exactly: "settings" is an entry, not a group, and "Client-Runtime" differs
  // in case. An empty owner matches neither a group held by "ui-1" nor a free one.
  const std::vector<Case> cases = {
      {"POST", "/kvstore/set", {{"key", ""}, {"value", "v"}}, "key cannot be empty"},
      {"GET", "/kvstore/get?key=", nullptr, "key cannot be empty"},
      {"POST",
       "/kvstore/batch-set",
       {{"key_values", {{"", "v"}}}},
       "kvstore: batch set key-values: key cannot be empty"},
      {"POST",
       "/kvstore/batch-get",
       {{"keys", {"a", ""}}},
       "kvstore: batch get key-values: key cannot be empty"},
      {"POST",
       "/kvstore/set",
       {{"key", "settings_meta"}, {"value", "{}"}},
       "kvstore: set key-value: record metadata requires the owner channel"},
      {"POST",
       "/kvstore/batch-set",
       {{"bucket", "default"}, {"key_values", {{"client_runtime_meta", "{}"}}}},
       "kvstore: batch set key-values: record metadata requires the owner channel"},
      {"POST",
       "/kvstore/delete",
       {{"keys", {"settings_meta"}}},
       "kvstore: delete key-values: record metadata requires the owner channel"},
      {"POST",
       "/kvstore/set",
       {{"key", "client_runtime"}, {"value", "x"}},
       "kvstore: set key-value: runtime records require the owner channel"},
      {"POST",
       "/kvstore/batch-set",
       {{"key_values", {{"client_runtime", "x"}, {"other", "y"}}}},
       "kvstore: batch set key-values: runtime records require the owner channel"},
      {"POST",
       "/kvstore/delete",
       {{"keys", {"other", "client_runtime"}}},
       "kvstore: delete key-values: runtime records require the owner channel"},
      {"POST",
       "/kvstore/set",
       {{"key", "settings"}, {"value", "x"}},
       "kvstore: set key-value: record group is managed by its owner"},
      {"POST",
       "/kvstore/batch-set",
       {{"key_values", {{"settings", "x"}}}},
       "kvstore: batch set key-values: record group is managed by its owner"},
      {"POST",
       "/kvstore/delete",
       {{"keys", {"settings"}}},
       "kvstore: delete key-values: record group is managed by its owner"},
      {"POST",
       "/kvstore/set",
       {{"bucket", "plain"}, {"key", "k"}, {"value", "x"}},
       "kvstore: set key-value: incompatible value"},
      {"POST",
       "/kvstore/batch-set",
       {{"bucket", long_name}, {"key_values", {{"k", "x"}}}},
       "kvstore: batch set key-values: key too large"},
      {"POST", "/kvstore/group-capabilities", {{"group", "other"}}, "unsupported record group"},
      {"POST",
       "/kvstore/read-group",
       {{"group", "settings"}, {"owner", "ui-1"}},
       "unsupported record group"},
      {"POST",
       "/kvstore/compare-and-swap-group",
       {{"group", ""}, {"owner", "ui-1"}},
       "unsupported record group"},
      {"POST",
       "/kvstore/release-group",
       {{"group", "Client-Runtime"}, {"owner", "ui-1"}},
       "unsupported record group"},
      {"POST",
       "/kvstore/read-group",
       {{"group", "client-preferences"}, {"owner", ""}},
       "record group already has an owner"},
      {"POST",
       "/kvstore/read-group",
       {{"group", "client-preferences"}, {"owner", "ui-2"}},
       "record group already has an owner"},
      {"POST",
       "/kvstore/release-group",
       {{"group", "client-preferences"}, {"owner", "ui-2"}},
       "record group owner mismatch"},
      {"POST",
       "/kvstore/release-group",
       {{"group", "client-runtime"}, {"owner", ""}},
       "record group owner mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body.dump());
    // Dumping a null body would send the text "null", so it is turned into an empty string
    // instead.
    const json r = Call(c.method, c.target, c.body.is_null() ? "" : c.body.dump());
    EXPECT_EQ(r["code"], 1);
    EXPECT_EQ(r["error_message"], c.message);
    EXPECT_FALSE(r.contains("data"));
  }
  // Nothing of the refused writes was stored; the owner still holds the group.
  EXPECT_EQ(GetRaw("default", "settings"), "{\"v\":1}");
  EXPECT_EQ(GetRaw("default", "settings_meta"), Meta("managed"));
  EXPECT_EQ(GetRaw("default", "client_runtime"), "<absent>");
  // "other" was an allowed key in a batch that also named "client_runtime". Its absence shows that
  // one refused key keeps the whole batch from being stored.
  EXPECT_EQ(GetRaw("default", "other"), "<absent>");
  EXPECT_EQ(GetRaw("plain", "k"), "<absent>");
  // A repeated read by the holder succeeds only if the failed takeover and release attempts above
  // left the owner as it was.
  EXPECT_EQ(ReadGroup("client-preferences", "ui-1")["code"], 0);
}

TEST_F(KVStoreTest, OwnerReadsAndReplacesAGroupByCompareAndSwap) {
  // Reading a group with no content still takes ownership, and the "" token it returns is what the
  // first swap must present.
  const json empty = ReadGroup("client-preferences", "ui-1");
  EXPECT_EQ(empty, json::parse(R"({"code":0,"data":{"token":"","values_present":false,"values":"",)"
                               R"("metadata_present":false,"metadata":""}})"));

  json r = Cas("client-preferences", "ui-1", "", "{\"lang\":\"en\"}", Meta("managed"));
  ASSERT_EQ(r["code"], 0);
  EXPECT_EQ(r["data"]["status"], "applied");
  EXPECT_EQ(r["data"]["error_code"], "");
  const json record = r["data"]["record"];
  EXPECT_TRUE(IsHexToken(record["token"])) << record;
  EXPECT_EQ(record["values"], "{\"lang\":\"en\"}");
  EXPECT_EQ(record["metadata"], Meta("managed"));
  EXPECT_TRUE(record["values_present"]);
  EXPECT_TRUE(record["metadata_present"]);
  // Comparing with the record from the swap shows that a swap returns the same fields and token as
  // a read, so an owner can chain swaps without reading again.
  EXPECT_EQ(ReadGroup("client-preferences", "ui-1")["data"], record);  // same owner again

  // A second owner is turned away, its compare-and-swap answers code 0.
  r = ReadGroup("client-preferences", "ui-2");
  EXPECT_EQ(r, json::parse(R"({"code":1,"error_message":"record group already has an owner"})"));
  // "ui-2" presents the current token, so only the ownership check can refuse it. The record is
  // null, so a caller that is not the owner gets no content back.
  r = Cas("client-preferences", "ui-2", record["token"], "{}", Meta("managed", 1, "w2"));
  EXPECT_EQ(r, json::parse(R"({"code":0,"data":{"status":"rejected","record":null,)"
                           R"("error_code":"OWNERSHIP_LOST"}})"));

  // The free-form routes may no longer write the managed values.
  r = Post("set", {{"key", "settings"}, {"value", "x"}});
  EXPECT_EQ(r["error_message"], "kvstore: set key-value: record group is managed by its owner");
  EXPECT_EQ(GetRaw("default", "settings"), "{\"lang\":\"en\"}");

  // A stale token: nothing stored, the current record comes back.
  r = Cas("client-preferences", "ui-1", "", "{\"lang\":\"fr\"}", Meta("managed"));
  EXPECT_EQ(r["data"]["status"], "conflict");
  EXPECT_EQ(r["data"]["record"], record);
  EXPECT_EQ(r["data"]["error_code"], "");
  r = Cas("client-preferences", "ui-1", record["token"], "{\"lang\":\"fr\"}", Meta("managed"));
  EXPECT_EQ(r["data"]["status"], "applied");
  // The metadata is the same in both swaps, so the changed values alone must give a new token.
  EXPECT_NE(r["data"]["record"]["token"], record["token"]);

  // The other group is held apart.
  EXPECT_EQ(ReadGroup("client-runtime", "ui-2")["data"]["token"], "");

  // After the release the second owner may take the group.
  EXPECT_EQ(Post("release-group", {{"group", "client-preferences"}, {"owner", "ui-1"}}),
            json::parse(R"({"code":0,"data":{}})"));
  EXPECT_EQ(ReadGroup("client-preferences", "ui-2")["code"], 0);
  // `r` still holds the latest applied record, so the token is current and the refusal comes from
  // the lost ownership alone.
  EXPECT_EQ(Cas("client-preferences", "ui-1", r["data"]["record"]["token"], "{}",
                Meta("managed"))["data"]["error_code"],
            "OWNERSHIP_LOST");
}

TEST_F(KVStoreTest, AfterARestartEveryGroupIsFreeAndAStaleCompareAndSwapIsRejected) {
  ASSERT_EQ(ReadGroup("client-runtime", "ui-1")["code"], 0);
  const json applied = Cas("client-runtime", "ui-1", "", "run-1", Meta("managed"))["data"];
  ASSERT_EQ(applied["status"], "applied");
  const std::string token = applied["record"]["token"];

  Restart();
  // Without a new read-group the old owner's swap is refused, nothing changes.
  EXPECT_EQ(Cas("client-runtime", "ui-1", token, "run-2", Meta("managed")),
            json::parse(R"({"code":0,"data":{"status":"rejected","record":null,)"
                        R"("error_code":"OWNERSHIP_LOST"}})"));
  EXPECT_EQ(GetRaw("default", "client_runtime"), "run-1");

  // Anyone may take the group now; the stored content and token survived.
  const json read = ReadGroup("client-runtime", "ui-2");
  ASSERT_EQ(read["code"], 0);
  // The token depends only on the stored bytes, so the reopened file yields the one issued before
  // the restart, and the new owner can swap with it straight away.
  EXPECT_EQ(read["data"], applied["record"]);
  EXPECT_EQ(Cas("client-runtime", "ui-2", token, "run-2", Meta("superseded"))["data"]["status"],
            "applied");
}

TEST_F(KVStoreTest, CompareAndSwapRefusesMetadataThatIsNoValidEnvelope) {
  // Every bad swap below is made by the rightful owner with the token "", which stays current
  // because nothing gets stored. The metadata is then the only reason left for a rejection.
  ASSERT_EQ(ReadGroup("client-preferences", "ui-1")["code"], 0);
  // Each text breaks one rule: not JSON, not an object, a format that is not the integer 1, a
  // write token that is empty or not a string, a mode or key in the wrong letter case, or a
  // missing key. The last number is 2^64 + 1, which would wrap round to 1 in an unsigned 64-bit
  // integer and pass as valid if the reader truncated it.
  const std::vector<std::string> bad = {
      "not json",
      "[]",
      "{}",
      R"({"repositoryFormat":2,"writeToken":"w","accessMode":"managed"})",
      R"({"repositoryFormat":"1","writeToken":"w","accessMode":"managed"})",
      R"({"repositoryFormat":1.5,"writeToken":"w","accessMode":"managed"})",
      R"({"repositoryFormat":1,"writeToken":"","accessMode":"managed"})",
      R"({"repositoryFormat":1,"writeToken":7,"accessMode":"managed"})",
      R"({"repositoryFormat":1,"writeToken":"w","accessMode":"Managed"})",
      R"({"repositoryFormat":1,"writeToken":"w"})",
      R"({"RepositoryFormat":1,"writeToken":"w","accessMode":"legacy"})",
      R"({"repositoryFormat":18446744073709551617,"writeToken":"w","accessMode":"legacy"})",
  };
  for (const std::string& metadata : bad) {
    SCOPED_TRACE(metadata);
    EXPECT_EQ(Cas("client-preferences", "ui-1", "", "v", metadata),
              json::parse(R"({"code":0,"data":{"status":"rejected","record":null,)"
                          R"("error_code":"CORRUPT_DATA"}})"));
  }
  EXPECT_EQ(GetRaw("default", "settings"), "<absent>");
  EXPECT_EQ(GetRaw("default", "settings_meta"), "<absent>");
  // Keys the store does not read stay in the stored text.
  const std::string extra =
      R"({"repositoryFormat":1,"writeToken":"w","accessMode":"legacy","note":[1,2]})";
  EXPECT_EQ(Cas("client-preferences", "ui-1", "", "", extra)["data"]["status"], "applied");
  // The text must come back byte for byte. Parsing and dumping it again would move "accessMode" to
  // the front, as the JSON library sorts keys.
  EXPECT_EQ(GetRaw("default", "settings_meta"), extra);
  EXPECT_EQ(GetRaw("default", "settings"), "");  // stored even when empty
}

TEST_F(KVStoreTest, FreeFormWritesFollowTheAccessMode) {
  const json set = {{"key", "settings"}, {"value", "free"}};
  EXPECT_EQ(Post("set", set)["code"], 0);  // no metadata yet
  ASSERT_EQ(ReadGroup("client-preferences", "ui-1")["code"], 0);
  // The free-form write above left "settings" in place, so the group's token is no longer "" and
  // must be read before the swap.
  std::string token = ReadGroup("client-preferences", "ui-1")["data"]["token"];
  json r = Cas("client-preferences", "ui-1", token, "owned", Meta("legacy"));
  ASSERT_EQ(r["data"]["status"], "applied");
  EXPECT_EQ(Post("set", set)["code"], 0);  // legacy still lets it write
  EXPECT_EQ(GetRaw("default", "settings"), "free");

  // The free-form write replaced "owned" with "free" behind the owner's back, so the token from
  // the last swap is stale. A new read picks up the current one.
  token = ReadGroup("client-preferences", "ui-1")["data"]["token"];
  ASSERT_EQ(Cas("client-preferences", "ui-1", token, "owned", Meta("superseded"))["data"]["status"],
            "applied");
  EXPECT_EQ(Post("set", set)["error_message"],
            "kvstore: set key-value: record group is managed by its owner");
  // Metadata the store cannot read counts as managed.
  PutRaw("default", "settings_meta", "garbage");
  EXPECT_EQ(Post("delete", {{"keys", {"settings"}}})["error_message"],
            "kvstore: delete key-values: record group is managed by its owner");
  // Other namespaces are never guarded.
  for (const char* key : {"settings", "settings_meta", "client_runtime"}) {
    // The same key names that are guarded in "default" are ordinary keys here, so the guard
    // depends on the namespace as well as the key.
    EXPECT_EQ(Post("set", {{"bucket", "mine"}, {"key", key}, {"value", "x"}})["code"], 0) << key;
  }
}

TEST_F(KVStoreTest, DeletingMetadataIsRefusedOnceTheDefaultNamespaceExists) {
  const json del = {{"keys", {"settings_meta"}}};
  // With no namespace there is nothing to delete, and the route succeeds before it looks at which
  // keys were named.
  EXPECT_EQ(Post("delete", del), json::parse(R"({"code":0,"data":{}})"));  // no namespace yet
  ASSERT_EQ(Post("set", {{"key", "k"}, {"value", "v"}})["code"], 0);
  // The refusal goes by the key's name: "settings_meta" was never stored, yet it is refused now
  // that the namespace exists.
  EXPECT_EQ(Post("delete", del)["error_message"],
            "kvstore: delete key-values: record metadata requires the owner channel");
}

TEST_F(KVStoreTest, TokenTellsAnAbsentEntryFromAnEmptyOne) {
  const std::string meta = Meta("legacy");
  // Written directly because a swap stores both entries, and this test needs metadata without
  // values.
  PutRaw("default", "settings_meta", meta);
  const json absent = ReadGroup("client-preferences", "ui-1")["data"];
  EXPECT_FALSE(absent["values_present"]);
  EXPECT_TRUE(absent["metadata_present"]);
  PutRaw("default", "settings", "");
  const json empty = ReadGroup("client-preferences", "ui-1")["data"];
  EXPECT_TRUE(empty["values_present"]);
  EXPECT_NE(absent["token"], empty["token"]);

  // Rebuilds the encoding of a present entry independently of the service: a 0x01 byte, the length
  // from the highest byte to the lowest, then the text. The 62 bytes of `meta` give 01, seven zero
  // bytes, 3e and the text, while an empty entry gives 01 and eight zero bytes.
  auto entry = [](const std::string& v) {
    std::string out(1, '\x01');
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>((v.size() >> shift) & 0xff));
    return out + v;
  };
  // The count form of the constructor is needed, since a string built from the literal "\x00"
  // would be empty. An absent entry adds one byte and an empty one nine, so the two digests
  // differ. Values come before metadata.
  EXPECT_EQ(absent["token"], core::digest::Sha256Hex(std::string(1, '\x00') + entry(meta)));
  EXPECT_EQ(empty["token"], core::digest::Sha256Hex(entry("") + entry(meta)));
}

TEST_F(KVStoreTest, GroupCapabilitiesNameTheGroupOfThisDatabaseFile) {
  // No read-group comes first, so asking for capabilities needs no ownership.
  const json a = Post("group-capabilities", {{"group", "client-preferences"}});
  // The expected name hashes the path exactly as it was given to InitDatabase, followed by "/web/"
  // and the group. It therefore differs between files and between groups but stays the same from
  // call to call.
  EXPECT_EQ(a["data"],
            json({{"namespace", core::digest::Sha256Hex(db_path_ + "/web/client-preferences")},
                  {"repository_format", 1},
                  {"conditional_write", true},
                  {"protected_writes", true},
                  {"durable_flush", false}}));
  EXPECT_EQ(Post("group-capabilities", {{"group", "client-preferences"}}), a);
  EXPECT_NE(Post("group-capabilities", {{"group", "client-runtime"}})["data"]["namespace"],
            a["data"]["namespace"]);
}

TEST_F(KVStoreTest, AFailedTransactionIsRejectedAndLogged) {
  // Ownership must be recorded while the database is still open. Otherwise the swap below would
  // stop at OWNERSHIP_LOST and never reach the transaction that is meant to fail.
  ASSERT_EQ(ReadGroup("client-preferences", "ui-1")["code"], 0);
  log_capture::ScopedCapture log("kvstore");
  ASSERT_FALSE(db_->Close());
  EXPECT_EQ(Cas("client-preferences", "ui-1", "", "v", Meta("managed")),
            json::parse(R"({"code":0,"data":{"status":"rejected","record":null,)"
                        R"("error_code":"PERSISTENCE_FAILED"}})"));
  EXPECT_EQ(log->Count("ERROR transaction rolled back"), 1u);
  // A failed read records no owner.
  EXPECT_EQ(ReadGroup("client-runtime", "ui-9")["error_message"], "database not open");
  // The database is already closed here, so Restart closes it a second time and relies on that
  // second Close reporting no error.
  Restart();
  EXPECT_EQ(GetRaw("default", "settings"), "<absent>");
  EXPECT_EQ(ReadGroup("client-runtime", "ui-1")["code"], 0);
}

TEST_F(KVStoreTest, ParallelSwapsOfOneTokenApplyOnce) {
  // All callers act as this one owner, so ownership cannot decide between them and only the token
  // can.
  ASSERT_EQ(ReadGroup("client-preferences", "ui-1")["code"], 0);
  constexpr int kCallers = 8;
  std::atomic<int> applied = 0;
  std::atomic<int> conflicts = 0;
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    // `i` is captured by value because the loop changes it while threads run. The counters are
    // captured by reference and outlive the threads, which are joined before the function ends.
    callers.emplace_back([&, i] {
      // Every caller presents "", which is right only until the first swap is stored. The values
      // differ, "v0" to "v7", but whichever is stored first makes the token stale for the rest.
      const json r =
          Cas("client-preferences", "ui-1", "", "v" + std::to_string(i), Meta("managed"));
      if (r["data"]["status"] == "applied") ++applied;
      if (r["data"]["status"] == "conflict") ++conflicts;
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(applied, 1);
  // One applied and seven conflicts account for all eight callers. A rejected or failed call would
  // raise neither counter and so break one of the two sums.
  EXPECT_EQ(conflicts, kCallers - 1);
}

}  // namespace
}  // namespace lumora::ui_api::kvstore
