// The DevTools-client pieces that the store clients (`stores/steam/steam`,
// `stores/epic`) share: the check that a port answers as the client, the
// page-target list, the DevTools port in a process's arguments, the choice of
// a free port, the start of the client with one, and the progress probe's
// facts, cache and observation.
//
// Each store keeps its own texts: the `Endpoint` a store passes carries the
// words its errors use, so one piece of code serves both with the texts each
// had. Every network call goes to 127.0.0.1 only (`platform/devtoolsnet`) and
// is bounded by a 2 s time limit and the caller's context.
//
// Any thread. A port's progress cache runs its probe under its own lock, so
// callers of one port wait for the running probe instead of starting another.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "platform/procx/procx.h"
#include "stores/cdptracking/cdptracking.h"

namespace lumora::stores::cdpclient {

using TimePoint = std::chrono::steady_clock::time_point;

// One entry of the endpoint's "/json/list".
struct Target {
  std::string ID, Title, Type, URL, WebSocketDebugger;
};

// How a store's endpoint is named in its errors, and what proves it.
struct Endpoint {
  std::string_view http_name;       // "<http_name> returned HTTP <status>"
  std::size_t max_body = 0;         // the largest answer read
  std::string_view decode_version;  // prefix of a version document that does not decode
  std::string_view not_object;      // its cause when the document is no object
  std::string_view browser_mark;    // lower-case part of "User-Agent" that proves the client
  std::string_view mismatch;        // the error when another program answers
};

// The body of GET `path`; a status other than 200 fails.
Result<std::string> GetBody(const Context& ctx, int port, std::string_view path,
                            const Endpoint& endpoint);
// Null when "/json/version" answers with the endpoint's browser mark.
Error Verify(const Context& ctx, int port, const Endpoint& endpoint);
// The targets of a "/json/list" body; a JSON fault is its own text, a
// document that is no array fails with `not_array`.
Result<std::vector<Target>> DecodeTargets(std::string_view body, std::string_view not_array);

// The argument list of a process: its own list, else its command line split
// at white space.
std::vector<std::string> ProcessArgs(const platform::procx::Info& info);
// An argument without its leading dashes and spaces, split at the first "=".
std::pair<std::string, std::optional<std::string>> SplitArg(std::string_view arg);
// A decimal port 1..65535 (spaces around it allowed).
std::optional<int> ParsePort(std::string_view text);
// The first valid port given by one of `keys` (lower case, compared without
// case): "--key=N", "-key=N" or "--key N".
std::optional<int> PortFromArgs(const std::vector<std::string>& args,
                                std::initializer_list<std::string_view> keys);
// A free loopback port 1024..65535 for the client's DevTools; errors read
// "choose <store> CDP port: ..." or "release <store> CDP port: ...".
Result<int> ChoosePort(std::string_view store);

// The start of a client with a DevTools port.
struct Launch {
  std::string exe;
  std::vector<std::string> args;
  std::string dir;                             // its working directory
  std::string_view start_error;                // prefix of a failed start
  std::chrono::nanoseconds wait{};             // how long the port may take to answer
  std::function<Error(const Context&)> prove;  // waits until the port answers as the client
};
// What a start gave: the start's own error (nothing was started), else the
// error of the proof.
struct StartOutcome {
  Error start;
  Error prove;
};
// Starts the program detached in a session of its own, records the stages
// "start_process" success and "verify_endpoint" start, and waits up to
// `wait` (and the context) for `prove`.
StartOutcome StartAndProve(const Context& ctx, const cdptracking::Operation& op,
                           const Launch& launch);

// The classification of a failed DevTools operation and its result word.
struct Classified {
  cdptracking::ErrorInfo info;
  std::string result;
};
Classified Classify(std::string stage, std::string code, std::string result, bool retryable,
                    bool timeout);

// ---- Progress probe ------------------------------------------------------

// What a progress probe learned of its script and, on failure, where it failed.
struct ProbeFacts {
  std::string script_source;
  std::string script_sha256;
  bool fallback_used = false;
  Error fallback_error;
  cdptracking::ErrorInfo info;
};

// The classification of a progress probe's failure at `stage` with `code`;
// the error's text moves it: `mismatch` (lower case) to "verify_endpoint",
// "returned undefined" and "page evaluation failed" to "execute_script", and
// with `websocket_texts` "websocket" or "handshake" to "connect_websocket".
cdptracking::ErrorInfo ProgressErrorInfo(const Error& err, std::string_view stage,
                                         std::string_view code, std::string_view mismatch,
                                         bool websocket_texts);

// The observation of one probe with its script's facts; the caller sets the
// state, counts and, on failure, the error.
cdptracking::ProgressObservation Observation(std::string_view purpose, std::string_view target_type,
                                             const ProbeFacts& facts,
                                             std::chrono::nanoseconds took);
// The info of a snapshot the page script does not support.
cdptracking::ErrorInfo UnsupportedInfo();

// Where a store's probe observations go: its progress reporter, then a test's
// observer (called with no lock of this object held).
class ProgressSink {
 public:
  using Observer = std::function<void(const cdptracking::ProgressObservation&)>;
  explicit ProgressSink(std::string_view platform);
  void Observe(const cdptracking::ProgressObservation& obs) const;
  void SetObserverForTesting(Observer fn);
  // Tests: a fresh reporter, as at the start of the process, so that a test's
  // first failure is reported whatever earlier tests reported. No probe may
  // run meanwhile.
  void ResetReporterForTesting();

 private:
  std::string platform_;
  cdptracking::ProgressReporter reporter_;
  mutable std::mutex mu_;
  Observer observer_;  // guarded by mu_
};

// The last probe's answer for one port, kept until it expires. The probe runs
// under `mu`, so callers of one port wait for the running probe instead of
// starting another.
template <typename T>
struct PortCache {
  std::mutex mu;
  int port = 0;         // guarded by mu
  TimePoint expires{};  // guarded by mu
  T value{};            // guarded by mu

  bool FreshLocked(int p, TimePoint now) const { return p == port && now < expires; }
  void KeepLocked(int p, TimePoint until, T v) {
    port = p;
    expires = until;
    value = std::move(v);
  }
  void ResetLocked() { KeepLocked(0, TimePoint{}, T{}); }
};

}  // namespace lumora::stores::cdpclient
