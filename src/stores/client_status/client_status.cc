/*
 * Answers from two cached records, installed and run status, each with its own lock and expiry. A
 * status refresh asks for the installed answer first and runs the detector only for an installed
 * client. It holds status_mu_ while it takes installed_mu_, so code that took the two locks the
 * other way round could deadlock.
 */
#include "stores/client_status/client_status.h"

#include <utility>

#include "platform/appinstalled/appinstalled.h"

namespace lumora::stores::client_status {

ClientStatusCache::ClientStatusCache(Options options) : opts_(std::move(options)) {}

Result<bool> ClientStatusCache::Installed() {
  std::lock_guard lock(installed_mu_);
  const TimePoint now = Now();
  if (now < installed_expires_) {
    if (installed_err_) return Fail(installed_err_);
    return installed_;
  }
  auto installed = opts_.installed();
  if (installed) {
    installed_ = *installed;
    installed_err_ = nullptr;
  } else {
    installed_ = false;
    installed_err_ = installed.error();
  }
  // The TTL counts from before the check: one that took 3 s leaves 7 s of a 10 s TTL.
  installed_expires_ = now + opts_.installed_ttl;
  if (installed_err_) return Fail(installed_err_);
  return installed_;
}

Result<ClientStatus> ClientStatusCache::Get() {
  std::lock_guard lock(status_mu_);
  if (Now() < status_expires_) {
    if (status_err_) return Fail(status_err_);
    return ClientStatus{status_, port_};
  }
  std::string status;
  int port = 0;
  Error err;
  auto installed = Installed();
  if (!installed) {
    status = kClientUnknown;
    err = installed.error();
  } else if (!*installed) {
    status = kClientNotInstalled;
  } else {
    Detected d = opts_.detect();
    status = std::move(d.status);
    port = d.port;
    err = std::move(d.err);
  }
  status_ = status;
  port_ = port;
  status_err_ = err;
  // The clock is read again because a detector may outlast the TTL: counted from the start, 1 s
  // would be over after a 2 s detection, and waiting callers would each detect anew.
  status_expires_ = Now() + opts_.status_ttl;
  if (err) return Fail(err);
  return ClientStatus{std::move(status), port};
}

void ClientStatusCache::Put(std::string_view status, int port, Error err) {
  std::lock_guard lock(status_mu_);
  status_ = std::string(status);
  port_ = port;
  status_err_ = std::move(err);
  status_expires_ = Now() + opts_.status_ttl;
}

void ClientStatusCache::Invalidate() {
  std::lock_guard lock(status_mu_);
  // Only the run status expires; the next Get may still use a kept installed answer.
  status_expires_ = TimePoint{};
}

void ClientStatusCache::InvalidateInstalled() {
  std::lock_guard lock(installed_mu_);
  installed_expires_ = TimePoint{};
}

ClientStatusCache* NewApplicationCache(std::string_view name, std::function<Detected()> detect) {
  return new ClientStatusCache({
      .installed_ttl = std::chrono::seconds(10),
      .status_ttl = std::chrono::seconds(1),
      .installed = [name = std::string(name)]() -> Result<bool> {
        return platform::appinstalled::ApplicationInstalled(name);
      },
      .detect = std::move(detect),
  });
}

}  // namespace lumora::stores::client_status
