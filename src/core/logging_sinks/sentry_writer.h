// The error-report writer: WARN, ERROR and FATAL records sent as events to an
// error-report service that speaks the Sentry protocol (sentry_client.h).
//
// `Write` runs inside the log tee's lock, so it does only cheap work there:
// it drops records below its level (WARN), keeps about one WARN record in ten
// (a uniform draw in [0, 1) of at most 0.1; ERROR and FATAL always), masks
// secret fields, takes the user identity of logging::GetUserInfo(), captures
// the reporting call's stack when the record has none, and queues the record
// with the client. It then prints one line to standard output: "sentry:
// captured event <id>", or, when the client refused the event (queue full),
// "sentry: failed to capture event <record summary>". It never logs and never
// waits for the network.
//
// The event itself is built later on the client's sender task, outside every
// logging lock: level text ("warning" for WARN), logger name, the message
// (": " and the error's message appended when there is one); extra data
// "system_info" (the system-information provider's JSON; null when it gives none),
// "disk_drives" (the drive lister's list, when listing works), "cost" (duration text,
// "0s" without one) and "caller"; the user id and user data "device_uuid"
// when set; each field as a tag when its key is "client_id" or "app_id"
// (text form; integers in decimal; an empty tag for kinds without one), else
// as extra data (an error as its message, other values in their JSON form);
// the tag "emulator_engine_version" with the installed emulator runtime's
// version name, when the emulator-version provider gives one (it may log,
// which is safe there); and one exception entry whose
// type is the level text, whose value is the error's message (else the
// message), with the record's frames outermost first as the build recorded
// them (frames with no function, file or line are left out).
//
// `Flush` waits up to 2 s for the client to send what it holds; it reports no
// error. Thread-safe.
//
// The three providers (system information, drive list, emulator version)
// belong to the layers above the core: the application installs them once
// for the whole process (`SetReportProviders`), a writer's options may name
// its own. Without a provider the event leaves its value out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/logging/logging.h"
#include "core/logging_sinks/sentry_client.h"

namespace lumora::core::logging_sinks {

// A drive as error reports list it ("disk_drives": an array of objects with
// these keys; disk_type as its number).
struct ReportDrive {
  std::string letter;
  std::string name;
  std::string file_system;
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
  std::uint64_t available_bytes = 0;
  int disk_type = 0;
};

// The system information record in its JSON form; empty when unknown.
using SystemInfoProvider = std::function<std::string()>;
// The machine's drives; an error leaves "disk_drives" out.
using DriveLister = std::function<Result<std::vector<ReportDrive>>()>;
// The installed emulator runtime's version name; nullopt when there is none
// or it must not be read now.
using EmulatorVersionProvider = std::function<std::optional<std::string>()>;

// What error-report events read about the machine and the installation (on
// the sender task) when their options name no provider of their own.
struct ReportProviders {
  SystemInfoProvider system_info;
  DriveLister list_drives;
  EmulatorVersionProvider emulator_version;
};

// Sets the process-wide providers. Unset (or empty members): the events leave
// those values out. May be called at any time, from any thread.
void SetReportProviders(ReportProviders providers);

struct SentryOptions {
  std::string dsn;          // empty: SentryDSN(region of the build)
  std::string environment;  // empty: SentryEnvironment()
  std::string release;      // empty: SentryRelease()
  std::size_t queue_capacity = 100;
  std::chrono::milliseconds request_timeout{10000};
  std::function<double()> random;            // uniform in [0, 1); null: a seeded generator
  SystemInfoProvider system_info;            // null: the process-wide provider
  DriveLister list_drives;                   // null: the process-wide provider
  EmulatorVersionProvider emulator_version;  // null: the process-wide provider
  int report_fd = 1;                         // where the capture lines go
};

// The build's DSN for "cn" or "global" (build settings LUMORA_SENTRY_DSN_CN and
// LUMORA_SENTRY_DSN_GLOBAL); empty for other regions.
std::string SentryDSN(std::string_view region);
// Server environment, '-', region, upper case: "PROD-CN", "STAGING-GLOBAL".
std::string SentryEnvironment();
// The version text in lower case; on the staging server "staging" and the
// commit id, in lower case.
std::string SentryRelease();

class SentryWriter final : public logging::Writer {
 public:
  // `options` supplies the sampling source, the providers and the report
  // descriptor (NewSentry fills in the defaults of the null ones).
  SentryWriter(std::shared_ptr<sentry::Client> client, SentryOptions options,
               logging::Level level = logging::Level::kWarn);

  Error Flush() override;
  logging::Level level() const override { return level_.Load(); }
  void SetLevel(logging::Level level) override { level_.Store(level); }
  std::string String() const override { return "sentry"; }
  void Write(const logging::Log& record) override;

  sentry::Client& client() const { return *client_; }

  static constexpr std::chrono::seconds kFlushTimeout{2};

 private:
  logging::AtomicLevel level_;
  std::shared_ptr<sentry::Client> client_;
  std::shared_ptr<const SentryOptions> options_;
};

// No writer in a development build (prerelease "devel"); otherwise a writer
// at WARN with its own client for the build's settings. Also null when the
// client refuses its settings (an invalid DSN), which is reported on standard
// error; logging to the console and the file is not affected.
std::shared_ptr<SentryWriter> NewSentry();
// The same, with the given options (empty fields take the build's values).
std::shared_ptr<SentryWriter> NewSentry(SentryOptions options);

namespace internal {
// The event for a record, as the sender task builds it (exposed for tests).
sentry::Event BuildEvent(const logging::Log& record, const std::string& user_id,
                         const std::string& device_uuid,
                         const stacktrace::StackTrace& reporting_stack,
                         const SentryOptions& options);
}  // namespace internal

}  // namespace lumora::core::logging_sinks
