/*
 * Supplies error reports with live system facts and runs the one-time process setup. The providers
 * are handed over as functions, so each fact is gathered when a report asks for it. WireProcess
 * installs them ahead of the logging set-up and starts the system information gathering last.
 */
#include "app/wiring.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apis/lumpc/m/system_info.pb.h"
#include "core/boltdb/boltdb.h"
#include "core/logging_sinks/logging_auto_init.h"
#include "platform/disks/disks.h"
#include "platform/systeminfo/systeminfo.h"
#include "records/emulator_engine_repo/emulator_engine_repo.h"
#include "schema/codec.h"
#include "settings/settings/settings.h"

namespace lumora::app {
namespace {

namespace sinks = core::logging_sinks;

std::string SystemInfoJson() {
  Result<std::string> json = schema::EncodeJson(platform::systeminfo::Get());
  // A failed encoding becomes an empty string, so the failure itself is not passed on.
  return json ? *json : std::string();
}

Result<std::vector<sinks::ReportDrive>> ListDrives() {
  ASSIGN_OR_RETURN(const std::vector<platform::disks::Drive> drives, platform::disks::ListDrives());
  std::vector<sinks::ReportDrive> out;
  for (const platform::disks::Drive& d : drives) {
    out.push_back({d.letter, d.name, d.file_system, d.total_bytes, d.free_bytes, d.available_bytes,
                   static_cast<int>(d.disk_type)});
  }
  return out;
}

std::optional<std::string> EngineVersionWhileOpen() {
  // The open check comes before the repository is touched, so a report made early or late in the
  // process gets no version instead of a database read.
  if (!core::boltdb::Handle().IsOpen()) return std::nullopt;
  std::optional<records::emulator_engine_repo::EngineVersion> v =
      records::emulator_engine_repo::Get().Version();
  if (!v) return std::nullopt;
  return v->name();
}

}  // namespace

sinks::ReportProviders ReportProviders() {
  return {SystemInfoJson, ListDrives, EngineVersionWhileOpen};
}

void TakeStartEnvironment() {
  static std::once_flag once;
  // The once flag lets WireProcess call this again after a direct early call without taking the
  // variables twice.
  std::call_once(once, [] { settings::TakeSLSEnvironment(); });
}

void WireProcess() {
  static std::once_flag once;
  std::call_once(once, [] {
    TakeStartEnvironment();  // before logging starts its thread
    sinks::SetReportProviders(ReportProviders());
    sinks::InitLogging();
    platform::systeminfo::StartGathering();
  });
}

}  // namespace lumora::app
