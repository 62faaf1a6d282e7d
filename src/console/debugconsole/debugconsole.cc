/*
 * Gives each running console an identity that other processes of the same user can find and check.
 * New builds a record from the listener address, the process identity, a random id and the run
 * token. Instance::Register writes it as a file and starts the recovery entry; Close stops the
 * entry and removes the file. Discover reads the files back and keeps those that Validate confirms
 * against the live process, and Order ranks them by package, deployment and last visit. The debug
 * switches, run token and recovery address are shared by the whole process.
 */
#include "console/debugconsole/debugconsole.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "console/debugconsole/internal/process.h"
#include "console/debugconsole/web.h"
#include "core/digest/digest.h"
#include "core/netx/listener.h"
#include "core/tasks/state.h"
#include "core/tasks/tasks.h"
#include "core/version/version.h"

namespace lumora::console::debugconsole {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Limits a record file read by Discover and is also the body limit of the identity request in
// Validate.
constexpr std::size_t kMaxRecordBytes = 16384;

std::atomic<bool> g_internal{false};

std::atomic<int>& StartupDebug() {  // -1: not looked at yet
  static std::atomic<int> v{-1};
  return v;
}

// The first call decides for the rest of the process, and later changes of the variable are not
// seen. Any text that is not empty turns debug on, even "0".
bool StartupDebugOn() {
  int v = StartupDebug().load();
  if (v < 0) {
    const char* env = std::getenv("LUMORA_MAIN_DEBUG");
    int want = (env && *env) ? 1 : 0;
    // When two threads look at once, the first one stored wins; both then load that value again,
    // so they agree.
    StartupDebug().compare_exchange_strong(v, want);
    return StartupDebug().load() == 1;
  }
  return v == 1;
}

// 16 bytes of the system's random source as 32 lower-case hex characters.
Result<std::string> RandomHex16() {
  unsigned char buf[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
  // goes on until the buffer is full.
  while (got < sizeof buf) {
    ssize_t n = ::getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errors::Wrap(errors::FromErrno(errno), "random source"));
    }
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  // Two digits for each byte, with a leading zero where needed (10 becomes "0a"), keep the length
  // at 32.
  for (unsigned char c : buf) out += fmt::format("{:02x}", c);
  return out;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The token is left out here, and only FileJSON adds it. Empty ids and a deployment time of 0 are
// omitted; ParseRecord leaves the field of a missing key untouched.
ordered_json IdentityObject(const Record& r) {
  ordered_json j;
  j["package_kind"] = r.meta.package_kind;
  if (!r.meta.isolation_id.empty()) j["isolation_id"] = r.meta.isolation_id;
  if (!r.meta.build_id.empty()) j["build_id"] = r.meta.build_id;
  j["version"] = r.meta.version;
  j["commit"] = r.meta.commit;
  j["region"] = r.meta.region;
  j["environment"] = r.meta.environment;
  j["rnd"] = r.meta.rnd;
  if (r.meta.deployed_at != 0) j["deployed_at"] = r.meta.deployed_at;
  j["schema"] = r.schema;
  j["runtime_id"] = r.runtime_id;
  j["pid"] = r.pid;
  j["process_created"] = r.process_created;
  j["session"] = r.session;
  j["executable"] = r.executable;
  j["console_url"] = r.console_url;
  return j;
}

// Writes `text` to `path` through a temporary file in the same directory
// (mode 0600) and a rename; the directory is made with mode 0700.
// Makes `dir` and its missing parents, each with mode 0700 (less the umask).
Error MakeFolders(const fs::path& dir) {
  struct stat st {};
  // The recursion stops at the first path that exists; the empty path ends it for relative names.
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) return nullptr;
  const fs::path parent = dir.parent_path();
  if (parent != dir) {
    RETURN_IF_ERROR(MakeFolders(parent));
  }
  // EEXIST is no failure: another process may have made the folder since the stat above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return errors::PathErrorFromErrno("mkdir", dir.string(), errno);
  }
  return nullptr;
}

// A reader sees either the old file or the complete new one, because the text reaches its final
// name only by the rename.
Error WriteFileAtomic(const std::string& path, const std::string& text) {
  const fs::path target(path);
  const fs::path dir = target.parent_path();
  RETURN_IF_ERROR(MakeFolders(dir));
  // The temporary file lies beside the target because rename cannot cross file systems. mkostemp
  // replaces the X letters in place, so tmpl afterwards holds the real name.
  std::string tmpl = (dir / ".console-XXXXXX").string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return errors::PathErrorFromErrno("create", tmpl, errno);
  Error err;
  if (::fchmod(fd, 0600) != 0) err = errors::PathErrorFromErrno("chmod", tmpl, errno);
  std::size_t done = 0;
  while (!err && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno, so EIO is reported in its place; retrying could loop
    // forever.
    if (n <= 0) {
      err = errors::PathErrorFromErrno("write", tmpl, n < 0 ? errno : EIO);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // The descriptor is closed in every case, but an error from close does not replace an earlier
  // one.
  if (::close(fd) != 0 && !err) err = errors::PathErrorFromErrno("close", tmpl, errno);
  if (!err && ::rename(tmpl.c_str(), path.c_str()) != 0) {
    err = errors::PathErrorFromErrno("rename", path, errno);
  }
  // After a failure the temporary file is removed, and whatever was at `path` before is still
  // there.
  if (err) ::unlink(tmpl.c_str());
  return err;
}

// Names the file that holds the last visit. Hashing turns an id or path of any length and
// characters into a plain file name. Unlike the runtime id, the key stays the same from one run to
// the next. Visit and Order must use the same key, or marks are written and never found.
std::string VisitKey(const Record& r) {
  return core::digest::Sha256Hex(r.meta.isolation_id.empty() ? Lower(r.executable)
                                                             : r.meta.isolation_id);
}

// The isolation id is added for isolated packages only. PageURL asks for the token, while
// RecoveryCheckURL leaves it out.
std::string PageQuery(const Record& r, bool with_token) {
  std::map<std::string, std::string> q{{"runtime", r.runtime_id}};
  if (r.meta.package_kind == "isolated" && !r.meta.isolation_id.empty()) {
    q["isolation_id"] = r.meta.isolation_id;
  }
  if (with_token && !r.token.empty()) q["token"] = r.token;
  return EncodeQuery(q);
}

}  // namespace

// The recovery-entry task of a registered instance.
struct Instance::Entry {
  // The entry is held by both the instance and its task, so it stays valid for the task even when
  // Close stops waiting. `cancel` asks the task to end; `done` is closed once it has.
  context::CancelFunc cancel;
  core::tasks::State done;
};

void EnableInternalDebug() { g_internal.store(true); }
bool InternalDebugEnabled() { return g_internal.load(); }
// Either switch is enough. The internal one can be turned on at any time, while the one from the
// environment is settled at its first use.
bool Enabled() { return StartupDebugOn() || InternalDebugEnabled(); }

// Modification time in milliseconds: 12 s and 345678901 ns give 12345. A file that cannot be read,
// or a time before 1970, gives 0, which IdentityObject leaves out.
std::int64_t DeploymentTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  std::int64_t ms =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return ms < 0 ? 0 : ms;
}

// The last folder is the effective user id, so users who share a configuration folder keep
// separate records.
Result<std::string> Directory() {
  ASSIGN_OR_RETURN(std::string config, core::version::UserConfigDir());
  return (fs::path(config) / "Lumora" / "debug-consoles" / "v1" / std::to_string(::geteuid()))
      .string();
}

// Made on first use and then fixed for the life of the process. The string is never freed, so code
// still running at exit can read it.
const std::string& RunToken() {
  static const std::string* token = [] {
    Result<std::string> t = RandomHex16();
    // Without a random source no token can be trusted: an impossible one
    // (never matched, see TokenMatches) keeps every guarded route closed.
    return new std::string(t ? *t : std::string());
  }();
  return *token;
}

bool TokenMatches(std::string_view given) {
  const std::string& want = RunToken();
  if (want.empty() || given.size() != want.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Every byte is looked at and the differences are collected, so the time taken does not show
    // where the first mismatch is. An empty run token was refused above, even against an empty
    // `given`.
    diff |= static_cast<unsigned char>(want[i] ^ given[i]);
  }
  return diff == 0;
}

// The token is not compared, since the identity JSON that Validate gets to compare need not carry
// it; IdentityJSON does not write it.
bool Record::SameIdentity(const Record& o) const {
  return meta == o.meta && schema == o.schema && runtime_id == o.runtime_id && pid == o.pid &&
         process_created == o.process_created && session == o.session &&
         executable == o.executable && console_url == o.console_url;
}

std::string IdentityJSON(const Record& r) { return IdentityObject(r).dump(); }

std::string FileJSON(const Record& r) {
  ordered_json j = IdentityObject(r);
  j["token"] = r.token;
  return j.dump();
}

// A missing or null key leaves its field at the default, and unknown keys are ignored, but a key
// of the wrong type makes the whole record invalid.
Result<Record> ParseRecord(std::string_view text) {
  const Error bad = errors::New("invalid Console record");
  ordered_json j = ordered_json::parse(text, nullptr, false);
  // Text that does not parse gives a discarded value, which is not an object either, so this one
  // check covers both cases.
  if (!j.is_object()) return Fail(bad);
  Record r;
  // True means that nothing is wrong, not that the key was found.
  auto str = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  // An integer that does not fit its field is as undecodable as a text
  // (a "schema" of 2^32 + 1 must not read as 1).
  auto integer = [&](const char* key, auto& out) {
    using T = std::remove_reference_t<decltype(out)>;
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    // Large positive numbers need their own branch: read as a signed 64-bit value, 2^64 - 1 would
    // turn into -1 and pass a range check.
    if (it->is_number_unsigned()) {
      if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return false;
      }
    } else if (const auto v = it->get<std::int64_t>();
               v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
      return false;
    }
    out = it->get<T>();
    return true;
  };
  bool ok = str("package_kind", r.meta.package_kind) && str("isolation_id", r.meta.isolation_id) &&
            str("build_id", r.meta.build_id) && str("version", r.meta.version) &&
            str("commit", r.meta.commit) && str("region", r.meta.region) &&
            str("environment", r.meta.environment) && integer("deployed_at", r.meta.deployed_at) &&
            str("runtime_id", r.runtime_id) && integer("pid", r.pid) &&
            str("process_created", r.process_created) && str("session", r.session) &&
            str("executable", r.executable) && str("console_url", r.console_url) &&
            str("token", r.token);
  // Without a "schema" key the record has to read as 0 and not as the field's default, so that
  // Discover, which wants 1, skips it.
  r.schema = 0;
  ok = ok && integer("schema", r.schema);
  if (auto it = j.find("rnd"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail(bad);
    r.meta.rnd = it->get<bool>();
  }
  if (!ok) return Fail(bad);
  return r;
}

namespace {
std::mutex g_recovery_mu;
std::string* g_recovery_address = nullptr;  // guarded by g_recovery_mu; null: the default
}  // namespace

// Returns a copy made under the lock, so the caller is not affected by a later SetRecoveryAddress.
std::string RecoveryAddress() {
  std::lock_guard lock(g_recovery_mu);
  return g_recovery_address ? *g_recovery_address : std::string(kRecoveryAddress);
}

// An empty address brings back the default.
void SetRecoveryAddress(std::string_view address) {
  std::lock_guard lock(g_recovery_mu);
  // Never freed: tasks still serving at exit may read it.
  if (!g_recovery_address) g_recovery_address = new std::string;
  *g_recovery_address = address.empty() ? std::string(kRecoveryAddress) : std::string(address);
}

std::string PageURL(const Record& r) { return r.console_url + "/?" + PageQuery(r, true); }

std::string RecoveryCheckURL(const Record& r) {
  return fmt::format("http://{}/api/console/recovery?{}", RecoveryAddress(), PageQuery(r, false));
}

// exclude_runtime is always in the query, even when empty; the isolation id is there only when one
// is given.
std::string RecoveryURL(std::string_view isolation_id, std::string_view exclude_runtime) {
  std::map<std::string, std::string> q{{"exclude_runtime", std::string(exclude_runtime)}};
  if (!isolation_id.empty()) q["isolation_id"] = std::string(isolation_id);
  return fmt::format("http://{}/?{}", RecoveryAddress(), EncodeQuery(q));
}

Instance::Instance(Record record, std::string path)
    : record_(std::move(record)), path_(std::move(path)) {}

Instance::~Instance() { Close(); }

bool Instance::registered() const {
  std::lock_guard lock(mu_);
  return entry_ != nullptr;
}

bool Instance::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// Returns success without doing anything when debug is off, or when the instance is closed or
// already registered, so a closed instance cannot come back. The lock is held throughout, so Close
// cannot run between writing the file and storing the entry and leave either behind.
Error Instance::Register() {
  if (!Enabled()) return nullptr;
  std::lock_guard lock(mu_);
  if (closed_ || entry_) return nullptr;
  // The file comes first: if it cannot be written, no task has been started and Register may be
  // called again.
  RETURN_IF_ERROR(WriteFileAtomic(path_, FileJSON(record_)));
  auto entry = std::make_shared<Entry>();
  auto [ctx, cancel] = context::WithCancel(Context());
  entry->cancel = cancel;
  entry_ = entry;
  // The task captures the entry and not the instance, which may be gone before the task ends. `ctx
  // = ctx` copies the structured binding into a variable of the lambda's own.
  tasks::Go("console-recovery-entry", [ctx = ctx, entry] {
    ServeDefaultEntry(ctx);
    entry->done.Close();
  });
  return nullptr;
}

// Marks the instance closed, cancels the entry and removes the file under the lock, then waits
// outside it so that registered() and closed() are not held up. A second call finds no entry and
// does no harm, as when the destructor follows an explicit Close.
void Instance::Close() {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    entry = std::move(entry_);
    entry_ = nullptr;
    if (entry) entry->cancel();
    (void)::unlink(path_.c_str());
  }
  // The port is free for the next holder once the entry has let it go; the
  // entry closes its server at once, so this wait is short.
  if (entry) (void)entry->done.Done().WaitFor(std::chrono::seconds(2));
}

// Records the time of the latest visit as a bare number of milliseconds, which Order reads back as
// JSON. Regular packages leave no mark.
Error Instance::Visit() {
  if (!Enabled() || record_.meta.package_kind != "isolated") return nullptr;
  std::lock_guard lock(mu_);
  if (closed_) return nullptr;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const fs::path dir = fs::path(path_).parent_path() / "visits";
  return WriteFileAtomic((dir / (VisitKey(record_) + ".json")).string(), std::to_string(now));
}

// Only prepares the instance; nothing is written until Register. The host has to be a literal IP
// address, so "localhost:17108" is refused.
Result<std::shared_ptr<Instance>> New(std::string_view address, Metadata meta) {
  const Error invalid = errors::New("invalid Console listener address");
  Result<std::pair<std::string, std::string>> hp = core::netx::SplitHostPort(address);
  if (!hp) return Fail(invalid);
  std::string host = hp->first;
  // An IPv6 address buffer is large enough for either family.
  in6_addr buf{};
  const bool v4 = ::inet_pton(AF_INET, host.c_str(), &buf) == 1;
  const bool v6 = !v4 && ::inet_pton(AF_INET6, host.c_str(), &buf) == 1;
  if (!v4 && !v6) return Fail(invalid);
  if (v4 && host == "0.0.0.0") host = "127.0.0.1";
  if (v6 && IN6_IS_ADDR_UNSPECIFIED(&buf)) host = "::1";
  ASSIGN_OR_RETURN(ProcessIdentity self, QueryProcessIdentity(Context(), ::getpid()));
  ASSIGN_OR_RETURN(std::string id, RandomHex16());
  ASSIGN_OR_RETURN(std::string dir, Directory());
  if (RunToken().empty()) return Fail(errors::New("Console token unavailable"));
  Record r;
  r.meta = std::move(meta);
  r.schema = 1;
  r.runtime_id = id;
  r.pid = ::getpid();
  r.process_created = self.created;
  r.session = self.uid;
  r.executable = self.executable;
  r.console_url = host.find(':') != std::string::npos
                      ? fmt::format("http://[{}]:{}", host, hp->second)
                      : fmt::format("http://{}:{}", host, hp->second);
  r.token = RunToken();
  const std::string path = (fs::path(dir) / (id + ".json")).string();
  return std::make_shared<Instance>(std::move(r), path);
}

// Confirms that a record still describes a live console; a null Error means yes. The local checks
// of process, address and listener come first, and the HTTP request is sent only when all of them
// pass.
Error Validate(const Context& ctx, const Record& record) {
  Result<ProcessIdentity> id = QueryProcessIdentity(ctx, static_cast<int>(record.pid));
  // The system reuses process ids, so a matching pid proves little; the creation time, user and
  // executable have to match as well.
  if (!id || id->created != record.process_created || id->uid != record.session ||
      Lower(id->executable) != Lower(record.executable)) {
    return errors::New("Console process identity changed");
  }
  std::string_view addr = record.console_url;
  if (addr.starts_with("http://")) addr.remove_prefix(7);
  Result<std::pair<std::string, std::string>> hp = core::netx::SplitHostPort(addr);
  in6_addr buf{};
  // Only literal IP addresses pass, so a record cannot cause a name lookup.
  if (!hp || (::inet_pton(AF_INET, hp->first.c_str(), &buf) != 1 &&
              ::inet_pton(AF_INET6, hp->first.c_str(), &buf) != 1)) {
    return errors::New("invalid Console address");
  }
  if (!internal::OwnsListener(ctx, static_cast<int>(record.pid), std::string(addr))) {
    return errors::New("Console listener ownership changed");
  }
  FetchRequest req;
  req.url = record.console_url + "/api/console/identity";
  req.headers = {std::string(kRuntimeHeader) + ": " + record.runtime_id};
  req.timeout = std::chrono::seconds(1);
  req.max_body = kMaxRecordBytes;
  ASSIGN_OR_RETURN(FetchResponse resp, Fetch(ctx, req));
  Result<Record> got = ParseRecord(resp.body);
  // The console must describe itself just as the record does. Another runtime answering on the
  // same port fails here.
  if (resp.status != 200 || !got || !got->SameIdentity(record)) {
    return errors::New("Console runtime identity changed");
  }
  return nullptr;
}

Result<std::vector<Record>> Discover(const Context& ctx) {
  ASSIGN_OR_RETURN(std::string dir, Directory());
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // No folder means that no console has registered yet: an empty list, not an error.
    if (ec == std::errc::no_such_file_or_directory) return std::vector<Record>{};
    return Fail(errors::PathErrorFromErrno("open", dir, ec.value()));
  }
  const std::string uid = std::to_string(::geteuid());
  std::vector<Record> candidates;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (ctx.Done()) return Fail(ctx.Err());
    const std::string name = it->path().filename().string();
    if (name.size() < 5 || !name.ends_with(".json")) continue;
    struct stat st {};
    // lstat does not follow links, so a symbolic link is skipped along with folders and oversized
    // files.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size > static_cast<off_t>(kMaxRecordBytes)) {
      continue;
    }
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) continue;
    // Room for one byte more than the limit: a file that has grown since the lstat fills it and is
    // then skipped.
    std::string text(kMaxRecordBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxRecordBytes) continue;
    Result<Record> r = ParseRecord(text);
    // Register names the file after the runtime id, so a copied or renamed file does not count.
    // Records of another user or schema are skipped as well.
    if (!r || r->schema != 1 || r->session != uid || name != r->runtime_id + ".json") continue;
    candidates.push_back(std::move(*r));
  }
  std::vector<Record> live;
  for (Record& r : candidates) {
    if (ctx.Done()) return Fail(ctx.Err());
    // Validate returns an Error, so "not" keeps the records that passed. A stale file is left out
    // of the result but stays on disk.
    if (!Validate(ctx, r)) live.push_back(std::move(r));
  }
  // The order of directory entries is arbitrary; sorting by id makes the result repeatable.
  std::sort(live.begin(), live.end(),
            [](const Record& a, const Record& b) { return a.runtime_id < b.runtime_id; });
  return live;
}

// Ranks consoles for a visitor: first the isolated package with the visitor's own isolation id
// (0), then regular packages (1), then other isolated ones (2). For isolation id "a" that gives
// isolated "a", regular, isolated "b". Records of any other kind are dropped, as is the excluded
// runtime.
std::vector<Record> Order(std::vector<Record> records, std::string_view isolation_id,
                          std::string_view exclude_runtime) {
  struct Candidate {
    Record record;
    int priority;
    std::int64_t activity;
  };
  // If the folder cannot be determined, the ranking goes on with deployment times alone.
  Result<std::string> dir = Directory();
  std::vector<Candidate> cs;
  for (Record& r : records) {
    if (!exclude_runtime.empty() && r.runtime_id == exclude_runtime) continue;
    int priority;
    if (r.meta.package_kind == "regular") {
      priority = 1;
    } else if (r.meta.package_kind == "isolated") {
      priority = (!isolation_id.empty() && r.meta.isolation_id == isolation_id) ? 0 : 2;
    } else {
      continue;
    }
    // Activity is the later of deployment and last visit, so a fresh deployment counts as recent
    // before anyone has opened it.
    std::int64_t activity = r.meta.deployed_at;
    if (r.meta.package_kind == "isolated" && dir) {
      std::ifstream in(fs::path(*dir) / "visits" / (VisitKey(r) + ".json"));
      std::stringstream ss;
      ss << in.rdbuf();
      // A missing visit file gives empty text, which parses to a discarded value and fails the
      // number test below.
      nlohmann::json v = nlohmann::json::parse(ss.str(), nullptr, false);
      // A mark beyond the 64-bit range cannot be a time: it is not read.
      if (v.is_number()) {
        const auto mark = v.get<double>();
        // Converting a double of 2^63 or more to a 64-bit integer is undefined, so the bound has
        // to be checked before the cast.
        if (mark > static_cast<double>(activity) && mark < 0x1p63) {
          activity = static_cast<std::int64_t>(mark);
        }
      }
    }
    cs.push_back({std::move(r), priority, activity});
  }
  // Within one priority the most recent activity comes first, 200 before 100. The runtime id
  // breaks ties, so equal records do not change places between calls.
  std::sort(cs.begin(), cs.end(), [](const Candidate& a, const Candidate& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    if (a.activity != b.activity) return a.activity > b.activity;
    return a.record.runtime_id < b.record.runtime_id;
  });
  std::vector<Record> out;
  for (Candidate& c : cs) out.push_back(std::move(c.record));
  return out;
}

namespace testing {
void ResetSwitches(bool startup_debug) {
  // Stores 0 or 1 and not -1, so the environment is not consulted after this call.
  StartupDebug().store(startup_debug ? 1 : 0);
  g_internal.store(false);
}
}  // namespace testing

}  // namespace lumora::console::debugconsole
