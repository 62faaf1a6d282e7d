/*
 * Builds the engine's RPC method table and registers it with the user-interface server. The
 * handlers are thin: they read the shared engine record or call the task functions of
 * engine_task.h, and pass errors on as the call's result. Install and verify answer once the task
 * is started, so its outcome shows up in the engine record, while uninstall answers only when the
 * work is over.
 */
#include "android/android_gamemgr/emulator_service.h"

#include "android/android_gamemgr/engine_task.h"
#include "apis/lumpc/emulator/emulator.pb.h"
#include "core/api_errors/shared_errors.h"
#include "platform/execx/command.h"
#include "records/emulator_engine_repo/emulator_engine_repo.h"
#include "ui_api/http_service/http_service.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace lumora::android::android_gamemgr {
namespace {

namespace pb = ::apis::lumpc::emulator;
namespace repo = records::emulator_engine_repo;
using ui_api::http_service::MethodTable;

// A default-constructed response, for methods whose whole answer is that they succeeded.
template <typename T>
Result<std::unique_ptr<T>> Empty() {
  return std::make_unique<T>();
}

}  // namespace

std::shared_ptr<ui_api::http_service::Service> NewEmulatorService() {
  auto table = std::make_shared<MethodTable>();
  table->On<pb::GetEngineRequest, pb::GetEngineResponse>(
      "GetEngine",
      [](const Context&,
         const pb::GetEngineRequest&) -> Result<std::unique_ptr<pb::GetEngineResponse>> {
        auto out = std::make_unique<pb::GetEngineResponse>();
        *out->mutable_engine() = repo::Get().Proto();
        return out;
      });
  table->On<pb::UninstallEngineRequest, pb::UninstallEngineResponse>(
      "UninstallEngine",
      [](const Context& ctx, const pb::UninstallEngineRequest&)
          -> Result<std::unique_ptr<pb::UninstallEngineResponse>> {
        // A refusal, because the engine composes or a game operation runs, returns here at once.
        // Past that point the request blocks until the background step has finished.
        ASSIGN_OR_RETURN(ComposerResultPtr step, UninstallEngine(ctx));
        step->Done().Wait();
        RETURN_IF_ERROR(step->Err());
        return Empty<pb::UninstallEngineResponse>();
      });
  // The returned handle is dropped, so the call succeeds even when another operation already holds
  // the engine and nothing new starts. A failure of the task itself is written to the record's
  // composer.
  table->On<pb::InstallEngineRequest, pb::InstallEngineResponse>(
      "InstallEngine",
      [](const Context& ctx, const pb::InstallEngineRequest& req)
          -> Result<std::unique_ptr<pb::InstallEngineResponse>> {
        (void)InstallEngine(&ctx, false, req.install_disk());
        return Empty<pb::InstallEngineResponse>();
      });
  // The same task as InstallEngine with verify set. The empty disk leaves the choice to the disk
  // on record, or to "/" when there is none.
  table->On<pb::VerifyEngineRequest, pb::VerifyEngineResponse>(
      "VerifyEngine",
      [](const Context& ctx,
         const pb::VerifyEngineRequest&) -> Result<std::unique_ptr<pb::VerifyEngineResponse>> {
        (void)InstallEngine(&ctx, true, "");
        return Empty<pb::VerifyEngineResponse>();
      });
  table->On<pb::PauseInstallEngineRequest, pb::PauseInstallEngineResponse>(
      "PauseInstallEngine",
      [](const Context&, const pb::PauseInstallEngineRequest&)
          -> Result<std::unique_ptr<pb::PauseInstallEngineResponse>> {
        PauseInstallEngine();
        return Empty<pb::PauseInstallEngineResponse>();
      });
  table->On<pb::OpenFolderRequest, pb::OpenFolderResponse>(
      "OpenFolder",
      [](const Context&,
         const pb::OpenFolderRequest&) -> Result<std::unique_ptr<pb::OpenFolderResponse>> {
        repo::Engine& rec = repo::Get();
        // Only NOT_INSTALLED is refused, so the folder can also be opened while an install or
        // verify is composing.
        if (rec.Status() == repo::EngineStatus::EmulatorEngine_Status_NOT_INSTALLED) {
          return tl::unexpected(core::api_errors::ErrEmulatorEngineNotReady);
        }
        RETURN_IF_ERROR(platform::execx::ShellOpenPath(rec.BaseDir()));
        return Empty<pb::OpenFolderResponse>();
      });
  return table;
}

Error InstallEmulatorService() {
  // The name comes from the first service in the proto file that declares GetEngineRequest.
  // Putting another service ahead of it in that file would change the name this table is mounted
  // under.
  return ui_api::lumpc_http::SetServiceImpl(
      pb::GetEngineRequest::descriptor()->file()->service(0)->full_name(), NewEmulatorService());
}

}  // namespace lumora::android::android_gamemgr
