// A stand-in Steam client for the tests of the Steam game manager and its
// routes: games and client state set by the test, every opened link, folder
// and stop recorded. Checks ids and the client's presence as the real driver
// does. Thread-safe.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "stores/steam_gamemgr/steam_gamemgr.h"

namespace lumora::stores::steam_gamemgr::testing {

// Answers game lookups from one list set by the test and turns launches into recorded strings
// instead of starting anything. Play goes through OpenAppURL to OpenScheme, so links land in one
// list in call order. The installed flag decides whether lookups and links succeed, while the
// client status is kept apart and can be made to fail by itself. One mutex guards everything but
// the call counter; Games, Find and OpenScheme lock it themselves, so a caller must not hold it
// when calling them.
class FakeDriver final : public Driver {
 public:
  void SetGames(std::vector<steam::Game> games) {
    std::lock_guard l(mu_);
    games_ = std::move(games);
  }
  // Changes the status text but does not clear a failure stored by SetStatus, which
  // GetClientStatus goes on returning.
  void SetInstalled(bool installed) {
    std::lock_guard l(mu_);
    installed_ = installed;
    status_.Status = installed ? "running" : "not_installed";
  }
  // Leaves installed_ alone: a "not_installed" status set here does not make Find or OpenScheme
  // fail.
  void SetStatus(Result<steam::ClientStatus> status) {
    std::lock_guard l(mu_);
    status_result_ = std::move(status);
    if (status_result_) status_ = *status_result_;
  }
  std::vector<std::string> Opened() const {
    std::lock_guard l(mu_);
    return opened_;
  }
  std::vector<std::string> Folders() const {
    std::lock_guard l(mu_);
    return folders_;
  }
  std::vector<std::string> Stopped() const {
    std::lock_guard l(mu_);
    return stopped_;
  }
  int ListLocalCalls() const { return list_local_calls_; }

  Result<std::vector<steam::Game>> ListLocal() override {
    // Counted before the presence check, so calls made while the client is absent count too;
    // ListRuntime and List are not counted.
    ++list_local_calls_;
    return Games();
  }
  Result<std::vector<steam::Game>> ListRuntime() override { return Games(); }
  Result<std::vector<steam::Game>> List() override { return Games(); }
  Result<steam::Game> Get(std::string_view id) override { return Find(id); }
  Result<steam::Game> GetLocal(std::string_view id) override { return Find(id); }
  Error Play(std::string_view id) override { return OpenAppURL(id, "rungameid", false); }
  Error Stop(const Context&, std::string_view id) override {
    // Find must finish before the lock below, because std::mutex is not recursive and locking
    // first would deadlock.
    ASSIGN_OR_RETURN(steam::Game g, Find(id));
    std::lock_guard l(mu_);
    // A game with no folder, such as Installed("440"), records nothing, yet the stop still
    // succeeds.
    if (!g.InstallDir.empty() && g.Status != steam::kStatusNotInstalled)
      stopped_.push_back(g.InstallDir);
    return nullptr;
  }
  Error OpenAppURL(std::string_view id, std::string_view action, bool) override {
    // Checked before the client's presence, so a malformed id gives this error even with the
    // client absent.
    if (!Decimal(id)) return errors::New("invalid steam app ID");
    return OpenScheme("steam://" + std::string(action) + "/" + std::string(id));
  }
  Error OpenScheme(std::string_view url) override {
    std::lock_guard l(mu_);
    if (!installed_) return steam::ErrClientNotInstalled;
    opened_.emplace_back(url);
    return nullptr;
  }
  Result<steam::ClientStatus> GetClientStatus() override {
    std::lock_guard l(mu_);
    // Only the error comes from status_result_; a success answers status_, the copy that
    // SetInstalled updates.
    if (!status_result_) return status_result_;
    return status_;
  }
  Result<steam::CurrentUser> GetCurrentUser() override {
    std::lock_guard l(mu_);
    if (!installed_) return Fail(steam::ErrClientNotInstalled);
    return steam::CurrentUser{"76561198000000001", "alice", "Alice"};
  }
  Error OpenFolder(std::string_view dir) override {
    std::lock_guard l(mu_);
    folders_.emplace_back(dir);
    return nullptr;
  }

 private:
  static bool Decimal(std::string_view id) {
    // Without this test the loop would accept an empty id.
    if (id.empty()) return false;
    for (char c : id) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  }
  Result<std::vector<steam::Game>> Games() const {
    std::lock_guard l(mu_);
    if (!installed_) return std::vector<steam::Game>{};
    return games_;
  }
  Result<steam::Game> Find(std::string_view id) const {
    if (!Decimal(id)) return Fail(errors::New("invalid steam app ID"));
    std::lock_guard l(mu_);
    if (!installed_) return Fail(steam::ErrClientNotInstalled);
    for (const steam::Game& g : games_) {
      if (g.AppID == id) return g;
    }
    // An unknown but well-formed id is a success with the not-installed status, not an error.
    steam::Game none;
    none.AppID = std::string(id);
    none.Status = std::string(steam::kStatusNotInstalled);
    return none;
  }

  mutable std::mutex mu_;
  std::vector<steam::Game> games_;
  bool installed_ = true;
  steam::ClientStatus status_{"running", 0};
  Result<steam::ClientStatus> status_result_ = steam::ClientStatus{"running", 0};
  std::vector<std::string> opened_, folders_, stopped_;
  // Atomic because it is raised and read without mu_.
  std::atomic<int> list_local_calls_{0};
};

inline steam::Game Installed(std::string id, std::string dir = "") {
  steam::Game g;
  g.AppID = std::move(id);
  g.Status = std::string(steam::kStatusInstalled);
  g.InstallDir = std::move(dir);
  return g;
}

}  // namespace lumora::stores::steam_gamemgr::testing
