// What the installables that arrive as one archive share beside their task
// (task_state.h): the live status's counters while a task downloads and
// unpacks, the error record of a failed task, the noting of a newer version
// and the background check for one. Users: the emulator runtime
// (android/android_gamemgr/engine_task.h), the Android games' packages
// (android/android_gamemgr/compose.h) and the mini-game runtime
// (minigame/instant_games_runtime_svc). What each installable logs and
// decides stays with it.
//
// Stateless helpers over the caller's records: any thread. `StartVersionCheck`
// starts one long-lived task (`tasks::Go`) per call.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "records/model/composer.h"

namespace lumora::records::runtime_install {

// The action of an install task: VERIFY when asked to, UPDATE over an
// installed version, else INSTALL.
model::Action InstallAction(bool verify, bool has_version);

// The composer's error record of a failed task: its code and message.
model::ErrorMessage ErrorRecord(const Error& err);

// The composer's counters, made empty first when it has none.
model::ComposerStatsPtr EnsureStats(model::Composer& composer);

// A task's counters as its download begins: download and verification out
// of `size`, installation out of `install_total`, nothing processed by the
// last two, no speeds.
void PrepareStats(model::ComposerStats& stats, std::uint64_t size, std::uint64_t install_total);

// Download progress: `processed` bytes, and the network speed the install
// engine measured last.
void ReportDownload(model::ComposerStats& stats, std::uint64_t processed);

// Unpacking progress of `processed` out of `total` (nothing while the total
// is unknown) as a share of `size` installed, and the disk write speed the
// install engine measured last.
void ReportUnpack(model::ComposerStats& stats, std::uint64_t processed, std::uint64_t total,
                  std::uint64_t size);

// A version message (any of the records' version types) of `name` and `code`.
template <typename V>
V MakeVersion(const std::string& name, std::uint64_t code) {
  V v;
  v.set_name(name);
  v.set_code(code);
  return v;
}

// Whether the release platform's newest `code` is worth noting in `rec`: newer
// than the installed version and not noted already.
template <typename Record>
bool IsNewVersion(const Record& rec, std::uint64_t code) {
  if (auto v = rec.Version(); v && v->code() >= code) return false;
  auto nv = rec.NewVersion();
  return !nv || nv->code() != code;
}

// The background check for a newer version: `check` at once, then every
// 300 s, in the task `name`, for the life of the process.
void StartVersionCheck(std::string_view name, std::function<void()> check);

}  // namespace lumora::records::runtime_install
