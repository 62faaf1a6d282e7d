// The installed check and run status of a store's desktop client, each kept
// for a short time: the installed answer for the installed TTL, the run status
// for the status TTL. Times come from std::chrono::steady_clock. The status
// record and its values are status.h's.
//
// Threads: any thread. A refresh runs under its cache's lock, so concurrent
// callers wait for the one refresh and share its answer; the installed check
// and the detector a store gives must therefore be bounded (the DevTools
// checks of cdpclient are, by 2 s).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "stores/client_status/status.h"

namespace lumora::stores::client_status {

using namespace values;

// A run status with its DevTools port (0: none) and the error of its check.
struct Detected {
  std::string status;
  int port = 0;
  Error err;
};

class ClientStatusCache {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Options {
    std::chrono::steady_clock::duration installed_ttl = std::chrono::seconds(10);
    std::chrono::steady_clock::duration status_ttl = std::chrono::seconds(1);
    std::function<Result<bool>()> installed;  // whether the client is installed
    std::function<Detected()> detect;         // the run status of an installed client
  };

  explicit ClientStatusCache(Options options);
  ClientStatusCache(const ClientStatusCache&) = delete;
  ClientStatusCache& operator=(const ClientStatusCache&) = delete;

  // The installed answer, checked again once the installed TTL has passed.
  Result<bool> Installed();

  // The run status, found again once the status TTL has passed: "unknown"
  // with the error when the installed check fails, "not_installed", else the
  // detector's answer. A failed answer is kept like a good one.
  Result<ClientStatus> Get();

  // Keeps the given answer for the status TTL.
  void Put(std::string_view status, int port, Error err);

  // The next Get finds the status again.
  void Invalidate();

  // The next Installed checks again.
  void InvalidateInstalled();

 private:
  static TimePoint Now() { return std::chrono::steady_clock::now(); }

  const Options opts_;

  std::mutex installed_mu_;
  TimePoint installed_expires_{};  // guarded by installed_mu_
  bool installed_ = false;         // guarded by installed_mu_
  Error installed_err_;            // guarded by installed_mu_

  std::mutex status_mu_;
  TimePoint status_expires_{};  // guarded by status_mu_
  std::string status_;          // guarded by status_mu_
  int port_ = 0;                // guarded by status_mu_
  Error status_err_;            // guarded by status_mu_
};

// The cache of a client that is the desktop application `name` (installed
// as platform/appinstalled finds it), with the run status from `detect`,
// kept 10 s and 1 s. Never destroyed.
ClientStatusCache* NewApplicationCache(std::string_view name, std::function<Detected()> detect);

}  // namespace lumora::stores::client_status
