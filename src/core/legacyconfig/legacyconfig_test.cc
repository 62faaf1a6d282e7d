/*
 * Runs the configuration migration against real files, a real database and ciphertext made by the
 * openssl program, so the decoder is checked against an independent implementation and not against
 * its own helpers. Encrypted inputs are built by writing the plain text to a scratch file,
 * spawning openssl on it and reading back what it wrote; they then go through the read, decode and
 * snapshot calls. Database tests follow a record through its states: none, snapshot or absent,
 * complete, and none again after a reset, comparing the stored bytes as well as the returned
 * values. Tests that use the fixture share no state, since each gets its own directory and
 * database. The openssl program must be on the PATH, with support for the kdf command.
 */
#include "core/legacyconfig/legacyconfig.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/legacyconfig/internal/decrypt.h"
#include "core/legacyconfig/internal/passphrase.h"

// Handed to the spawned openssl so that it inherits the variable SetUp sets; with an empty
// environment, the "env:" passphrase source would find nothing.
extern char** environ;

namespace lumora::core::legacyconfig {
namespace {

namespace fs = std::filesystem;

// Two lower-case digits per byte, high half first: byte 0xEF gives "ef". The loop variable is
// unsigned because a signed char above 0x7F would shift to a negative index.
std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  }
  return out;
}

// A file that cannot be opened gives "", the same as an empty one, so callers that care must check
// by other means, as RunOpenssl does with the exit status.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole file. The stream is closed when the function returns, so the bytes are
// written out before a following openssl process or Read opens the path.
void Spit(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs the openssl program with `args`; returns its standard output (written
// to `out_path`, which the arguments name as -out when they need it).
std::string RunOpenssl(std::vector<std::string> args, const std::string& out_path) {
  // The array holds pointers into `prog` and `args`, so both must stay alive and unchanged until
  // the spawn call returns. `args` is taken by value because argv needs writable strings. The null
  // pointer ends the list.
  std::vector<char*> argv;
  std::string prog = "openssl";
  argv.push_back(prog.data());
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is redirected; the error stream stays that of the test, so openssl's own
  // messages appear in the test log. O_TRUNC matters because the same output names are used again
  // within one test, and a shorter result must not keep the tail of a longer one.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself and does not report through errno. The checks
  // here are EXPECT and not ASSERT, since ASSERT needs a function that returns void.
  EXPECT_EQ(rc, 0) << "cannot start openssl";
  int status = 0;
  ::waitpid(pid, &status, 0);
  // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first; a child
  // killed by a signal counts as a failure too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "openssl failed";
  return Slurp(out_path);
}

// Gives each test an empty temporary directory with an open database in it. GoogleTest builds a
// new fixture object per test, so records and files never carry over from one test to the next.
class LegacyConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/lumora_legacyconfig_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_FALSE(boltdb::InitDatabase(db_, dir_ + "/lumora.db"));
    // The test passes the passphrase to openssl through its environment.
    ::setenv("LUMORA_TEST_PASS", std::string(internal::Passphrase()).c_str(), 1);
  }
  void TearDown() override {
    // The database is closed before its directory is deleted, and a failing close fails the test.
    EXPECT_FALSE(db_.Close());
    fs::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string Write(const std::string& name, std::string_view bytes) {
    Spit(Path(name), bytes);
    return Path(name);
  }

  // The old encrypted form: openssl's MD5 key derivation without salt.
  std::string OldForm(std::string_view plain, bool pad = true) {
    // The scratch names are the same on each call. That works because RunOpenssl waits for the
    // child and returns the ciphertext as a string before another call can overwrite the files.
    Spit(Path("plain.tmp"), plain);
    std::vector<std::string> args = {
        "enc", "-aes-256-cbc",   "-md", "md5", "-nosalt", "-pass", "env:LUMORA_TEST_PASS",
        "-in", Path("plain.tmp")};
    // Without padding by openssl, the plain text must already be a multiple of 16 bytes, or
    // openssl fails. This lets a test choose the final padding bytes itself, including invalid
    // ones.
    if (!pad) args.push_back("-nopad");
    return RunOpenssl(args, Path("cipher.tmp"));
  }

  // The prefixed form: vector, ':', ciphertext under a PBKDF2-HMAC-SHA-512 key
  // salted with `salt` (the vector as UTF-8 text, spelled out by the caller).
  std::string PrefixedForm(std::string_view iv, std::string_view salt, std::string_view plain,
                           bool pad = true) {
    // The separator is recognised at byte 16, so a vector of another length would put ':' in the
    // wrong place.
    EXPECT_EQ(iv.size(), 16u);
    // Passphrase and salt are passed in hex so that any byte value survives the command line. The
    // length, digest and iteration count must match those of the decoder, or the derived key
    // differs and the file no longer decrypts.
    std::string key = RunOpenssl({"kdf", "-keylen", "32", "-kdfopt", "digest:SHA512", "-kdfopt",
                                  "hexpass:" + Hex(internal::Passphrase()), "-kdfopt",
                                  "hexsalt:" + Hex(salt), "-kdfopt", "iter:10000", "PBKDF2"},
                                 Path("key.tmp"));
    std::string key_hex;
    // The kdf command prints the key as text with separators and a line end. Keeping just the hex
    // digits leaves 64 of them for the 32-byte key, the form that -K takes.
    for (char c : key) {
      if (std::isxdigit(static_cast<unsigned char>(c))) key_hex.push_back(c);
    }
    Spit(Path("plain.tmp"), plain);
    // With -K and -iv given outright, openssl derives nothing and writes no salt header, so the
    // output is the bare ciphertext that belongs after the ':'.
    std::vector<std::string> args = {"enc", "-aes-256-cbc", "-K",  key_hex,
                                     "-iv", Hex(iv),        "-in", Path("plain.tmp")};
    if (!pad) args.push_back("-nopad");
    std::string cipher = RunOpenssl(args, Path("cipher.tmp"));
    return std::string(iv) + ":" + cipher;
  }

  // The stored snapshot record of `path`, or "" when there is none.
  std::string StoredRecord(const std::string& path) {
    // The value is copied into this string inside the transaction and returned after it ends. A
    // missing bucket and a missing key both leave it empty, so "" means no record in either case.
    std::string raw;
    Result<std::string> key = RecordKey(path);
    EXPECT_TRUE(key.has_value());
    EXPECT_FALSE(db_.View([&](boltdb::Tx& tx) -> Error {
      Result<boltdb::Bucket> bucket = tx.GetBucket(kBucket);
      if (!bucket) return nullptr;
      Result<std::string> value = bucket->Get(*key);
      if (value) raw = *value;
      return nullptr;
    }));
    return raw;
  }

  // Writes bytes straight into the database, past the module's own checks, so tests can plant
  // broken records. Only kBucket is compared: any other first argument, whatever its text, lands
  // in bucket "web", group "default".
  void PutRaw(std::string_view bucket_path_group, std::string_view key, std::string_view value) {
    ASSERT_FALSE(db_.Update([&](boltdb::Tx& tx) -> Error {
      if (bucket_path_group == kBucket) {
        ASSIGN_OR_RETURN(boltdb::Bucket b, tx.CreateBucketIfNotExists(kBucket));
        return b.Put(key, value);
      }
      ASSIGN_OR_RETURN(boltdb::Bucket web, tx.CreateBucketIfNotExists("web"));
      ASSIGN_OR_RETURN(boltdb::Bucket group, web.CreateBucketIfNotExists("default"));
      return group.Put(key, value);
    }));
  }

  // Has no trailing "/", which Path and the hand-built spellings in the snapshot test rely on.
  std::string dir_;
  boltdb::Db db_;
};

// The object every fixture holds: a kept key, a nested value whose member
// order must survive, and a key that is not kept.
const Values kFixtureValues = {
    {"channelUri", R"("lumora://home")"},
    {"firstLaunch", "false"},
    {"main-window-bounds", R"({"y":10,"x":20})"},
    {"unlisted", "[1,2]"},
};

TEST_F(LegacyConfigTest, EveryFormReadsBack) {
  // Counting from 0: "{", line feed, tab and the opening quote are bytes 0 to 3, firstLaunch fills
  // 4 to 14, the closing quote is 15 and ':' is 16. In the version with two spaces, the extra
  // space is balanced by channelUri being one letter shorter. Changing the first key or the indent
  // would lose the clash with the prefixed form.
  const std::string tab =
      "{\n\t\"firstLaunch\": false,\n\t\"channelUri\": \"lumora://home\",\n"
      "\t\"main-window-bounds\": {\"y\": 10, \"x\": 20},\n"
      "\t\"unlisted\": [1, 2]\n}\n";
  const std::string spaces =
      "{\n  \"channelUri\": \"lumora://home\",\n  \"firstLaunch\": false,\n"
      "  \"main-window-bounds\": {\"y\": 10, \"x\": 20},\n"
      "  \"unlisted\": [1, 2]\n}";
  // Byte 16 of both indented files is ':', as in the prefixed form.
  ASSERT_EQ(tab[16], ':');
  ASSERT_EQ(spaces[16], ':');
  const std::string compact = R"({"firstLaunch":false,"channelUri":"lumora://home",)"
                              R"("main-window-bounds":{"y":10,"x":20},"unlisted":[1,2]})";

  struct Case {
    std::string name;
    std::string bytes;
  };
  // For the vector that is not UTF-8, the salt is its text after replacement: FF gives one mark,
  // E2 82 one, and the surrogate ED A0 80 three, so 16 vector bytes become 25 salt bytes. The
  // literals are split before "A" because A is a hex digit and would otherwise be taken into the
  // preceding escape.
  const std::vector<Case> cases = {
      {"plain indented by a tab", tab},
      {"plain indented by two spaces", spaces},
      {"plain after a byte-order mark and white space", "\xEF\xBB\xBF \r\n\t" + compact},
      {"old encrypted form", OldForm(compact)},
      {"old encrypted form of an indented file", OldForm(tab)},
      {"prefixed form, ASCII vector",
       PrefixedForm("0123456789abcdef", "0123456789abcdef", compact)},
      {"prefixed form, vector that is not UTF-8",
       PrefixedForm("\xFF\xE2\x82"
                    "A\xF0\x9F\x98\x80\xED\xA0\x80Zzzzz",
                    "\xEF\xBF\xBD\xEF\xBF\xBD"
                    "A\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD"
                    "\xEF\xBF\xBDZzzzz",
                    spaces)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Goes through a file and Read, not Decode alone, so the byte-exact reading of binary content
    // is covered too.
    const std::string path = Write("old.json", c.bytes);
    Result<std::optional<Values>> values = Read(path);
    ASSERT_TRUE(values.has_value()) << values.error().message();
    ASSERT_TRUE(values->has_value());
    // The sources differ in spacing and in the order of top-level keys, yet one table fits them:
    // the map sorts the keys, and each value is stored compact, with "y" still before "x" inside
    // the nested object.
    EXPECT_EQ(**values, kFixtureValues);
  }
}

TEST_F(LegacyConfigTest, BrokenFilesAreCorrupt) {
  // Sixteen bytes of 08 with the 7-byte object over the front, so the padding would be bytes 8 to
  // 15. Byte 10 is then changed, which only a check of the whole padding notices; looking at the
  // last byte alone would accept it.
  std::string bad_pad(16, '\x08');
  bad_pad.replace(0, 7, R"({"a":1})");
  bad_pad[10] = '\x07';  // the last byte says 8, one of the 8 does not
  // Seven bytes of JSON and nine spaces make exactly one block, as -nopad requires. A padding
  // length of 0 is invalid because the scheme always adds between 1 and 16 bytes.
  std::string zero_pad = R"({"a":1}         )";
  zero_pad.back() = '\0';
  std::string big_pad = R"({"a":1}         )";
  // 0x11 is 17, one more than the block size, and also more than the whole 16-byte text.
  big_pad.back() = '\x11';
  struct Case {
    std::string name;
    std::string bytes;
  };
  // The cut ciphertext is 24 bytes, one and a half blocks, so it cannot be decrypted as CBC. The
  // array and the null decrypt and parse well but are not objects. The deeply nested member must
  // end in an error and not exhaust the stack.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"white space only", " \n\t\r\n  "},
      {"byte-order mark only", "\xEF\xBB\xBF"},
      {"broken plain JSON", "{\"firstLaunch\": "},
      {"plain text", "hello, world"},
      {"old form, wrong padding byte", OldForm(bad_pad, /*pad=*/false)},
      {"old form, zero padding", OldForm(zero_pad, /*pad=*/false)},
      {"old form, padding above 16", OldForm(big_pad, /*pad=*/false)},
      {"old form, cut ciphertext", OldForm(R"({"firstLaunch":true,"x":1})").substr(0, 24)},
      {"old form of an array", OldForm("[1,2,3]")},
      {"old form of null", OldForm("null")},
      {"prefixed form, wrong padding",
       PrefixedForm("0123456789abcdef", "0123456789abcdef", bad_pad, /*pad=*/false)},
      {"prefixed form, empty ciphertext", "0123456789abcdef:"},
      {"a member nested past the bound",
       "{\"a\":" + std::string(200000, '[') + std::string(200000, ']') + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Values> values = Decode(c.bytes);
    ASSERT_FALSE(values.has_value());
    EXPECT_TRUE(errors::Is(values.error(), ErrCorrupt)) << values.error().message();
  }
}

TEST_F(LegacyConfigTest, ProjectionKeepsListedKeysAndCutsRender) {
  // Covers both levels of the cut: "token" goes from the top level and "zeta" from inside
  // "render".
  const Values old = {
      {"firstLaunch", "true"},
      {"screenshotSaveDir", R"("/Users/me/Pictures")"},
      {"gpu_crash_count", "2"},
      {"token", R"("secret")"},
      {"render", R"({"settings":{"b":1,"a":2},"zeta":1,"profile":{"name":"me"},"appState":null})"},
  };
  Result<Values> kept = Project(old);
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  // The kept members of "render" come out in name order, while the object inside "settings" keeps
  // its own order, "b" before "a". A null "appState" is kept as null and not treated as missing.
  const Values want = {
      {"firstLaunch", "true"},
      {"screenshotSaveDir", R"("/Users/me/Pictures")"},
      {"gpu_crash_count", "2"},
      {"render", R"({"appState":null,"profile":{"name":"me"},"settings":{"b":1,"a":2}})"},
  };
  EXPECT_EQ(*kept, want);

  struct Case {
    std::string render;
    bool corrupt;
  };
  // "settings" may be missing, but when present it must be an object, so null is corrupt there and
  // not the same as absent.
  const std::vector<Case> renders = {
      {"5", true},
      {"null", true},
      {"[]", true},
      {R"({"settings":null})", true},
      {R"({"settings":"x"})", true},
      {"{}", false},
      {R"({"other":1})", false},
  };
  for (const Case& c : renders) {
    SCOPED_TRACE(c.render);
    Result<Values> r = Project({{"render", c.render}});
    if (c.corrupt) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(errors::Is(r.error(), ErrCorrupt));
    } else {
      ASSERT_TRUE(r.has_value());
      // A "render" with nothing left to keep stays in the table as an empty object; it is not
      // dropped.
      EXPECT_EQ(r->at("render"), "{}");
    }
  }
}

TEST_F(LegacyConfigTest, RecordKeyIsDigestOfCleanedPath) {
  const std::string kDigest = "409f35ab9e72c24abead9f58b51f62e0b21f55d62fa38ac84a31141bdb76d0aa";
  // In the last spelling, the two ".." take away "x" and then "b", which leaves /a/c.json. A ".."
  // at the root has nothing to take away and vanishes.
  for (const char* path : {"/a/c.json", "/a/b/../c.json", "/a//c.json", "/a/./c.json",
                           "/../a/c.json", "//a/b/x/../../c.json"}) {
    SCOPED_TRACE(path);
    Result<std::string> key = RecordKey(path);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, kDigest);
  }
  // CleanPath also takes relative paths: in a/../../b the first ".." cancels "a" and the second
  // has to stay, giving ../b.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"/", "/"}, {"/a/", "/a"}, {"/..", "/"}, {"/a/../..", "/"}, {"a/../../b", "../b"}}) {
    EXPECT_EQ(CleanPath(in), out) << in;
  }
  // The test for an absolute path looks for a leading "/", so the empty path is refused along with
  // the relative ones.
  for (const char* relative : {"", "a/c.json", "./a", "../a"}) {
    Result<std::string> key = RecordKey(relative);
    ASSERT_FALSE(key.has_value());
    EXPECT_TRUE(errors::Is(key.error(), ErrInvalidPath));
  }
}

TEST_F(LegacyConfigTest, SnapshotIsStoredUnderTheCleanedPathAndFixedUntilReset) {
  // The directory "sub" must really exist: the system resolves cfg/sub/../old.json step by step,
  // so without it the file could not be opened under that spelling.
  fs::create_directories(Path("cfg/sub"));
  Write("cfg/old.json", R"({"firstLaunch":false,"unlisted":1})");
  const std::string one_spelling = Path("cfg/sub/../old.json");
  const std::string other_spelling = dir_ + "//cfg/./old.json";

  Result<std::optional<Values>> first = Snapshot(&db_, one_spelling);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(**first, (Values{{"firstLaunch", "false"}}));
  // Looked up under the other spelling, which proves the shared key. The text is compared exactly,
  // so member order and spacing of the record are part of what is fixed here; "unlisted" was
  // removed before storing.
  EXPECT_EQ(StoredRecord(other_spelling),
            R"({"version":1,"status":"snapshot","values":{"firstLaunch":false}})");

  // A changed or deleted file is not seen again, under either spelling.
  Write("cfg/old.json", R"({"firstLaunch":true})");
  Result<std::optional<Values>> again = Snapshot(&db_, other_spelling);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(**again, (Values{{"firstLaunch", "false"}}));

  ASSERT_FALSE(Reset(&db_, other_spelling));
  EXPECT_EQ(StoredRecord(one_spelling), "");
  Result<std::optional<Values>> fresh = Snapshot(&db_, one_spelling);
  ASSERT_TRUE(fresh.has_value());
  // Shows that the reset removed the record itself: the value now comes from the changed file.
  EXPECT_EQ(**fresh, (Values{{"firstLaunch", "true"}}));
  // Reset of a path without a record is no error.
  EXPECT_FALSE(Reset(&db_, Path("never.json")));
}

TEST_F(LegacyConfigTest, MissingFileIsAbsentAndNotReadAgain) {
  const std::string path = Path("missing.json");
  Result<std::optional<Values>> read = Read(path);
  ASSERT_TRUE(read.has_value());
  // Success with an empty optional: the outer Result tells failure, the inner optional tells
  // absence.
  EXPECT_FALSE(read->has_value());

  Result<std::optional<Values>> snap = Snapshot(&db_, path);
  ASSERT_TRUE(snap.has_value());
  EXPECT_FALSE(snap->has_value());
  EXPECT_EQ(StoredRecord(path), R"({"version":1,"status":"absent","values":null})");

  // The file turns up after "absent" was stored. The stored answer still wins, so a late file is
  // not picked up until a reset.
  Write("missing.json", R"({"firstLaunch":true})");
  snap = Snapshot(&db_, path);
  ASSERT_TRUE(snap.has_value());
  EXPECT_FALSE(snap->has_value());
}

TEST_F(LegacyConfigTest, FailedSnapshotStoresNothing) {
  fs::create_directories(Path("adir"));
  Write("corrupt.json", "   ");
  // This one decodes without error and fails only in the projection, so both steps before the
  // store are covered.
  Write("badrender.json", R"({"render":{"settings":null}})");
  struct Case {
    std::string path;
    Error want;
  };
  const std::vector<Case> cases = {
      {Path("corrupt.json"), ErrCorrupt},
      {Path("badrender.json"), ErrCorrupt},
      {"relative/old.json", ErrInvalidPath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::optional<Values>> snap = Snapshot(&db_, c.path);
    ASSERT_FALSE(snap.has_value());
    EXPECT_TRUE(errors::Is(snap.error(), c.want)) << snap.error().message();
  }
  // A directory cannot be read: the system's error on that path.
  Result<std::optional<Values>> dir = Snapshot(&db_, Path("adir"));
  ASSERT_FALSE(dir.has_value());
  const auto* path_err = errors::As<errors::PathError>(dir.error());
  ASSERT_NE(path_err, nullptr);
  // Opening a directory for reading succeeds and the read then fails with EISDIR, so the operation
  // is "read" and not "open".
  EXPECT_EQ(path_err->op(), "read");
  EXPECT_EQ(errors::ErrnoOf(dir.error()), EISDIR);
  // Nothing was written, not even the bucket.
  EXPECT_FALSE(db_.View([](boltdb::Tx& tx) -> Error {
    // The cases above ran on this one database, so a single check at the end covers each of them.
    // The bucket is missing too because its creation is rolled back along with the failed
    // transaction.
    EXPECT_FALSE(tx.GetBucket(kBucket).has_value());
    return nullptr;
  }));
}

TEST_F(LegacyConfigTest, CompleteWaitsForBothManagedGroups) {
  const std::string path = Write("old.json", R"({"firstLaunch":false})");
  ASSERT_TRUE(Snapshot(&db_, path).has_value());
  // Kept to compare byte for byte after each unfinished attempt: a Complete that answers false
  // must not touch the record.
  const std::string snapshot_record = StoredRecord(path);
  const std::string managed = R"({"repositoryFormat":1,"writeToken":"t","accessMode":"managed"})";

  // "web" exists (a bucket of every database) but its group "default" not yet.
  Result<bool> done = Complete(&db_, path);
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(*done);

  struct Case {
    std::string name;
    std::string runtime_meta;  // "" leaves the record out
    std::string settings_meta;
  };
  // Each row breaks one condition while the other group is in order where possible. Damaged or
  // unexpected meta records count as "not managed yet", so the answer is false and not an error.
  const std::vector<Case> not_yet = {
      {"both missing", "", ""},
      {"settings missing", managed, ""},
      {"runtime missing", "", managed},
      {"legacy access", R"({"repositoryFormat":1,"accessMode":"legacy"})", managed},
      {"format 2", managed, R"({"repositoryFormat":2,"accessMode":"managed"})"},
      {"format as text", managed, R"({"repositoryFormat":"1","accessMode":"managed"})"},
      {"not JSON", "{", managed},
      {"not an object", managed, "[1]"},
  };
  for (const Case& c : not_yet) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(db_.Update([&](boltdb::Tx& tx) -> Error {
      ASSIGN_OR_RETURN(boltdb::Bucket web, tx.GetBucket("web"));
      ASSIGN_OR_RETURN(boltdb::Bucket group, web.CreateBucketIfNotExists("default"));
      // Both records are removed first, so a row with "" really tests a missing record and not one
      // left by the row before. Deleting a key that is not there has to succeed, as in the first
      // row.
      RETURN_IF_ERROR(group.Delete("client_runtime_meta"));
      RETURN_IF_ERROR(group.Delete("settings_meta"));
      if (!c.runtime_meta.empty())
        RETURN_IF_ERROR(group.Put("client_runtime_meta", c.runtime_meta));
      if (!c.settings_meta.empty()) RETURN_IF_ERROR(group.Put("settings_meta", c.settings_meta));
      return nullptr;
    }));
    done = Complete(&db_, path);
    ASSERT_TRUE(done.has_value()) << done.error().message();
    EXPECT_FALSE(*done);
    EXPECT_EQ(StoredRecord(path), snapshot_record);
  }

  PutRaw("default", "client_runtime_meta", managed);
  PutRaw("default", "settings_meta", managed);
  done = Complete(&db_, path);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(*done);
  // Completion drops the stored values: the status changes and "values" becomes null.
  EXPECT_EQ(StoredRecord(path), R"({"version":1,"status":"complete","values":null})");

  // Complete stays complete, even when the groups change again; reading fails.
  PutRaw("default", "settings_meta", "{}");
  done = Complete(&db_, path);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(*done);
  Result<std::optional<Values>> read = Snapshot(&db_, path);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(errors::Is(read.error(), ErrMigrationComplete));

  // Until reset: then a new snapshot of the file.
  Write("old.json", R"({"firstLaunch":true})");
  ASSERT_FALSE(Reset(&db_, path));
  read = Snapshot(&db_, path);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(**read, (Values{{"firstLaunch", "true"}}));

  // A path without any snapshot goes straight to complete.
  PutRaw("default", "settings_meta", managed);
  done = Complete(&db_, Path("never-read.json"));
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(*done);
}

TEST_F(LegacyConfigTest, CorruptRecordsAreRejected) {
  const std::string path = Write("old.json", R"({"firstLaunch":false})");
  const std::string key = *RecordKey(path);
  // The rows break one rule each: the text must be a JSON object, the version the integer 1
  // (neither "1" nor 1.0), the status a known word, and "values" an object for "snapshot" but null
  // for "absent" and "complete".
  for (const char* record : {
           "not json",
           "[]",
           R"({"version":2,"status":"absent","values":null})",
           R"({"version":"1","status":"absent"})",
           R"({"version":1.0,"status":"absent"})",
           R"({"version":1,"status":"snapshot","values":null})",
           R"({"version":1,"status":"snapshot"})",
           R"({"version":1,"status":"snapshot","values":[1]})",
           R"({"version":1,"status":"absent","values":{}})",
           R"({"version":1,"status":"complete","values":{"a":1}})",
           R"({"version":1,"status":"other","values":null})",
           R"({"version":1})",
       }) {
    SCOPED_TRACE(record);
    PutRaw(kBucket, key, record);
    Result<std::optional<Values>> snap = Snapshot(&db_, path);
    ASSERT_FALSE(snap.has_value());
    EXPECT_TRUE(errors::Is(snap.error(), ErrSnapshotCorrupt)) << snap.error().message();
    // Runs on the same bad record, so Snapshot must not have repaired or replaced it. The groups
    // are not managed here; the error instead of a plain false shows that the record is checked
    // first.
    Result<bool> done = Complete(&db_, path);
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(errors::Is(done.error(), ErrSnapshotCorrupt));
  }
  // Accepted forms: "values" may be left out of "absent" and "complete".
  PutRaw(kBucket, key, R"({"version":1,"status":"absent","extra":true})");
  // An unknown member such as "extra" does not make a record corrupt. old.json exists, yet the
  // answer is absent, because the record decides and not the file.
  Result<std::optional<Values>> snap = Snapshot(&db_, path);
  ASSERT_TRUE(snap.has_value());
  EXPECT_FALSE(snap->has_value());
  // Reset removes whatever is there.
  PutRaw(kBucket, key, "not json");
  ASSERT_FALSE(Reset(&db_, path));
  EXPECT_EQ(StoredRecord(path), "");
}

TEST_F(LegacyConfigTest, NoDatabaseIsUnavailable) {
  const std::string path = Path("old.json");
  boltdb::Db closed;
  // The cast gives both list elements one type, which the loop's initializer list needs. The
  // second handle was constructed but never opened.
  for (boltdb::Db* db : {static_cast<boltdb::Db*>(nullptr), &closed}) {
    Result<std::optional<Values>> snap = Snapshot(db, path);
    ASSERT_FALSE(snap.has_value());
    EXPECT_TRUE(errors::Is(snap.error(), ErrDatabaseUnavailable));
    Result<bool> done = Complete(db, path);
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(errors::Is(done.error(), ErrDatabaseUnavailable));
    EXPECT_TRUE(errors::Is(Reset(db, path), ErrDatabaseUnavailable));
  }
}

TEST(Utf8LossyTest, ReplacesAsTheWebDecoderDoes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // U+FFFD, the replacement character, in UTF-8. A sequence that starts well and breaks off gives
  // one mark for its whole valid start; a byte that cannot start or continue a sequence gives one
  // of its own. So E0 A0 gives one mark, but E0 80 80 gives three, since 80 may not follow E0.
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\x80", r},          // a lone continuation byte
      {"\xC0\xAF", r + r},  // an overlong lead stands alone
      {"\xC1\xBF", r + r},
      {"\xE0\x80\x80", r + r + r},          // E0 needs A0..BF next
      {"\xE0\xA0", r},                      // cut at the end: one replacement
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},     // the last code point before them
      {"\xF0\x8F\xBF\xBF", r + r + r + r},  // F0 needs 90..BF next
      {"\xF0\x9F\x98"
       "A",
       r + "A"},                                 // a broken sequence, then its breaker
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"\xF4\x90\x80\x80", r + r + r + r},       // above U+10FFFF
      {"\xF5\xFF\xFE", r + r + r},
      {"a\xE2\x82"
       "b",
       "a" + r + "b"},
  };
  for (const Case& c : cases) {
    // The decoded text serves as the salt of the prefixed form, so a different number of marks
    // would derive a different key. The input is shown in hex on failure because many of these
    // bytes cannot be printed.
    EXPECT_EQ(internal::DecodeUtf8Lossy(c.in), c.out) << Hex(c.in);
  }
}

}  // namespace
}  // namespace lumora::core::legacyconfig
