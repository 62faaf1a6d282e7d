// The Orvex player's reactions to its instance's events, and the pushes of
// the remote game profile and key mapping into the instance.
#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>

#include "android/emulator/orvex_player.h"
#include "android/emulator/player_work.h"
#include "core/tasks/tasks.h"

namespace lumora::android::emulator {
namespace {

namespace emu = ::lumora::emulator;
namespace selection_repo = records::orvex_keymapping_selection_repo;
using namespace std::chrono_literals;

// Applies to each guest query on its own: OnAppStopped makes two in a row and may so take up to 6
// s.
constexpr auto kProcessCheckLimit = 3s;
// Covers only the sending of a bundle, not its download.
constexpr auto kProfilePushLimit = 2s;
// Covers an early profile fetch from its setup on, the wait for the process start included, and a
// key mapping push as a whole.
constexpr auto kRemoteConfigLimit = 20s;

// Packages whose coming to the foreground does not mean that the player left
// the game.
constexpr std::array<std::string_view, 4> kTransientForegroundPackages = {
    "com.lumora", "com.android.permissioncontroller", "com.google.android.permissioncontroller",
    "com.google.android.packageinstaller"};

// Compares whole names. An empty name, meaning that no other app has been recorded, is not
// transient.
bool Transient(std::string_view package) {
  for (std::string_view p : kTransientForegroundPackages) {
    if (p == package) return true;
  }
  return false;
}

// A percentage as hundredths of a percent.
std::uint64_t ScaleProgress(int progress) {
  // Takes two scales. Values from 1 to 100 are percentages, so 42 gives 4200; larger ones are
  // taken as hundredths already, so 4200 stays 4200 and 12000 is cut to 10000. Zero and negative
  // values give 0. Since 100 counts as a percentage, it means complete, not one percent.
  if (progress <= 0) return 0;
  if (progress <= 100) return static_cast<std::uint64_t>(progress) * 100;
  if (progress >= 10000) return 10000;
  return static_cast<std::uint64_t>(progress);
}

}  // namespace

// The instance's event handler: forwards to the player while it lives.
class OrvexPlayer::Events final : public emu::EventHandler {
 public:
  // Holds the player weakly because the player holds the instance and the instance holds this
  // handler; a strong pointer would close the ring and none of them would be freed.
  explicit Events(std::weak_ptr<OrvexPlayer> player) : player_(std::move(player)) {}
  void OnAppCrashed(const std::string& p) override {
    // The locked pointer keeps the player alive until the handler returns. Once the player is
    // gone, events are dropped without a word. The other forwards work the same way.
    if (auto pl = player_.lock()) pl->OnAppCrashed(p);
  }
  // The package name is not passed on, so the player takes the end of any install as the end of
  // its own.
  void OnAppInstallFinished(const std::string&, const Error& err) override {
    if (auto pl = player_.lock()) pl->OnAppInstallFinished(err);
  }
  void OnAppInstallProgress(const std::string& p, int progress) override {
    if (auto pl = player_.lock()) pl->OnAppInstallProgress(p, progress);
  }
  void OnAppLaunchError(const std::string& p, const Error& err) override {
    if (auto pl = player_.lock()) pl->OnAppLaunchError(p, err);
  }
  void OnAppLaunched(const std::string& p) override {
    if (auto pl = player_.lock()) pl->OnAppLaunched(p);
  }
  void OnAppStopped(const std::string& p) override {
    if (auto pl = player_.lock()) pl->OnAppStopped(p);
  }
  void OnConnectorEvent(const std::string& action, const std::string& data) override {
    if (auto pl = player_.lock()) pl->HandleConnectorEvent(action, data);
  }
  void OnInstanceCrashed() override {
    if (auto pl = player_.lock()) pl->OnInstanceCrashed();
  }
  void OnInstanceShutdown() override {
    if (auto pl = player_.lock()) pl->OnInstanceShutdown();
  }
  void OnKeymappingSelectionChanged(const std::string& p, const emu::Selection& s) override {
    if (auto pl = player_.lock()) pl->OnKeymappingSelectionChanged(p, s);
  }
  void OnLaunchProgress(int progress) override {
    if (auto pl = player_.lock()) pl->OnLaunchProgress(progress);
  }
  void OnWindowCloseRequested() override {
    if (auto pl = player_.lock()) pl->OnWindowCloseRequested();
  }

 private:
  std::weak_ptr<OrvexPlayer> player_;
};

// Events is defined only in this source file, so code elsewhere gets it through this factory as a
// plain EventHandler.
std::shared_ptr<emu::EventHandler> OrvexPlayer::MakeEventForwarder(
    std::weak_ptr<OrvexPlayer> player) {
  return std::make_shared<Events>(std::move(player));
}

// Without these fetchers the pushes return their missing-fetcher errors, BeginEarlyProfileFetch
// returns null and StartKeymappingPush does nothing.
PlayerOptions DefaultPlayerOptions() {
  PlayerOptions o;
  o.game_profiles =
      std::make_shared<emu::orvex_game_profiles::Fetcher>(emu::orvex_game_profiles::Fetcher{
          std::make_shared<emu::orvex_game_profiles::APIBundleResolver>(), 3});
  o.keymapping = emu::orvex_keymapping::New();
  return o;
}

// ---- events

void OrvexPlayer::OnInstanceCrashed() {
  log_.Error("instance crashed");
  // Both statuses and the queue change under one lock, and ChangedLocked comes last, so nobody who
  // takes mu_ sees a running game in a dead instance. Messages queued for the old guest must not
  // reach the next one.
  std::lock_guard lock(mu_);
  player_status_ = PlayerStatus::kNotRunning;
  app_status_ = AppStatus::kNotRunning;
  connector_pending_.clear();
  ChangedLocked();
}

void OrvexPlayer::OnInstanceShutdown() {
  std::lock_guard lock(mu_);
  player_status_ = PlayerStatus::kNotRunning;
  app_status_ = AppStatus::kNotRunning;
  // The next run starts with no foreground app on record; a stale transient name would make
  // OnAppStopped ignore a real stop.
  last_non_game_resumed_pkg_.clear();
  connector_pending_.clear();
  ChangedLocked();
}

// Keeps app_status_ and the last foreign foreground package in step. The game itself clears the
// record and any earlier app error; another package is only recorded, and the game still counts as
// running. OnAppStopped reads the record later.
void OrvexPlayer::OnAppLaunched(const std::string& package_name) {
  std::lock_guard lock(mu_);
  if (package_name != package_name_) {
    last_non_game_resumed_pkg_ = package_name;
  } else {
    last_non_game_resumed_pkg_.clear();
    app_status_ = AppStatus::kRunning;
    last_app_err_ = nullptr;
    ChangedLocked();
    return;
  }
  if (package_name == kConnectorPackage) return;
  if (app_status_ == AppStatus::kRunning && !Transient(package_name)) {
    log_.Infow("foreign app took foreground, keeping ORVEX visible temporarily", "foreground_pkg",
               package_name);
  }
}

// A stop event alone does not end the game. Stop is posted only when the game was running, its
// process is gone, no transient package was last in front, and the instance itself reports the app
// as stopped.
void OrvexPlayer::OnAppStopped(const std::string& package_name) {
  std::string last_foreground;
  {
    std::lock_guard lock(mu_);
    if (package_name != package_name_ || app_status_ != AppStatus::kRunning) return;
    // Copied so that mu_ is free during the guest queries below, which may take seconds and would
    // otherwise block other users of the player's state.
    last_foreground = last_non_game_resumed_pkg_;
  }
  auto [check_ctx, cancel_check] = context::WithTimeout(Context::Background(), kProcessCheckLimit);
  Result<bool> alive = AppProcessAlive(package_name, check_ctx);
  cancel_check();
  // A check that failed says nothing about the process, so the game is left alone.
  if (!alive) {
    log_.WithError(alive.error()).Debug("check app process alive on app stopped failed");
    return;
  }
  // A permission dialog or the package installer may cover the game for a while, so a stop event
  // seen then is not acted on.
  if (Transient(last_foreground)) return;
  if (*alive) {
    log_.Infow(
        "app stopped event received but process is still alive, keeping ORVEX visible "
        "temporarily",
        "package_name", package_name, "last_foreground_pkg", last_foreground);
    return;
  }
  // A fresh limit, so that a slow process check does not shorten this query.
  auto [state_ctx, cancel_state] = context::WithTimeout(Context::Background(), kProcessCheckLimit);
  emu::AppState state;
  Error err = inst_->GetAppState(state_ctx, package_name, &state);
  cancel_state();
  if (!err && state == emu::kAppStopped) {
    // The captured pointer keeps the player alive until the posted work has run. Stop is posted so
    // that it does not run inside the instance's event call.
    auto self = shared_from_this();
    PostWork("stop of a stopped app dropped", [self] { (void)self->Stop(Context::Background()); });
  }
}

void OrvexPlayer::OnAppCrashed(const std::string& package_name) {
  {
    std::lock_guard lock(mu_);
    if (package_name != package_name_) return;
    // Only the game's state is reset; player_status_ stays as it is, because the instance survives
    // a crash of the app.
    app_status_ = AppStatus::kNotRunning;
    last_non_game_resumed_pkg_.clear();
    ChangedLocked();
  }
  log_.Error("app crashed");
}

void OrvexPlayer::OnAppLaunchError(const std::string& package_name, const Error& err) {
  if (package_name != PackageName()) return;
  log_.WithError(err).Error("app launch error");
  std::lock_guard lock(mu_);
  // An event without an error does not wipe out one stored earlier; the status is reset either
  // way.
  if (err) last_app_err_ = err;
  app_status_ = AppStatus::kNotRunning;
  ChangedLocked();
}

void OrvexPlayer::OnAppInstallProgress(const std::string& package_name, int progress) {
  if (package_name != PackageName()) return;
  install_progress_ = ScaleProgress(progress);
}

// An EmulatorError with code 0 counts as success, as does a null error. An EmulatorError with
// another code, or an error of another type, marks the install as failed and is kept in
// last_app_err_.
void OrvexPlayer::OnAppInstallFinished(const Error& err) {
  bool failed = false;
  if (err) {
    const auto* emulator_error = errors::As<emu::EmulatorError>(err);
    failed = !emulator_error || emulator_error->EmulatorErrorCode() != 0;
  }
  std::lock_guard lock(mu_);
  if (failed) {
    last_app_err_ = err;
    app_status_ = AppStatus::kInstallFailed;
  } else {
    // Progress events may have stopped short of the end, for example at 9700, so success sets the
    // full value itself.
    install_progress_ = 10000;
    app_status_ = AppStatus::kNotRunning;
  }
  ChangedLocked();
}

void OrvexPlayer::OnLaunchProgress(int progress) { launch_progress_ = ScaleProgress(progress); }

void OrvexPlayer::OnKeymappingSelectionChanged(const std::string& package_name,
                                               const emu::Selection& selection) {
  // Only a real choice for the current package is stored; an event with an empty mode would
  // otherwise overwrite the saved one. PushKeymapping sends the saved selection along with its
  // payload.
  if (package_name.empty() || package_name != PackageName() || selection.mode.empty()) return;
  selection_repo::Selection saved{selection.mode, selection.scheme_id};
  if (Error err = selection_store_->Save(Context::Background(), package_name, saved)) {
    log_.WithError(err).Warn("save keymapping selection failed");
  }
}

// Closing the window ends the game but leaves the instance up. The work holds a strong pointer, so
// the player outlives it.
void OrvexPlayer::OnWindowCloseRequested() {
  log_.Info("lifecycle exit requested by emulator UI");
  auto self = shared_from_this();
  PostWork("stop of a closed window dropped", [self] { (void)self->Stop(Context::Background()); });
}

// ---- game profile

Error OrvexPlayer::PushGameProfile(const Context& ctx) {
  // What can be checked locally comes before the download, so nothing is fetched for an instance
  // that could not take it.
  if (!game_profiles_) return ErrGameProfileFetcherMissing;
  auto* sender = dynamic_cast<emu::GameProfileBundleSender*>(inst_.get());
  if (!sender) return errors::New("instance takes no game profile bundle");
  ASSIGN_OR_RETURN(std::string bundle, game_profiles_->Fetch(ctx, app_id_, PackageName()));
  // Derived from the caller's context, so the send ends after 2 s or when the caller gives up,
  // whichever comes first.
  auto [push_ctx, cancel] = context::WithTimeout(ctx, kProfilePushLimit);
  Error err = sender->SetGameProfileBundle(push_ctx, bundle);
  cancel();
  return err ? errors::Wrap(err, "push game profile bundle") : nullptr;
}

// The fetch begun when the emulator process starts, handed over through a
// one-slot result.
struct OrvexPlayer::EarlyProfileFetch {
  // Its limit begins in BeginEarlyProfileFetch, before the process is up, so a slow process start
  // leaves less time for the download.
  Context ctx;
  context::CancelFunc cancel;
  std::mutex mu;
  // The _any variant is needed because std::condition_variable has no wait that takes a stop
  // token.
  std::condition_variable_any cv;
  // Empty until the fetch has ended or was refused. FinishEarlyProfileFetch moves the value out,
  // so it can be taken only once.
  std::optional<Result<std::string>> result;  // guarded by mu
};

// Sets up a download that begins as soon as the emulator process runs, alongside the rest of the
// boot. The result is collected by FinishEarlyProfileFetch or given up through
// CancelEarlyProfileFetch. Returns null when the instance has no such hook or there is no fetcher,
// so callers must check before using it.
std::shared_ptr<OrvexPlayer::EarlyProfileFetch> OrvexPlayer::BeginEarlyProfileFetch() {
  auto* hook = dynamic_cast<emu::ProcessStartedHookSetter*>(inst_.get());
  if (!hook || !game_profiles_) return nullptr;
  auto fetch = std::make_shared<EarlyProfileFetch>();
  std::tie(fetch->ctx, fetch->cancel) =
      context::WithTimeout(Context::Background(), kRemoteConfigLimit);
  // The hook may stay in the instance after the fetch is over; held weakly, it does not keep the
  // fetch alive and finds nothing to do when run late.
  std::weak_ptr<EarlyProfileFetch> weak = fetch;
  auto profiles = game_profiles_;
  // The hook works on copies and never touches the player. A package name changed after this point
  // does not affect the fetch.
  const std::uint64_t app_id = app_id_;
  const std::string package = PackageName();
  hook->SetOnProcessStarted([weak, profiles, app_id, package] {
    auto put = [weak](Result<std::string> got) {
      auto f = weak.lock();
      if (!f) return;
      std::lock_guard lock(f->mu);
      f->result = std::move(got);
      f->cv.notify_all();
    };
    const bool posted = PlayerExecutor().Post([weak, profiles, app_id, package, put] {
      auto f = weak.lock();
      if (!f) return;
      put(profiles->Fetch(f->ctx, app_id, package));
    });
    // With the executor full nobody will run the fetch, so the error is stored at once; otherwise
    // the waiter would sit out the whole limit.
    if (!posted) put(tl::unexpected(ErrPlayerBusy));
  });
  return fetch;
}

// Blocks until a result is there or the 20 s are over, then sends the bundle. Each way out cancels
// the fetch context, which frees its timer. The pointer must not be null.
Error OrvexPlayer::FinishEarlyProfileFetch(const std::shared_ptr<EarlyProfileFetch>& fetch) {
  Result<std::string> bundle = tl::unexpected(Error());
  {
    std::unique_lock lock(fetch->mu);
    // The 20-s limit also ends the wait for an instance that never reported
    // its process start.
    if (!fetch->cv.wait(lock, fetch->ctx.StopToken(), [&] { return fetch->result.has_value(); })) {
      lock.unlock();
      // Read before the cancel, so that it gives the reason the context ended by itself.
      Error err = fetch->ctx.Err();
      fetch->cancel();
      return err;
    }
    // Moved out under the lock, which ends here, so that the send below does not hold it.
    bundle = std::move(*fetch->result);
  }
  if (!bundle) {
    fetch->cancel();
    return bundle.error();
  }
  auto* sender = dynamic_cast<emu::GameProfileBundleSender*>(inst_.get());
  // Not derived from the fetch context: a bundle that arrives after 19.5 s still gets its full 2 s
  // to be sent.
  auto [push_ctx, cancel] = context::WithTimeout(Context::Background(), kProfilePushLimit);
  Error err = sender->SetGameProfileBundle(push_ctx, *bundle);
  cancel();
  fetch->cancel();
  return err ? errors::Wrap(err, "push game profile bundle") : nullptr;
}

// Lets code that sees EarlyProfileFetch only as an incomplete type give up a fetch.
void OrvexPlayer::CancelEarlyProfileFetch(EarlyProfileFetch& fetch) { fetch.cancel(); }

void OrvexPlayer::LogProfilePush(const Error& err) {
  // Tested before the general error case, because a game without a remote profile is normal and
  // deserves no warning.
  if (errors::Is(err, emu::orvex_game_profiles::ErrBundleNotFound)) {
    log_.Infow("remote game profile bundle not found", "app_id", app_id_, "package_name",
               PackageName());
  } else if (err) {
    log_.WithError(err).Warn("failed to push remote game profile bundle");
  } else {
    log_.Info("remote game profile bundle pushed");
  }
}

// ---- key mapping

Error OrvexPlayer::PushKeymapping(const Context& ctx) {
  if (!keymapping_) return ErrKeymappingFetcherMissing;
  auto* sender = dynamic_cast<emu::EncryptedKeymappingSender*>(inst_.get());
  if (!sender) return errors::New("instance takes no encrypted keymapping");
  const std::string package = PackageName();
  ASSIGN_OR_RETURN(std::string payload, keymapping_->Fetch(ctx, app_id_, package));
  // Stays empty when nothing was saved or there is no store; the mapping is then sent without a
  // choice.
  std::optional<emu::Selection> selection;
  if (selection_store_) {
    if (auto saved = selection_store_->Get(ctx, package)) {
      selection = emu::Selection{saved->mode, saved->scheme_id};
    }
  }
  Error err = sender->SetEncryptedKeymapping(ctx, payload, selection);
  return err ? errors::Wrap(err, "push encrypted keymapping") : nullptr;
}

void OrvexPlayer::StartKeymappingPush() {
  // Checked before posting, so that a player that cannot push does not take up a worker just to
  // log a warning.
  if (!keymapping_ || !dynamic_cast<emu::EncryptedKeymappingSender*>(inst_.get())) return;
  auto self = shared_from_this();
  PostWork("failed to push remote keymapping", [self] {
    // One limit for download and send together: a fetch of 15 s leaves 5 s for the send.
    auto [ctx, cancel] = context::WithTimeout(Context::Background(), kRemoteConfigLimit);
    Error err = self->PushKeymapping(ctx);
    cancel();
    const std::string package = self->PackageName();
    if (errors::Is(err, emu::orvex_keymapping::ErrConfigNotFound)) {
      self->log_.Infow("remote keymapping config not found", "app_id", self->app_id_,
                       "package_name", package);
    } else if (err) {
      self->log_.WithError(err).Warn("failed to push remote keymapping");
    } else {
      self->log_.Infow("remote keymapping pushed", "app_id", self->app_id_, "package_name",
                       package);
    }
  });
}

}  // namespace lumora::android::emulator
