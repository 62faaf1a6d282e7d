// A stand-in Epic Games Launcher for the tests of the Epic game manager and
// its routes: games, status and install route set by the test, every call
// recorded. Checks references as the real driver does. Thread-safe.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "stores/epic_gamemgr/epic_gamemgr.h"

namespace lumora::stores::epic_gamemgr::testing {

// Plays the launcher from a small state kept under one mutex: the setters change it and the driver
// calls answer from it. Play, install and stop go through `Record`, which checks the reference,
// then the status, and only then notes the call. With status "not_installed" the listings turn
// empty, while operations that pass their own checks fail with `ErrClientNotInstalled`.
class FakeDriver final : public Driver {
 public:
  void SetGames(std::vector<epic::Game> games) {
    std::lock_guard l(mu_);
    games_ = std::move(games);
  }
  void SetStatus(std::string status) {
    std::lock_guard l(mu_);
    status_ = std::move(status);
  }
  // The route of the next installs.
  void SetRoute(std::string route) {
    std::lock_guard l(mu_);
    route_ = std::move(route);
  }
  // Get answers ErrClientNotInstalled whatever the status says.
  void SetGetMissing(bool missing) {
    std::lock_guard l(mu_);
    get_missing_ = missing;
  }
  // Holds accepted play, install, stop, folder and downloads calls in order; refused calls and
  // plain reads leave no entry.
  std::vector<std::string> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }

  Result<std::vector<epic::Game>> ListLocal() override { return Games(); }
  Result<std::vector<epic::Game>> List() override { return Games(); }
  Result<epic::Game> Get(std::string_view ns) override {
    if (ns.empty()) return Fail(errors::New("empty Epic namespace"));
    std::lock_guard l(mu_);
    if (get_missing_ || status_ == "not_installed") return Fail(epic::ErrClientNotInstalled);
    for (const epic::Game& g : games_) {
      // Compared exactly: with a game "fn" listed, "FN" misses it and gets the game without apps
      // below.
      if (g.Namespace == ns) return g;
    }
    return epic::Game{std::string(ns), {}};
  }
  Error Play(const epic::AppRef& ref) override { return Record("play", ref); }
  InstallResult Install(const Context&, const epic::AppRef& ref, const InstallOptions& o) override {
    // `Record` locks `mu_` itself, so it must return before the lock below is taken; std::mutex is
    // not recursive.
    if (Error err = Record(o.restart_epic ? "install+restart" : "install", ref); err) {
      return {"unknown", err};
    }
    std::lock_guard l(mu_);
    return {route_, nullptr};
  }
  Error Stop(const Context&, const epic::AppRef& ref) override { return Record("stop", ref); }
  Error OpenFolderForNamespace(std::string_view ns) override {
    std::lock_guard l(mu_);
    if (status_ == "not_installed") return epic::ErrClientNotInstalled;
    calls_.push_back("folder " + std::string(ns));
    return nullptr;
  }
  Result<epic::ClientStatus> GetClientStatus() override {
    std::lock_guard l(mu_);
    return epic::ClientStatus{status_, 0};
  }
  Result<std::string> GetCurrentUser() override { return Fail(epic::ErrCurrentUserUnavailable); }
  Error OpenDownloads() override {
    std::lock_guard l(mu_);
    if (status_ == "not_installed") return epic::ErrClientNotInstalled;
    calls_.push_back("downloads");
    return nullptr;
  }

 private:
  Result<std::vector<epic::Game>> Games() const {
    std::lock_guard l(mu_);
    // A missing launcher is an empty list, not an error: a refresh then removes the bindings,
    // whereas a failed listing would change nothing.
    if (status_ == "not_installed") return std::vector<epic::Game>{};
    return games_;
  }
  Error Record(std::string what, const epic::AppRef& ref) {
    // Comes before the status check, so a bad reference gets its own error even with no launcher.
    RETURN_IF_ERROR(epic::ValidateAppRef(ref));
    std::lock_guard l(mu_);
    if (status_ == "not_installed") return epic::ErrClientNotInstalled;
    calls_.push_back(what + " " + ref.Namespace + ":" + ref.CatalogItemID + ":" + ref.ArtifactID);
    return nullptr;
  }

  mutable std::mutex mu_;
  std::vector<epic::Game> games_;
  std::string status_ = "running";
  // By default an install speeds up a running refresh monitor; a test of the normal period sets
  // another route, such as "wake_only".
  std::string route_ = "cdp";
  bool get_missing_ = false;
  std::vector<std::string> calls_;
};

// One game with one app: "fn" gives the reference fn, cat-fn, art-fn. The namespace is kept as
// given, blanks and case included, so tests can feed in unnormalised ones.
inline epic::Game GameOf(std::string ns, std::string status = "installed") {
  epic::Game g;
  g.Namespace = ns;
  epic::App a;
  a.Ref = {ns, "cat-" + ns, "art-" + ns};
  a.Status = std::move(status);
  g.Apps.push_back(a);
  return g;
}

}  // namespace lumora::stores::epic_gamemgr::testing
