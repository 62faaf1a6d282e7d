/*
 * Reads the sealed log-service record from the application's resources and joins it with its key
 * from the system's key store. The file is found, read under a size limit and checked field by
 * field before the key is asked for, so a malformed file never reaches the key store. Failures
 * after the file is found pass through one helper that logs the cause and returns none; the sealed
 * text itself is not opened here.
 */
#include "settings/settings/internal/installed_sls_record.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "core/logging/logging.h"
#include "core/procself/resources.h"
#include "platform/keystore/keystore.h"
#include "settings/slscredentials/slscredentials.h"

namespace lumora::settings::internal {
namespace {

constexpr std::size_t kMaxRecordFile = 64 * 1024;

const logging::Logger& Log() {
  // Allocated once and never destroyed, so logging still works while the process exits.
  static const auto* l = new logging::Logger(logging::Named("settings"));
  return *l;
}

std::optional<SealedSLSRecord> Unusable(const std::string& path, const std::string& cause) {
  Log().Warnw("sealed SLS credential record unusable", "path", path, "error", cause);
  return std::nullopt;
}

}  // namespace

std::optional<SealedSLSRecord> ReadInstalledSLSRecord() {
  const std::string path = core::procself::FindResource(kSLSRecordResource);
  if (path.empty()) {
    Log().Infow("no sealed SLS credential record", "resource", std::string(kSLSRecordResource));
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Unusable(path, "cannot open the file");
  std::string text;
  // Asks for one byte more than allowed: a file of 65536 bytes fits, while a larger one fills all
  // 65537 and is refused without being read to its end.
  text.resize(kMaxRecordFile + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxRecordFile) return Unusable(path, "file too large");
  SealedSLSRecord record;
  // With exceptions off, bad JSON gives a discarded value, which is not an object and fails the
  // next test.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return Unusable(path, "not a JSON object");
  const auto env = doc.find("environment");
  const auto version = doc.find("version");
  const auto sealed = doc.find("sealed");
  if (env == doc.end() || !env->is_string() || version == doc.end() ||
      !version->is_number_integer() || sealed == doc.end() || !sealed->is_string()) {
    return Unusable(path, "missing or mistyped environment, version or sealed");
  }
  record.environment = env->get<std::string>();
  record.version = version->get<int>();
  record.sealed_base64 = sealed->get<std::string>();
  Result<std::optional<std::string>> key = platform::keystore::Read(kSLSKeyItem);
  if (!key) return Unusable(path, "read key: " + key.error().message());
  // A read that worked but found no item is separate from a failed read, and is logged with its
  // own cause.
  if (!*key) return Unusable(path, "no key in the key store");
  record.key_base64 = std::move(**key);
  return record;
}

}  // namespace lumora::settings::internal
