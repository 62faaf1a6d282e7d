// The self-update service as start-up and the user interface reach it.
//
// `HandleColdStartSession` returns true when it has just handed an
// interrupted update to the updater, after which the process must end;
// otherwise false (service.h, `HandleColdStartSession(hooks)`). `Init` cleans
// the updates directory, then creates the process-wide service
// (service.h) and starts its poll loop, once per process (a second call logs
// "self_update service already initialized, skip"). Both run on the start-up
// thread.
//
// `InstallService` serves the user-interface service "SelfUpdate":
// "/self-update/status" answers the service's status, or the empty status
// ("up_to_date", counts 0, no version) without a service; "/self-update/install"
// answers "self_update service not initialized" without a service and
// otherwise the service's Install (its error in the reply envelope).
// Logger "selfupdate" for the handlers. Any thread.
#pragma once

#include <memory>

#include "core/errors/error.h"

namespace lumora::self_update {

class Service;

bool HandleColdStartSession();
void Init();
// True once Init has made the service.
bool Initialized();
// The service Init made, or null.
std::shared_ptr<Service> Default();

Error InstallService();

namespace testing {
// Makes `service` the process-wide one (null clears it).
void SetDefault(std::shared_ptr<Service> service);
}  // namespace testing

}  // namespace lumora::self_update
