#include "addon/src/migration.h"

#include <memory>
#include <string>

#include "addon/src/backend.h"
#include "addon/src/js.h"
#include "addon/src/utf8.h"

namespace lumora::addon {
namespace {

constexpr char kResourceName[] = "legacyConfigMigration";

using MigrateExport = char* (*)(const char*);
using FreeExport = void (*)(char*);

// One call: made on the JavaScript thread, run on a worker, completed and
// deleted on the JavaScript thread; touched by one thread at a time.
struct MigrationTask {
  std::string request;
  bool answered = false;  // outcome: the answer text, else an error text
  std::string outcome;
  napi_deferred deferred = nullptr;
  napi_async_work work = nullptr;

  void Fail(std::string text) {
    answered = false;
    outcome = std::move(text);
  }
};

void Execute(napi_env /*env*/, void* data) {
  auto* task = static_cast<MigrationTask*>(data);
  Result<void*> handle = backend::LoadBackEnd();
  if (!handle) return task->Fail(handle.error().message());
  Result<void*> migrate = backend::LookupExport(*handle, "LegacyConfigMigration");
  if (!migrate) return task->Fail(migrate.error().message());
  Result<void*> release = backend::LookupExport(*handle, "FreeLaunchHealthString");
  if (!release) return task->Fail(release.error().message());
  if (const std::size_t nul = task->request.find('\0'); nul != std::string::npos) {
    return task->Fail("nul byte found in provided data at position: " + std::to_string(nul));
  }
  char* answer = reinterpret_cast<MigrateExport>(*migrate)(task->request.c_str());
  if (answer == nullptr) return task->Fail("Empty legacy migration response");
  std::string raw(answer);
  reinterpret_cast<FreeExport>(*release)(answer);
  task->answered = true;
  task->outcome = utf8::ReplaceInvalid(raw);
}

void Complete(napi_env env, napi_status status, void* data) {
  std::unique_ptr<MigrationTask> task(static_cast<MigrationTask*>(data));
  napi_value value = nullptr;
  if (status != napi_ok) {
    // The work never ran; the promise must still settle.
    napi_reject_deferred(env, task->deferred,
                         js::MakeError(env, js::StatusName(status), "legacy migration did not run"));
  } else if (task->answered && napi_create_string_utf8(env, task->outcome.data(),
                                                       task->outcome.size(), &value) == napi_ok) {
    napi_resolve_deferred(env, task->deferred, value);
  } else {
    const std::string text = task->answered ? "Failed to create the answer string" : task->outcome;
    napi_reject_deferred(env, task->deferred, js::MakeError(env, js::kGenericFailure, text));
  }
  napi_delete_async_work(env, task->work);
}

}  // namespace

napi_value LegacyConfigMigration(napi_env env, napi_callback_info info) {
  napi_value argv[1];
  if (!js::GetArgs(env, info, 1, argv)) return nullptr;
  std::optional<std::string> request = js::ToString(env, argv[0]);
  if (!request) return nullptr;

  auto task = std::make_unique<MigrationTask>();
  task->request = std::move(*request);
  napi_value resource;
  napi_value resource_name;
  napi_value promise;
  napi_status status = napi_create_object(env, &resource);
  if (status == napi_ok) {
    status = napi_create_string_utf8(env, kResourceName, NAPI_AUTO_LENGTH, &resource_name);
  }
  if (status == napi_ok) {
    status = napi_create_async_work(env, resource, resource_name, Execute, Complete, task.get(),
                                    &task->work);
  }
  if (status == napi_ok) {
    status = napi_create_promise(env, &task->deferred, &promise);
    if (status != napi_ok) napi_delete_async_work(env, task->work);
  }
  if (status == napi_ok) {
    status = napi_queue_async_work(env, task->work);
    if (status != napi_ok) {
      napi_delete_async_work(env, task->work);
      // Settle the promise that nobody will see, so that its reference is freed
      // and no rejection goes unhandled.
      napi_value undefined;
      napi_get_undefined(env, &undefined);
      napi_resolve_deferred(env, task->deferred, undefined);
    }
  }
  if (status != napi_ok) {
    js::ThrowStatus(env, status, "");
    return nullptr;
  }
  task.release();  // owned by the work item until Complete
  return promise;
}

}  // namespace lumora::addon
