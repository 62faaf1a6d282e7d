/*
 * Keeps one stored record per installer file and works out which of a package's dependencies still
 * have to run. SaveNotInstalled drives the rest: it reads the stored records through List, filters
 * the incoming dependencies against them, builds records with FromPackageDependency and writes
 * those through Save. The read and the write are two separate transactions.
 */
#include "records/dep_repo/dep_repo.h"

#include <map>
#include <string>
#include <utility>

#include "core/boltdb/boltdb.h"
#include "core/logging/logging.h"

namespace lumora::records::dep_repo {
namespace {

namespace boltdb = core::boltdb;

// The logger is allocated once and never destroyed, so it stays usable while the process exits.
const logging::Logger& Log() {
  static const logging::Logger& logger = *new logging::Logger(logging::Named("dep_repo"));
  return logger;
}

// Save passes its result through here even on success, so a null error has to come out as null.
Error BucketError(const Error& err) {
  if (errors::Is(err, boltdb::ErrBucketNotFound)) {
    return errors::WithCause(fmt::format("bucket {} not found", kBucket), err);
  }
  return err;
}

}  // namespace

std::optional<Dep> FromPackageDependency(const PackageDependency* dependency,
                                         std::uint64_t package_id) {
  if (dependency == nullptr) return std::nullopt;
  Dep d;
  d.set_type(dependency->dependency_type());
  d.set_file_path(dependency->file_path());
  d.set_package_id(package_id);
  d.set_name(dependency->name());
  for (const std::string& a : dependency->args()) d.add_args(a);
  // Without a download the file fields keep their defaults, and Save skips such a record because
  // its MD5 is empty.
  if (dependency->has_download()) {
    const auto& dl = dependency->download();
    d.set_file_name(dl.name());
    d.set_file_size(dl.size());
    d.set_file_md5(dl.md5());
    d.set_download_url(dl.download_url());
  }
  d.set_installed(false);
  return d;
}

Result<std::vector<Dep>> Repo::List(const Context& /*ctx*/) const {
  std::vector<std::string> values;
  Error err = db_.View([&](boltdb::Tx& tx) -> Error {
    values.clear();
    ASSIGN_OR_RETURN(boltdb::Bucket bucket, tx.GetBucket(kBucket));
    return bucket.ForEach([&](std::string_view, std::optional<std::string_view> value) -> Error {
      // Copying into owned strings lets the decoding below run after the read transaction has
      // ended.
      if (value) values.emplace_back(*value);
      return nullptr;
    });
  });
  if (err) return Fail(BucketError(err));
  std::vector<Dep> out;
  out.reserve(values.size());
  for (const std::string& v : values) {
    Dep d;
    if (d.ParseFromString(v)) out.push_back(std::move(d));
  }
  return out;
}

Error Repo::Save(const Context& /*ctx*/, const std::vector<Dep>& deps) {
  std::vector<std::pair<std::string, std::string>> writes;
  for (const Dep& d : deps) {
    if (d.file_md5().empty()) {
      Log().Warnw("Save Dep: md5 is empty, skipped", "name", d.name(), "package_id",
                  d.package_id());
      continue;
    }
    std::string data;
    // Encoding comes before the transaction opens, so a record that fails to encode stops the call
    // with nothing written.
    if (!d.SerializeToString(&data)) {
      return errors::Wrap(errors::New("failed to encode record"), "marshal Dep");
    }
    writes.emplace_back(d.file_md5(), std::move(data));
  }
  if (writes.empty()) return nullptr;
  return BucketError(db_.Update([&](boltdb::Tx& tx) -> Error {
    ASSIGN_OR_RETURN(boltdb::Bucket bucket, tx.GetBucket(kBucket));
    // Put replaces the whole value: two records with one MD5 leave the later one.
    for (const auto& [key, value] : writes) RETURN_IF_ERROR(bucket.Put(key, value));
    return nullptr;
  }));
}

Result<std::vector<Dep>> Repo::SaveNotInstalled(const Context& ctx,
                                                const Dependencies& dependencies) {
  if (dependencies.empty()) return std::vector<Dep>();
  ASSIGN_OR_RETURN(std::vector<Dep> stored, List(ctx));
  std::map<std::string, bool> installed;
  for (const Dep& d : stored) installed[d.file_md5()] = d.installed();
  std::vector<Dep> fresh;
  for (const PackageDependency& dependency : dependencies) {
    if (dependency.dependency_type() != kTypeCommon) continue;
    if (!dependency.has_download() || dependency.download().md5().empty()) continue;
    auto it = installed.find(dependency.download().md5());
    // A stored record that is not installed passes this test, so a failed installer is offered
    // again.
    if (it != installed.end() && it->second) continue;
    // A dependency listed twice is returned twice, though both share one stored record.
    fresh.push_back(*FromPackageDependency(&dependency, 0));
  }
  if (fresh.empty()) return fresh;
  RETURN_IF_ERROR(Save(ctx, fresh));
  return fresh;
}

}  // namespace lumora::records::dep_repo
