/*
 * Answers telemetry calls without uploading or queueing anything, and resolves icon paths from the
 * local file system alone. All telemetry calls go to one shared object that has no fields, so no
 * call depends on an earlier one and concurrent calls need no lock. Uploads check their events and
 * then drop them, while the operations that would begin or seal something end in an error even for
 * valid input. The icon look-up reports each refusal as an empty string.
 */
#include "ui_api/launcher/standins.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "apis/lumpc/launcher/launcher.pb.h"
#include "core/api_errors/api_errors.h"
#include "core/pathx/pathx.h"
#include "core/textx/textx.h"

namespace lumora::ui_api::launcher {
namespace {

constexpr std::size_t kMaxABBatch = 100;
constexpr std::size_t kMaxOwnerBytes = 128;
constexpr std::size_t kMaxIconPathBytes = 2048;

// The four dash positions split 36 characters into hex groups of 8, 4, 4, 4 and 12. Either letter
// case passes; version and variant digits are not checked.
bool IsUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// Digits only, of a positive number that fits 64 signed bits (a value beyond
// the range is refused, never thrown).
bool PositiveDecimal(const std::string& s) {
  // The largest signed 64-bit value, 9223372036854775807, has 19 digits. Leading zeros count too,
  // so a 1 padded with zeros to 20 characters is refused.
  if (s.empty() || s.size() > 19) return false;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  long long v = 0;
  // 9999999999999999999 passes the length test but is out of range, which from_chars reports
  // through ec.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && v > 0;
}

// Returns the first problem found. The presence loop must stay ahead of the parse, because
// f.at("extra") throws when the key is absent.
Error CheckABEvent(const pb::Event& event) {
  const auto& f = event.fields();
  for (const char* key : {"uid", "experiment_label", "policy_code", "extra"}) {
    auto it = f.find(key);
    if (it == f.end() || it->second.empty()) return errors::Newf("AB log missing {}", key);
  }
  auto base = f.find("policy_base");
  if (base == f.end() || (base->second != "true" && base->second != "false")) {
    return errors::New("invalid AB policy_base");
  }
  auto time = f.find("time");
  if (time == f.end() || !PositiveDecimal(time->second)) return errors::New("invalid AB time");
  // With exceptions off, malformed text yields a discarded value, which is not an object, so
  // broken JSON and valid JSON such as [1] get the same error.
  if (!nlohmann::json::parse(f.at("extra"), nullptr, false).is_object()) {
    return errors::New("invalid AB extra");
  }
  return nullptr;
}

class NoOpTelemetry final : public Telemetry {
 public:
  Events UploadRawAPMEvents(const Events& events) override {
    Events left;
    for (const pb::Event& e : events) {
      if (e.fields().empty()) left.push_back(e);
    }
    return left;
  }

  Error UploadRawABEvents(const Events& events) override {
    if (events.size() > kMaxABBatch) return errors::New("AB log batch exceeds 100 events");
    for (const pb::Event& e : events) RETURN_IF_ERROR(CheckABEvent(e));
    return nullptr;
  }

  Events ResolveHeartbeatEvents(Events events) override { return events; }

  Error UploadTrackingEvents(const Events& events) override {
    for (const pb::Event& e : events) {
      if (!e.tracking_context_id().empty()) {
        return errors::New("invalid tracking event ownership");
      }
      if (e.tracking_sequence() != 0 || e.occurred_at_ms() != 0) {
        return errors::New("incomplete tracking event ownership");
      }
    }
    return nullptr;
  }

  Result<std::unique_ptr<pb::BeginHeartbeatResponse>> BeginHeartbeat(
      const pb::BeginHeartbeatRequest&) override {
    return Fail(api_errors::NewWithCode(api_errors::kCodeForbidden,
                                        "heartbeat ledger requires Windows CN"));
  }

  Result<std::unique_ptr<pb::BeginTrackingContextResponse>> BeginTrackingContext(
      const pb::BeginTrackingContextRequest& req) override {
    if (req.owner_id().empty() || req.owner_id().size() > kMaxOwnerBytes) {
      return Fail(errors::New("invalid tracking owner"));
    }
    return Fail(errors::New("tracking contexts are not available"));
  }

  Result<std::unique_ptr<pb::SealTrackingContextResponse>> SealTrackingContext(
      const pb::SealTrackingContextRequest& req) override {
    if (!IsUUID(req.context_id())) return Fail(errors::New("invalid tracking context"));
    return Fail(errors::New("tracking contexts are not available"));
  }
};

}  // namespace

std::shared_ptr<Telemetry> StandInTelemetry() {
  // Never destroyed: tasks may still use it while the process exits.
  static const auto* t = new std::shared_ptr<Telemetry>(std::make_shared<NoOpTelemetry>());
  return *t;
}

std::string StandInPrepareLocalFileIcon(std::string_view source_path) {
  const std::string_view trimmed = core::textx::TrimSpace(source_path);
  if (trimmed.empty() || trimmed.size() > kMaxIconPathBytes) return "";
  // c_str() ends at a NUL, so stat would test a shorter path than the one returned.
  if (trimmed.find('\0') != std::string_view::npos) return "";
  if (trimmed.find("://") != std::string_view::npos) return "";  // a remote path
  std::error_code ec;
  std::filesystem::path p(std::string{trimmed});
  if (p.is_relative()) {
    p = std::filesystem::absolute(p, ec);
    if (ec) return "";
  }
  const std::string path = core::pathx::Clean(p.string());
  struct stat st {};
  // stat follows symbolic links, so a link to a directory is refused and a dangling link fails.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return "";
  const std::string ext = core::textx::AsciiLower(std::filesystem::path(path).extension().string());
  static constexpr std::array<std::string_view, 7> kPictures = {".png", ".jpg", ".jpeg", ".ico",
                                                                ".bmp", ".gif", ".webp"};
  if (std::find(kPictures.begin(), kPictures.end(), ext) == kPictures.end()) return "";
  return path;
}

std::vector<std::string> StandInComplianceOpenClientIds() { return {}; }

}  // namespace lumora::ui_api::launcher
