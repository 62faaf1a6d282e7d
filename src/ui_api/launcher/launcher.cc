#include "ui_api/launcher/launcher.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>

#include "apis/lumpc/launcher/launcher.pb.h"
#include "core/api_errors/api_errors.h"
#include "core/apphooks/apphooks.h"
#include "core/digest/digest.h"
#include "core/tasks/tasks.h"
#include "core/textx/textx.h"
#include "platform/bundle/bundle.h"
#include "platform/disks/disks.h"
#include "platform/execx/command.h"
#include "platform/localimage/localimage.h"
#include "platform/systeminfo/systeminfo.h"
#include "ui_api/launcher/standins.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace lumora::ui_api::launcher {

Error Telemetry::UploadAPMEvents(const Events& events) {
  (void)UploadRawAPMEvents(events);
  return nullptr;
}
namespace {

using http_service::MethodTable;

// A stop task started by the Shutdown route is running.
std::atomic<bool> stopping{false};

template <typename T>
using Answer = Result<std::unique_ptr<T>>;

// "invalid arguments: <what>", still ErrInvalidArguments by errors::Is.
Error InvalidArgument(std::string_view what) {
  return errors::WithCause(api_errors::ErrInvalidArguments.message() + ": " + std::string(what),
                           api_errors::ErrInvalidArguments);
}

pb::Drive::DiskType ToProto(platform::disks::DiskType t) {
  switch (t) {
    case platform::disks::DiskType::kHdd: return pb::Drive::HDD;
    case platform::disks::DiskType::kSsd: return pb::Drive::SSD;
    case platform::disks::DiskType::kUnknown: break;
  }
  return pb::Drive::UNKNOWN;
}

Events EventsOf(const pb::UploadEventsRequest& req) {
  return Events(req.events().begin(), req.events().end());
}

}  // namespace

std::string MD5Hex(std::string_view data) { return core::digest::Md5Hex(data); }

std::string MD5Base64(std::string_view data) {
  const std::string raw = core::digest::Md5(data);
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()),
                                static_cast<int>(raw.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

Result<std::string> CheckFolder(std::string_view path) {
  if (path.empty()) return Fail(ErrEmptyPath);
  if (path.front() != '/' || path.find('\0') != std::string_view::npos) {
    return Fail(InvalidArgument("folder path is not absolute"));
  }
  const std::string given(path);
  char resolved[PATH_MAX];
  if (::realpath(given.c_str(), resolved) == nullptr) {
    return Fail(errors::PathErrorFromErrno("open folder", given, errno));
  }
  const std::string folder(resolved);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    return Fail(errors::PathErrorFromErrno("open folder", given, errno));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(InvalidArgument("not a folder"));
  // The opener launches an application bundle instead of showing it.
  const std::string lower = core::textx::AsciiLower(folder);
  struct stat plist {};
  if (lower.ends_with(".app") ||
      ::stat(platform::bundle::InfoPlistPath(folder).c_str(), &plist) == 0) {
    return Fail(InvalidArgument("folder is an application"));
  }
  return folder;
}

Error OpenWithSystemOpener(const std::string& folder) {
  return platform::execx::Command(platform::bundle::internal::OpenProgram(), {folder})
      .StartDetached();
}

std::shared_ptr<http_service::Service> NewService(Deps deps) {
  auto d = std::make_shared<const Deps>([&] {
    if (!deps.telemetry) deps.telemetry = StandInTelemetry();
    if (!deps.prepare_local_file_icon) deps.prepare_local_file_icon = StandInPrepareLocalFileIcon;
    if (!deps.compliance_open_client_ids) {
      deps.compliance_open_client_ids = StandInComplianceOpenClientIds;
    }
    if (!deps.open_folder) deps.open_folder = OpenWithSystemOpener;
    return std::move(deps);
  }());
  auto table = std::make_shared<MethodTable>();

  // The answer is written before the stop can close this server: the stop
  // runs on its own task, and the server's own stop waits for requests in
  // flight (this one included) to be answered. While one stop task runs,
  // further requests start no other (the stop is under way already).
  table->On<pb::ShutdownRequest, pb::ShutdownResponse>(
      "Shutdown", [](const Context&, const pb::ShutdownRequest&) -> Answer<pb::ShutdownResponse> {
        apphooks::ShutdownFunc shutdown = apphooks::GetShutdown();
        if (!shutdown) return Fail(ErrShutdownUnavailable);
        if (!stopping.exchange(true)) {
          tasks::Go("api-shutdown", [shutdown = std::move(shutdown)] {
            shutdown(apphooks::ErrAPIShutdown);
            stopping.store(false);
          });
        }
        return std::make_unique<pb::ShutdownResponse>();
      });

  table->On<pb::MD5Request, pb::MD5Response>(
      "MD5", [](const Context&, const pb::MD5Request& req) -> Answer<pb::MD5Response> {
        auto resp = std::make_unique<pb::MD5Response>();
        resp->set_md5_hex(MD5Hex(req.data()));
        resp->set_md5_base64(MD5Base64(req.data()));
        return resp;
      });

  table->On<pb::HandleSecondInstanceRequest, pb::HandleSecondInstanceResponse>(
      "HandleSecondInstance", lumpc_http::HandleSecondInstance);

  table->On<pb::UploadEventsRequest, pb::UploadEventsResponse>(
      "UploadEvents",
      [d](const Context&, const pb::UploadEventsRequest& req) -> Answer<pb::UploadEventsResponse> {
        Telemetry& t = *d->telemetry;
        switch (req.sink()) {
          case pb::APM: RETURN_IF_ERROR(t.UploadAPMEvents(EventsOf(req))); break;
          case pb::AB: RETURN_IF_ERROR(t.UploadRawABEvents(EventsOf(req))); break;
          default:
            RETURN_IF_ERROR(t.UploadTrackingEvents(t.ResolveHeartbeatEvents(EventsOf(req))));
            break;
        }
        return std::make_unique<pb::UploadEventsResponse>();
      });

  table->On<pb::BeginHeartbeatRequest, pb::BeginHeartbeatResponse>(
      "BeginHeartbeat", [d](const Context&, const pb::BeginHeartbeatRequest& req) {
        return d->telemetry->BeginHeartbeat(req);
      });
  table->On<pb::BeginTrackingContextRequest, pb::BeginTrackingContextResponse>(
      "BeginTrackingContext", [d](const Context&, const pb::BeginTrackingContextRequest& req) {
        return d->telemetry->BeginTrackingContext(req);
      });
  table->On<pb::SealTrackingContextRequest, pb::SealTrackingContextResponse>(
      "SealTrackingContext", [d](const Context&, const pb::SealTrackingContextRequest& req) {
        return d->telemetry->SealTrackingContext(req);
      });

  table->On<pb::OpenFolderRequest, pb::OpenFolderResponse>(
      "OpenFolder",
      [d](const Context&, const pb::OpenFolderRequest& req) -> Answer<pb::OpenFolderResponse> {
        ASSIGN_OR_RETURN(std::string folder, CheckFolder(req.path()));
        RETURN_IF_ERROR(d->open_folder(folder));
        return std::make_unique<pb::OpenFolderResponse>();
      });

  table->On<pb::LocalImageRequest, pb::LocalImageResponse>(
      "LocalImage",
      [](const Context& ctx, const pb::LocalImageRequest& req) -> Answer<pb::LocalImageResponse> {
        // Anything above the reader's own limit means that limit.
        const std::int64_t max_bytes =
            req.max_bytes() > static_cast<std::uint64_t>(platform::localimage::kMaxReadBytes)
                ? platform::localimage::kMaxReadBytes
                : static_cast<std::int64_t>(req.max_bytes());
        ASSIGN_OR_RETURN(platform::localimage::Result image,
                         platform::localimage::Read(ctx, req.path(), max_bytes));
        auto resp = std::make_unique<pb::LocalImageResponse>();
        resp->set_mime_type(std::move(image.mime_type));
        resp->set_base64_data(std::move(image.base64_data));
        resp->set_average_color(std::move(image.average_color));
        return resp;
      });

  table->On<pb::PrepareLocalFileIconRequest, pb::PrepareLocalFileIconResponse>(
      "PrepareLocalFileIcon",
      [d](const Context&,
          const pb::PrepareLocalFileIconRequest& req) -> Answer<pb::PrepareLocalFileIconResponse> {
        auto resp = std::make_unique<pb::PrepareLocalFileIconResponse>();
        resp->set_icon_path(d->prepare_local_file_icon(req.source_path()));
        return resp;
      });

  table->On<pb::ListDrivesRequest, pb::ListDrivesResponse>(
      "ListDrives",
      [](const Context&, const pb::ListDrivesRequest&) -> Answer<pb::ListDrivesResponse> {
        ASSIGN_OR_RETURN(std::vector<platform::disks::Drive> drives, platform::disks::ListDrives());
        auto resp = std::make_unique<pb::ListDrivesResponse>();
        for (const platform::disks::Drive& drive : drives) {
          pb::Drive* out = resp->add_drives();
          out->set_letter(drive.letter);
          out->set_name(drive.name);
          out->set_file_system(drive.file_system);
          out->set_total_bytes(drive.total_bytes);
          out->set_free_bytes(drive.free_bytes);
          out->set_available_bytes(drive.available_bytes);
          out->set_disk_type(ToProto(drive.disk_type));
        }
        return resp;
      });

  table->On<pb::SystemInfoRequest, pb::SystemInfoResponse>(
      "SystemInfo",
      [](const Context&, const pb::SystemInfoRequest&) -> Answer<pb::SystemInfoResponse> {
        auto resp = std::make_unique<pb::SystemInfoResponse>();
        *resp->mutable_system_info() = platform::systeminfo::Get();
        return resp;
      });

  table->On<pb::BringWindowToFrontRequest, pb::BringWindowToFrontResponse>(
      "BringWindowToFront",
      [](const Context&, const pb::BringWindowToFrontRequest&)
          -> Answer<pb::BringWindowToFrontResponse> { return Fail(ErrWindowNotSupported); });

  table->On<pb::ComplianceOpenClientIdsRequest, pb::ComplianceOpenClientIdsResponse>(
      "ComplianceOpenClientIds",
      [d](const Context&, const pb::ComplianceOpenClientIdsRequest&)
          -> Answer<pb::ComplianceOpenClientIdsResponse> {
        auto resp = std::make_unique<pb::ComplianceOpenClientIdsResponse>();
        for (std::string& id : d->compliance_open_client_ids()) resp->add_client_ids(std::move(id));
        return resp;
      });

  table->On<pb::RemoteConfigRequest, pb::RemoteConfigResponse>(
      "RemoteConfig",
      [d](const Context& ctx,
          const pb::RemoteConfigRequest& req) -> Answer<pb::RemoteConfigResponse> {
        if (!d->remote_config) return Fail(errors::New("remote config is not available"));
        ASSIGN_OR_RETURN(RemoteConfigSnapshot snap, d->remote_config(ctx, req.reload()));
        auto resp = std::make_unique<pb::RemoteConfigResponse>();
        resp->set_revision(std::move(snap.revision));
        resp->set_updated_time(snap.updated_time);
        for (auto& [key, value] : snap.items) {
          pb::RemoteConfigItem* item = resp->add_items();
          item->set_key(std::move(key));
          item->set_value(std::move(value));
        }
        return resp;
      });

  table->On<pb::ProcessMemoryRequest, pb::ProcessMemoryResponse>(
      "ProcessMemory",
      [](const Context&, const pb::ProcessMemoryRequest&) -> Answer<pb::ProcessMemoryResponse> {
        return std::make_unique<pb::ProcessMemoryResponse>();
      });
  return table;
}

bool internal::ShutdownTaskRunning() { return stopping.load(); }

Error Install(Deps deps) {
  return lumpc_http::SetServiceImpl(
      pb::ShutdownRequest::descriptor()->file()->service(0)->full_name(),
      NewService(std::move(deps)));
}

}  // namespace lumora::ui_api::launcher
