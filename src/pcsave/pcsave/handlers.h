// The local cloud-save API of the user interface and its status push.
//
// The service "apis.lumpc.pcsave.PCSave" answers two routes over the one
// cloud-save service of the process:
//   POST "/pc-save/get-status" {"app_id","include_accounts"}: the status of
//     the current account's sync of the game; in the multi-account build with
//     include_accounts, the active account's status and the statuses of every
//     stored account for the game (every game for app id 0), oldest change
//     first; otherwise "statuses" is null. Never synced: sequence 0, empty
//     texts, null prompt and result.
//   POST "/pc-save/resolve" {"app_id","operation_id","choice","user_id"}:
//     answers the open prompt of the pair; the choice is "local", "cloud" or
//     "skip" ("invalid cloud save choice" otherwise; a number fails the
//     binding); an operation id that is not the pair's open prompt, or a
//     choice the prompt does not take, is "cloud save choice is stale or
//     invalid". The account is the current one, or in the multi-account build
//     the stored account `user_id`; any other is the account-changed error.
//
// The push loop forwards every status change (`NextEvent`) as push 303
// "pc_save_status_update" {"status": ...} through the push hub, for accounts
// the store still holds (multi-account) or for the current account only
// (single-account); a skipped change is not sent later.
//
// `Install` mounts the routes and, on its first call in the process, starts
// the push loop for the life of the process. Threads: any.
#pragma once

#include <cstdint>
#include <memory>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "pcsave/pcsave/service.h"
#include "ui_api/http_service/http_service.h"

namespace apis::lumpc::m {
class PCSaveStatus;
}  // namespace apis::lumpc::m

namespace lumora::ui_api::ws {
class Hub;
}  // namespace lumora::ui_api::ws

namespace lumora::pcsave {

inline const Error& ErrInvalidChoice = errors::Sentinel("invalid cloud save choice");

// The routes' implementation over `service`.
std::shared_ptr<ui_api::http_service::Service> NewAPI(std::shared_ptr<Service> service);

// Mounts NewAPI on the user-interface server; the first call also starts the
// push loop on the process-wide hub.
Error Install(std::shared_ptr<Service> service);

// Runs the push loop until `ctx` ends (on a task of its own); the loop that
// Install starts never ends.
void StartPushLoop(std::shared_ptr<Service> service, ui_api::ws::Hub& hub, const Context& ctx);

// The status of a pair as the user interface reads it.
void FillStatusProto(std::uint64_t user_id, std::uint64_t app_id, const Status& status,
                     apis::lumpc::m::PCSaveStatus& out);

}  // namespace lumora::pcsave
