#include "addon/src/migration.h"

#include <string>
#include <utility>

#include "addon/src/backend.h"
#include "addon/src/js.h"
#include "addon/src/utf8.h"

namespace lumora::addon {
namespace {

constexpr char kResourceName[] = "legacyConfigMigration";

using MigrateExport = char* (*)(const char*);
using FreeExport = void (*)(char*);

// One call: made on the JavaScript thread, run on a worker, completed and
// deleted (by the base class) on the JavaScript thread; touched by one thread
// at a time. The outcome is kept here rather than in the base class's error
// text, so that an empty failure text still rejects.
class MigrationWorker final : public Napi::AsyncWorker {
 public:
  MigrationWorker(Napi::Env env, std::string request)
      : Napi::AsyncWorker(env, kResourceName),
        deferred_(Napi::Promise::Deferred::New(env)),
        request_(std::move(request)) {}

  Napi::Promise Promise() const { return deferred_.Promise(); }

  // Settles the promise of a call whose work was never queued, so that its
  // reference is freed and no rejection goes unhandled.
  void Abandon() { deferred_.Resolve(Env().Undefined()); }

 protected:
  void Execute() override {
    Result<void*> handle = backend::LoadBackEnd();
    if (!handle) return Fail(handle.error().message());
    Result<void*> migrate = backend::LookupExport(*handle, "LegacyConfigMigration");
    if (!migrate) return Fail(migrate.error().message());
    Result<void*> release = backend::LookupExport(*handle, "FreeLaunchHealthString");
    if (!release) return Fail(release.error().message());
    if (const std::size_t nul = request_.find('\0'); nul != std::string::npos) {
      return Fail("nul byte found in provided data at position: " + std::to_string(nul));
    }
    char* answer = reinterpret_cast<MigrateExport>(*migrate)(request_.c_str());
    if (answer == nullptr) return Fail("Empty legacy migration response");
    std::string raw(answer);
    const auto free_answer = reinterpret_cast<FreeExport>(*release);
    free_answer(answer);
    answered_ = true;
    outcome_ = utf8::ReplaceInvalid(raw);
  }

  void OnWorkComplete(Napi::Env env, napi_status status) override {
    if (status == napi_ok) return Napi::AsyncWorker::OnWorkComplete(env, status);
    // The work never ran; the promise must still settle.
    {
      Napi::HandleScope scope(env);
      Reject(js::StatusName(status), "legacy migration did not run");
    }
    Destroy();
  }

  void OnOK() override {
    const Napi::Env env = Env();
    if (!answered_) return Reject(js::kGenericFailure, outcome_);
    Napi::String answer = Napi::String::New(env, outcome_);
    if (env.IsExceptionPending()) {
      env.GetAndClearPendingException();
      return Reject(js::kGenericFailure, "Failed to create the answer string");
    }
    deferred_.Resolve(answer);
  }

 private:
  void Fail(std::string text) {
    answered_ = false;
    outcome_ = std::move(text);
  }

  void Reject(std::string_view code, std::string_view message) {
    Napi::Error error = js::MakeError(Env(), code, message);
    if (error.IsEmpty()) {
      // Reject with whatever the host threw instead of leaving the promise open.
      deferred_.Reject(Env().GetAndClearPendingException().Value());
      return;
    }
    deferred_.Reject(error.Value());
  }

  Napi::Promise::Deferred deferred_;
  std::string request_;
  bool answered_ = false;  // outcome_: the answer text, else an error text
  std::string outcome_;
};

}  // namespace

Napi::Value LegacyConfigMigration(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  std::optional<std::string> request = js::ToString(info[0]);
  if (!request) return {};

  auto* worker = new MigrationWorker(env, std::move(*request));
  if (env.IsExceptionPending()) {
    // The work item or the promise was refused; the worker owns what was made.
    delete worker;
    return {};
  }
  const Napi::Promise promise = worker->Promise();
  worker->Queue();
  if (env.IsExceptionPending()) {
    const Napi::Error refused = env.GetAndClearPendingException();
    worker->Abandon();
    delete worker;
    refused.ThrowAsJavaScriptException();
    return {};
  }
  return promise;  // the worker deletes itself once the promise is settled
}

}  // namespace lumora::addon
