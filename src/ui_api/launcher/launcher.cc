/*
 * Builds the method table behind the launcher routes and mounts it on the user-interface server.
 * NewService fills in the unset hooks of a Deps, freezes the result behind a shared pointer to
 * const and registers a handler per method; a handler that needs a hook captures that pointer, so
 * the hooks live as long as the table does. A request arrives as a decoded protobuf message and
 * leaves as an owned response message or as an error. Handlers keep nothing between requests and
 * take no lock, so the hooks themselves must bear concurrent calls.
 */
#include "ui_api/launcher/launcher.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "apis/lumpc/launcher/launcher.pb.h"
#include "core/api_errors/api_errors.h"
#include "core/apphooks/apphooks.h"
#include "core/digest/digest.h"
#include "platform/disks/disks.h"
#include "platform/execx/command.h"
#include "platform/localimage/localimage.h"
#include "platform/systeminfo/systeminfo.h"
#include "ui_api/launcher/standins.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace lumora::ui_api::launcher {

// The raw upload hands back a list of events, which is dropped: this answers null, meaning
// success, whatever that list holds.
Error Telemetry::UploadAPMEvents(const Events& events) {
  (void)UploadRawAPMEvents(events);
  return nullptr;
}
namespace {

using http_service::MethodTable;

// Either an owned response message or an error. Handlers that can return both spell it out as
// their return type, because Fail(...) and a unique_ptr would not deduce to one type.
template <typename T>
using Answer = Result<std::unique_ptr<T>>;

// The switch has no default label, so a compiler that checks enum switches can point out a new
// DiskType. kUnknown and values outside the enum both reach the final return.
pb::Drive::DiskType ToProto(platform::disks::DiskType t) {
  switch (t) {
    case platform::disks::DiskType::kHdd: return pb::Drive::HDD;
    case platform::disks::DiskType::kSsd: return pb::Drive::SSD;
    case platform::disks::DiskType::kUnknown: break;
  }
  return pb::Drive::UNKNOWN;
}

// Copies the events, since the request is const and telemetry takes a list of its own type.
Events EventsOf(const pb::UploadEventsRequest& req) {
  return Events(req.events().begin(), req.events().end());
}

}  // namespace

std::string MD5Hex(std::string_view data) { return core::digest::Md5Hex(data); }

std::string MD5Base64(std::string_view data) {
  const std::string raw = core::digest::Md5(data);
  // The 16 digest bytes need 4 * ((16 + 2) / 3) = 24 characters; the one extra byte is for the NUL
  // that EVP_EncodeBlock writes after them.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()),
                                static_cast<int>(raw.size()));
  // The returned length leaves out that NUL, so the string shrinks from 25 to 24 characters. A
  // result of zero or less gives an empty string.
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

std::shared_ptr<http_service::Service> NewService(Deps deps) {
  // The lambda runs at once, so the defaults are in place before the Deps becomes const and
  // shared; request threads can then read it without a lock. Since deps is captured by reference,
  // the return needs the explicit move to avoid a copy. remote_config gets no default here: its
  // handler tests for it on each request.
  auto d = std::make_shared<const Deps>([&] {
    if (!deps.telemetry) deps.telemetry = StandInTelemetry();
    if (!deps.prepare_local_file_icon) deps.prepare_local_file_icon = StandInPrepareLocalFileIcon;
    if (!deps.compliance_open_client_ids) {
      deps.compliance_open_client_ids = StandInComplianceOpenClientIds;
    }
    if (!deps.open_folder) {
      deps.open_folder = [](const std::string& path) {
        return platform::execx::ShellOpenPath(path);
      };
    }
    return std::move(deps);
  }());
  auto table = std::make_shared<MethodTable>();

  // The orderly stop runs on the request's own thread, and the answer follows
  // once it has finished. The stop does not wait for this request: serving
  // ends as soon as a server's shutdown begins, and those shutdowns (which
  // wait for the requests in flight) are not awaited. The process may end
  // before the answer is written.
  table->On<pb::ShutdownRequest, pb::ShutdownResponse>(
      "Shutdown", [](const Context&, const pb::ShutdownRequest&) -> Answer<pb::ShutdownResponse> {
        // Held in a local, so that the hook tested for being set is the very one called, even if
        // another is installed in between.
        apphooks::ShutdownFunc shutdown = apphooks::GetShutdown();
        if (!shutdown) return Fail(ErrShutdownUnavailable);
        // The hook reports no result, so once one is installed the answer is success.
        shutdown(apphooks::ErrAPIShutdown);
        return std::make_unique<pb::ShutdownResponse>();
      });

  table->On<pb::MD5Request, pb::MD5Response>(
      "MD5", [](const Context&, const pb::MD5Request& req) -> Answer<pb::MD5Response> {
        auto resp = std::make_unique<pb::MD5Response>();
        // Each helper hashes the data for itself. A request without data counts as the empty
        // string and still gets a digest.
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
        // The default branch takes every sink other than APM and AB, so an unset sink goes to
        // tracking.
        switch (req.sink()) {
          case pb::APM: RETURN_IF_ERROR(t.UploadAPMEvents(EventsOf(req))); break;
          case pb::AB: RETURN_IF_ERROR(t.UploadRawABEvents(EventsOf(req))); break;
          default:
            // Resolution comes first because its result, not the request's own list, is what gets
            // uploaded. It has no way to report an error; only the upload can fail the call.
            RETURN_IF_ERROR(t.UploadTrackingEvents(t.ResolveHeartbeatEvents(EventsOf(req))));
            break;
        }
        return std::make_unique<pb::UploadEventsResponse>();
      });

  table->On<pb::BeginHeartbeatRequest, pb::BeginHeartbeatResponse>(
      "BeginHeartbeat", [d](const Context&, const pb::BeginHeartbeatRequest& req) {
        // Telemetry's Result is returned untouched, so an error keeps its code as well as its
        // text.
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
        // Checked here because the open_folder hook is promised a non-empty path.
        if (req.path().empty()) return Fail(ErrEmptyPath);
        RETURN_IF_ERROR(d->open_folder(req.path()));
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
        // The limit was compared as an unsigned number before the cast: 18446744073709551615 cast
        // directly would turn into -1, but here it becomes kMaxReadBytes. A request that names no
        // limit passes 0, which the reader does not take as a limit of zero bytes.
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
        // The hook returns a plain string, so a file without an icon is a success with an empty
        // icon_path.
        resp->set_icon_path(d->prepare_local_file_icon(req.source_path()));
        return resp;
      });

  table->On<pb::ListDrivesRequest, pb::ListDrivesResponse>(
      "ListDrives",
      [](const Context&, const pb::ListDrivesRequest&) -> Answer<pb::ListDrivesResponse> {
        // A failed listing fails the whole call; no partial list is answered.
        ASSIGN_OR_RETURN(std::vector<platform::disks::Drive> drives, platform::disks::ListDrives());
        auto resp = std::make_unique<pb::ListDrivesResponse>();
        for (const platform::disks::Drive& drive : drives) {
          // The new entry belongs to resp, and entries keep the platform's order.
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
        // The returned vector lives until the loop ends and belongs to nobody else, so its strings
        // can be moved out.
        for (std::string& id : d->compliance_open_client_ids()) resp->add_client_ids(std::move(id));
        return resp;
      });

  table->On<pb::RemoteConfigRequest, pb::RemoteConfigResponse>(
      "RemoteConfig",
      [d](const Context& ctx,
          const pb::RemoteConfigRequest& req) -> Answer<pb::RemoteConfigResponse> {
        if (!d->remote_config) return Fail(errors::New("remote config is not available"));
        // reload is passed on as it came; an error of the hook ends the call before a response is
        // built.
        ASSIGN_OR_RETURN(RemoteConfigSnapshot snap, d->remote_config(ctx, req.reload()));
        auto resp = std::make_unique<pb::RemoteConfigResponse>();
        resp->set_revision(std::move(snap.revision));
        resp->set_updated_time(snap.updated_time);
        // The snapshot is local, and its items are pairs in a vector rather than in a map, so the
        // keys are not const and can be moved along with the values. The order of the items is
        // kept.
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
        // The requested process ids are not looked at.
        return std::make_unique<pb::ProcessMemoryResponse>();
      });
  return table;
}

Error Install(Deps deps) {
  // The service name comes from the schema: any message of the .proto leads to its file, and
  // service(0) is the first service declared there. A service placed ahead of it in that file
  // would be mounted under instead. Installing again replaces the earlier implementation.
  return lumpc_http::SetServiceImpl(
      pb::ShutdownRequest::descriptor()->file()->service(0)->full_name(),
      NewService(std::move(deps)));
}

}  // namespace lumora::ui_api::launcher
