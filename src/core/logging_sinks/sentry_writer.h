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
// "system_info" (the system-information provider's JSON, when it gives one),
// "disk_drives" (the drive list, when listing works), "cost" (duration text,
// "0s" without one) and "caller"; the user id and user data "device_uuid"
// when set; each field as a tag when its key is "client_id" or "app_id"
// (text form; integers in decimal; an empty tag for kinds without one), else
// as extra data (an error as its message, other values in their JSON form);
// the tag "emulator_engine_version" with the installed emulator runtime's
// version name (read only while the process database is open; the record's
// first load may log, which is safe there); and one exception entry whose
// type is the level text, whose value is the error's message (else the
// message), with the record's frames outermost first as the build recorded
// them (frames with no function, file or line are left out).
//
// `Flush` waits up to 2 s for the client to send what it holds; it reports no
// error. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/logging/logging.h"
#include "core/logging_sinks/sentry_client.h"
#include "platform/disks/disks.h"

namespace lumora::core::logging_sinks {

// The system information record in its JSON form; empty when unknown.
using SystemInfoProvider = std::function<std::string()>;
using DriveLister = std::function<Result<std::vector<platform::disks::Drive>>()>;
// The installed emulator runtime's version name; nullopt when there is none
// or it must not be read now.
using EmulatorVersionProvider = std::function<std::optional<std::string>()>;

// Sets the process-wide system-information provider that error-report events
// read (on the sender task) when their options name none. Unset: no
// "system_info" extra. May be called at any time, from any thread.
void SetSystemInfoProvider(SystemInfoProvider provider);

struct SentryOptions {
  std::string dsn;          // empty: SentryDSN(region of the build)
  std::string environment;  // empty: SentryEnvironment()
  std::string release;      // empty: SentryRelease()
  std::size_t queue_capacity = 100;
  std::chrono::milliseconds request_timeout{10000};
  std::function<double()> random;            // uniform in [0, 1); null: a seeded generator
  SystemInfoProvider system_info;            // null: the process-wide provider
  DriveLister list_drives;                   // null: platform::disks::ListDrives
  EmulatorVersionProvider emulator_version;  // null: emulator_engine_repo, while the db is open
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
