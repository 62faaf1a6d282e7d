// Module-private: the launch-health object of one process.
//
// A controller holds the snapshot decided at start-up and applies the host's
// commands to its state, storing each change in the database before it
// answers. `Decide` builds one from the database; `Fallback` builds the one
// used when the decision failed, whose updates always fail. All members are
// thread-safe: the controller's mutex serialises `Current` and `Update` and
// is held across the database write. The orderly end runs at most once per
// controller, on a background task of its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/boltdb/boltdb.h"
#include "core/context/context.h"
#include "core/errors/error.h"
#include "core/launchhealth/launchhealth.h"

namespace lumora::core::launchhealth::internal {

inline constexpr std::string_view kGroupBucket = "default";
inline constexpr std::string_view kWebBucket = "web";
inline constexpr std::string_view kStateKey = "launch_health_v2";
inline constexpr std::string_view kCorruptKey = "launch_health_v2_corrupted";

class Controller : public std::enable_shared_from_this<Controller> {
 public:
  // The start-up decision in one write transaction of `db`, "now" being
  // `now_ms`; stops with the error of `limit` once it has ended (before
  // reading, after reading the old configuration, and before storing). The
  // error is redacted; the transaction is rolled back on any error.
  static Result<std::shared_ptr<Controller>> Decide(boltdb::Db& db, const Config& config,
                                                    std::int64_t now_ms, const Context& limit);

  // The controller for a process whose decision failed with `err`.
  static std::shared_ptr<Controller> Fallback(const Error& err);

  std::string Current() const;
  Result<std::string> Update(std::string_view command);
  Error GracefulShutdown(const Context& ctx);

 private:
  Controller(boltdb::Db* db, Snapshot snapshot, Error persistence_error);

  mutable std::mutex mu_;
  boltdb::Db* const db_;       // null on the fallback controller
  const std::string db_path_;  // for redaction
  Snapshot snapshot_;          // guarded by mu_

  // The orderly end.
  std::mutex end_mu_;
  std::condition_variable_any end_cv_;
  bool end_started_ = false;  // guarded by end_mu_
  bool end_done_ = false;     // guarded by end_mu_
  Error end_result_;          // guarded by end_mu_

  const Error persistence_error_;  // set only on the fallback controller
};

}  // namespace lumora::core::launchhealth::internal
