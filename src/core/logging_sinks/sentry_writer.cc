/*
 * Turns log records into error-report events in two stages. On the logging thread, Write filters
 * and samples a record, masks it, copies what belongs to that moment (user identity, stack,
 * address-only state) and hands the client a closure. The client later runs that closure on its
 * sender, where BuildEvent calls the providers and resolves frames, work too slow for a log call.
 * The process-wide providers are the state both sides share, guarded by one mutex and copied out
 * before use. NewSentry fills in empty settings from the build and gives null where no reports can
 * be sent.
 */
#include "core/logging_sinks/sentry_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <optional>
#include <random>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/buildinfo/buildinfo.h"
#include "core/logging/text.h"
#include "core/logging_sinks/internal/build_settings.h"
#include "core/logging_sinks/secrets.h"
#include "core/stacktrace/resolver.h"
#include "core/stacktrace/stacktrace.h"

namespace lumora::core::logging_sinks {
namespace {

using json = nlohmann::json;
using logging::Level;

// The field keys sent as tags instead of extra data.
constexpr std::string_view kFieldsToTags[] = {"client_id", "app_id"};
constexpr double kWarnSampleRate = 0.1;

// Held only to copy or replace the providers, never while one runs, so a slow provider cannot
// block SetReportProviders.
std::mutex g_provider_mu;
ReportProviders& GlobalProviders() {
  // The object is never deleted, so a sender still building an event while the process exits finds
  // it intact.
  static auto* providers = new ReportProviders();  // guarded by g_provider_mu
  return *providers;
}

// The options' providers, the process-wide ones in place of the null ones.
ReportProviders ProvidersFor(const SentryOptions& o) {
  ReportProviders p;
  {
    std::lock_guard lock(g_provider_mu);
    p = GlobalProviders();
  }
  // Each provider is chosen by itself: options that name only an emulator version still take the
  // other two from the process-wide set.
  if (o.system_info) p.system_info = o.system_info;
  if (o.list_drives) p.list_drives = o.list_drives;
  if (o.emulator_version) p.emulator_version = o.emulator_version;
  return p;
}

std::string WriterDump(const json& j) {
  // Indent -1 keeps the JSON on one line. The replace handler turns invalid UTF-8 from a log
  // message into the replacement character, where the default would throw.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string Lower(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char may hold for non-ASCII bytes.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

std::string LevelText(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warning";
    case Level::kError: return "error";
    case Level::kFatal: return "fatal";
  }
  // Reached only by a value outside the enumeration, which then counts as an error.
  return "error";
}

std::string TagText(const logging::Value& v) {
  if (const auto* e = std::get_if<errors::Error>(&v)) return e->message();
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return std::to_string(*u);
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  // Null values, floating-point numbers, durations and times end here with an empty text.
  return {};
}

json FieldJson(const logging::Value& v) {
  struct Visitor {
    json operator()(std::monostate) const { return nullptr; }
    json operator()(bool b) const { return b; }
    json operator()(std::int64_t i) const { return i; }
    json operator()(std::uint64_t u) const { return u; }
    json operator()(double d) const {
      if (std::isfinite(d)) return d;
      return logging::ValueText(logging::Value(d));  // JSON has no NaN or infinities
    }
    json operator()(const std::string& s) const { return s; }
    json operator()(logging::Duration d) const { return d.count(); }  // nanoseconds
    json operator()(logging::SystemTime t) const { return logging::ValueText(logging::Value(t)); }
    json operator()(const errors::Error& e) const {
      // A null error has no message to read, so it becomes JSON null.
      if (!e) return nullptr;
      return e.message();
    }
  };
  return std::visit(Visitor{}, v);
}

json DrivesJson(const std::vector<ReportDrive>& drives) {
  json out = json::array();
  for (const ReportDrive& d : drives) {
    out.push_back({{"letter", d.letter},
                   {"name", d.name},
                   {"file_system", d.file_system},
                   {"total_bytes", d.total_bytes},
                   {"free_bytes", d.free_bytes},
                   {"available_bytes", d.available_bytes},
                   {"disk_type", d.disk_type}});
  }
  return out;
}

bool IsUnknown(const stacktrace::ResolvedFrame& f) {
  // All three parts must be missing: a frame with only a line number or only a file is still worth
  // sending.
  return (f.function.empty() || f.function == "unknown") &&
         (f.file.empty() || f.file == "unknown") && f.line <= 0;
}

double DefaultRandom() {
  // Each thread seeds a generator of its own, so draws need no lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

void WriteLine(int fd, std::string line) {
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    // A signal may interrupt the write before any byte is out, so it is tried again. A short write
    // goes on with the remainder, and any other failure drops the rest of the line without notice.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A one-line rendering of a record for the failure line.
std::string Summary(const logging::Log& r) {
  std::string s =
      fmt::format("{{level={} logger={} message={}", LevelText(r.level), r.name, r.message);
  if (r.error) s += " error=" + r.error.message();
  s += fmt::format(" caller={}}}", r.caller);
  // Line breaks within a message or error become spaces, so one refused event stays one line of
  // output.
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

}  // namespace

void SetReportProviders(ReportProviders providers) {
  std::lock_guard lock(g_provider_mu);
  GlobalProviders() = std::move(providers);
}

std::string SentryDSN(std::string_view region) {
  return std::string(internal::BuildSentryDsn(region));
}

std::string SentryEnvironment() {
  const buildinfo::BuildInfo& b = buildinfo::Get();
  return Upper(b.server + "-" + b.region);
}

std::string SentryRelease() {
  const buildinfo::BuildInfo& b = buildinfo::Get();
  // Staging builds are told apart by commit, all other servers by version.
  if (b.server == "staging") return Lower("staging" + b.git_commit);
  return Lower(b.version);
}

namespace internal {

// The extra values are JSON texts, not plain strings, hence the WriterDump around each one. The
// system information is already JSON and goes in as it is.
sentry::Event BuildEvent(const logging::Log& r, const std::string& user_id,
                         const std::string& device_uuid,
                         const stacktrace::StackTrace& reporting_stack,
                         const SentryOptions& options) {
  sentry::Event e;
  e.timestamp = r.time;
  e.level = LevelText(r.level);
  e.logger = r.name;
  e.message = r.message;
  if (r.error) e.message += ": " + r.error.message();

  const ReportProviders providers = ProvidersFor(options);
  if (providers.system_info) {
    // A record that could not be encoded is written as null, never left out.
    std::string info = providers.system_info();
    e.extra["system_info"] = info.empty() ? std::string("null") : std::move(info);
  }
  if (providers.list_drives) {
    if (Result<std::vector<ReportDrive>> drives = providers.list_drives(); drives) {
      e.extra["disk_drives"] = WriterDump(DrivesJson(*drives));
    }
  }
  e.extra["cost"] = WriterDump(json(logging::DurationText(r.cost)));
  e.extra["caller"] = WriterDump(json(r.caller));

  e.user_id = user_id;
  if (!device_uuid.empty()) e.user_data["device_uuid"] = device_uuid;

  // Fields come after the built-in extras, so a field whose key is "cost" or "caller" takes the
  // place of the built-in value.
  for (const auto& [key, value] : r.fields) {
    const bool tag = std::find(std::begin(kFieldsToTags), std::end(kFieldsToTags), key) !=
                     std::end(kFieldsToTags);
    if (tag) {
      e.tags[key] = TagText(value);
    } else {
      e.extra[key] = WriterDump(FieldJson(value));
    }
  }

  if (providers.emulator_version) {
    if (std::optional<std::string> v = providers.emulator_version()) {
      e.tags["emulator_engine_version"] = *v;
    }
  }

  e.exception_type = e.level;
  // With an error, the exception carries only its text while the message has both: "disk full"
  // against "install failed: disk full".
  e.exception_value = r.error ? r.error.message() : e.message;
  const stacktrace::StackTrace& stack = r.stack_trace.empty() ? reporting_stack : r.stack_trace;
  for (const stacktrace::Frame& frame : stack.frames()) {
    // Resolving may read debug information, which is slow the first time.
    stacktrace::ResolvedFrame f = stacktrace::Resolve(frame);
    if (IsUnknown(f)) continue;
    e.frames.push_back({std::move(f.function), std::move(f.file), f.line});
  }
  return e;
}

}  // namespace internal

// The options are shared and const because queued closures hold them as well and may run while the
// writer goes on, or after it is gone.
SentryWriter::SentryWriter(std::shared_ptr<sentry::Client> client, SentryOptions options,
                           logging::Level level)
    : level_(level),
      client_(std::move(client)),
      options_(std::make_shared<const SentryOptions>(std::move(options))) {}

void SentryWriter::Write(const logging::Log& record) {
  if (record.level < level()) return;
  // If SetLevel lowers the level, DEBUG and INFO records are sampled at the same rate as WARN.
  if (record.level <= Level::kWarn) {
    const double draw = options_->random ? options_->random() : DefaultRandom();
    // Written as a negated comparison, this also drops the record when a custom source returns
    // NaN.
    if (!(draw <= kWarnSampleRate)) return;
  }
  std::optional<logging::Log> masked = MaskSecrets(record);
  auto rec = std::make_shared<const logging::Log>(masked ? std::move(*masked) : record);
  stacktrace::StackTrace reporting;
  // The stack must be taken here, since on the sender's thread it would no longer show the logging
  // call.
  if (rec->stack_trace.empty()) reporting = stacktrace::StackTrace::Capture(0);
  const logging::UserInfo& user = logging::GetUserInfo();
  // A record written where nothing may wait for a resolution (the stop)
  // keeps its unresolved frames as addresses in the event too, so that the
  // flush does not wait for the sender to read debug information.
  std::optional<std::string> id = client_->Capture(
      [rec, user_id = user.ID(), device_uuid = user.DeviceUUID(), reporting = std::move(reporting),
       options = options_, addresses_only = stacktrace::AddressesOnly()] {
        // The optional lives until the closure returns, so the address-only state seen by the
        // logging thread covers the whole of BuildEvent on the sender.
        std::optional<stacktrace::ScopedAddressesOnly> addresses;
        if (addresses_only) addresses.emplace();
        return internal::BuildEvent(*rec, user_id, device_uuid, reporting, *options);
      });
  if (id) {
    WriteLine(options_->report_fd, "sentry: captured event " + *id);
  } else {
    WriteLine(options_->report_fd, "sentry: failed to capture event " + Summary(*rec));
  }
}

Error SentryWriter::Flush() {
  (void)client_->Flush(kFlushTimeout);
  // A flush that runs out of time is not an error to the caller; the client's answer is discarded.
  return nullptr;
}

std::shared_ptr<SentryWriter> NewSentry() { return NewSentry(SentryOptions{}); }

std::shared_ptr<SentryWriter> NewSentry(SentryOptions options) {
  if (buildinfo::IsDevelopment()) return nullptr;
  if (options.dsn.empty()) options.dsn = SentryDSN(buildinfo::Get().region);
  if (options.environment.empty()) options.environment = SentryEnvironment();
  if (options.release.empty()) options.release = SentryRelease();

  sentry::ClientOptions client_options;
  // The settings are copied, not moved, because the options themselves move into the writer
  // further down.
  client_options.dsn = options.dsn;
  client_options.environment = options.environment;
  client_options.release = options.release;
  client_options.queue_capacity = options.queue_capacity;
  client_options.request_timeout = options.request_timeout;
  Result<std::shared_ptr<sentry::Client>> client = sentry::Client::New(std::move(client_options));
  if (!client) {
    // This goes to standard error and not to report_fd, which carries the capture lines.
    WriteLine(STDERR_FILENO, "error reports are off: " + client.error().message());
    return nullptr;
  }
  return std::make_shared<SentryWriter>(std::move(*client), std::move(options));
}

}  // namespace lumora::core::logging_sinks
