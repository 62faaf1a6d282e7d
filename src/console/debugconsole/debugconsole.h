// The registry of running debug consoles and the recovery entry.
//
// Several client processes of one user may run a debug console at once, each
// on a loopback port of its own. Each announces itself with a record file in
// the per-user registry directory (`Directory`: <user config dir>/Lumora/
// debug-consoles/v1/<uid>, mode 0700; files "<runtime id>.json", mode 0600,
// written through a temporary file and a rename). `Discover` lists the records
// whose console is really alive (`Validate`: same process start time, user,
// executable; that process listens on the recorded address; its identity
// route answers the same record) and `Order` ranks them.
//
// An `Instance` is made by `New` (nothing written), entered by `Register`
// (writes the file and starts its recovery-entry task, which tries every
// second to hold RecoveryAddress(), 127.0.0.1:17107 by default, see recovery.cc) and ended for good
// by `Close` (cancels the task, removes the file). Register does nothing while the console is not
// `Enabled` (LUMORA_MAIN_DEBUG non-empty at start, or the internal-debug switch, which is never
// switched off again).
//
// Access token: every process has one random token (`RunToken`, 32 hex
// characters from the system's random source). Every console route except its
// identity route requires it; it is kept in the record file (key "token", after
// the record's own keys, never served by the identity route) so that the
// recovery entry and the instance list can lead a browser of this user to a
// console's page address (`PageURL`, which carries it as the query key
// "token"). The recovery entry puts the token into the address only for a
// connection whose other end belongs to this OS user and, on
// "/api/console/recovery", with no Origin or the Origin of a live console;
// everyone else gets the address without it. Its requests share one
// discovery run and reuse its result for about a second.
//
// Operations return errors and log nothing. Instances are shared
// (shared_ptr); Register, Close and Visit of one instance are serialised by
// its mutex. Discover, Validate and Order keep no state. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "ui_api/http_server/http_server.h"

namespace lumora::console::debugconsole {

// The recovery entry's default address.
inline constexpr std::string_view kRecoveryAddress = "127.0.0.1:17107";
// The recovery entry's address in use ("host:port"): kRecoveryAddress until
// the application sets another (a loopback address with its port, checked by
// the caller). Every address this registry builds, the entry's listener and
// the consoles' pages follow it; a listener already serving keeps its port
// until its next attempt.
std::string RecoveryAddress();
void SetRecoveryAddress(std::string_view address);
// The headers of the console's requests.
inline constexpr std::string_view kRuntimeHeader = "X-Lumora-Console-Runtime";
inline constexpr std::string_view kTokenHeader = "X-Lumora-Console-Token";

// Switches the internal-debug flag on (never off).
void EnableInternalDebug();
bool InternalDebugEnabled();
// LUMORA_MAIN_DEBUG was non-empty at start, or the internal-debug flag is on.
bool Enabled();

// The file's modification time in Unix milliseconds; 0 when it cannot be
// examined or lies before 1970.
std::int64_t DeploymentTime(const std::string& path);

// The registry directory of this process's user.
Result<std::string> Directory();

// The access token of this process's consoles.
const std::string& RunToken();
// `given` equals RunToken (compared in constant time).
bool TokenMatches(std::string_view given);

struct Metadata {
  std::string package_kind;  // "regular" (or "isolated", which this system never writes)
  std::string isolation_id;
  std::string build_id;
  std::string version;
  std::string commit;
  std::string region;
  std::string environment;  // the platform API base address
  bool rnd = false;         // staging server
  std::int64_t deployed_at = 0;

  friend bool operator==(const Metadata&, const Metadata&) = default;
};

// One console as written to its file and served by its identity route.
struct Record {
  Metadata meta;
  int schema = 1;
  std::string runtime_id;
  std::int64_t pid = 0;
  std::string process_created;
  std::string session;  // the numeric user id
  std::string executable;
  std::string console_url;
  // Kept only in the record file; not part of the identity or of equality.
  std::string token;

  // Equal in every field of the identity (the token left out).
  bool SameIdentity(const Record& other) const;
};

// The compact JSON object of the identity (Metadata keys first; empty
// isolation and build ids and a zero deployment time left out).
std::string IdentityJSON(const Record& r);
// IdentityJSON with "token" added, as the record file holds it.
std::string FileJSON(const Record& r);
// Decodes a record (identity or file form); fails on anything else.
Result<Record> ParseRecord(std::string_view json);

// console_url + "/?" + the query: "isolation_id" (isolated records only),
// "runtime", "token" (when the record has one), form-encoded in key order.
std::string PageURL(const Record& r);
// "http://<RecoveryAddress()>/api/console/recovery?" + the query of PageURL
// without the token.
std::string RecoveryCheckURL(const Record& r);
// "http://<RecoveryAddress()>/?exclude_runtime=<id>" (always present) and
// "isolation_id" when non-empty, in key order.
std::string RecoveryURL(std::string_view isolation_id, std::string_view exclude_runtime);

class Instance {
 public:
  Instance(Record record, std::string path);
  ~Instance();

  // See the file comment. Returns the write error and stays unregistered.
  Error Register();
  // Marks closed, stops the recovery-entry task, removes the file (errors
  // ignored). A closed instance never registers again.
  void Close();
  // Records a page visit (isolated instances only; nothing for regular ones).
  Error Visit();

  const Record& record() const { return record_; }
  const std::string& runtime_id() const { return record_.runtime_id; }
  const std::string& console_url() const { return record_.console_url; }
  const Metadata& metadata() const { return record_.meta; }
  const std::string& record_path() const { return path_; }
  bool registered() const;
  bool closed() const;

 private:
  struct Entry;
  const Record record_;
  const std::string path_;
  mutable std::mutex mu_;
  bool closed_ = false;           // guarded by mu_
  std::shared_ptr<Entry> entry_;  // guarded by mu_; set while registered
};

// A new, unregistered instance for a console listening on `address`
// ("127.0.0.1:17108", "[::1]:80"); "invalid Console listener address" when its
// host is not an IP literal. An unspecified host becomes 127.0.0.1 (IPv4) or
// ::1 (IPv6).
Result<std::shared_ptr<Instance>> New(std::string_view address, Metadata meta);

// The live records of this user, sorted by runtime id.
Result<std::vector<Record>> Discover(const Context& ctx);
// Success when the record describes a live console.
Error Validate(const Context& ctx, const Record& record);
// The records that can be offered, best first.
std::vector<Record> Order(std::vector<Record> records, std::string_view isolation_id,
                          std::string_view exclude_runtime);

// The recovery entry's request handler.
ui_api::http_server::Response DefaultHandler(const ui_api::http_server::Request& req);

// The recovery entry's serving loop; returns when `ctx` ends. Register starts
// it on a background task.
void ServeDefaultEntry(const Context& ctx);

// The identity of a process as the registry records it.
struct ProcessIdentity {
  std::string created;  // start time as `ps -o lstart=` prints it
  std::string uid;      // as `ps -o uid=` prints it
  std::string executable;
};
Result<ProcessIdentity> QueryProcessIdentity(const Context& ctx, int pid);

namespace testing {
// Replaces what LUMORA_MAIN_DEBUG said at start; clears the internal-debug
// flag. For tests only.
void ResetSwitches(bool startup_debug);
}  // namespace testing

}  // namespace lumora::console::debugconsole
