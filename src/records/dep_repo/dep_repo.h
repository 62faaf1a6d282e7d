// The records of prerequisite installers: one `Dep` per installer file in the
// database bucket "dep", keyed by the installer's MD5 exactly as the server
// gave it, so that an installer that ran successfully is not run again and
// the outcome of the last try can be shown. Records are never deleted.
//
//   Repo repo(db);
//   Result<std::vector<Dep>> fresh = repo.SaveNotInstalled(ctx, package.dependency());
//
// `List` reads every record (values that do not decode are skipped).
// `Save` writes records under their MD5 in one write transaction (records
// without an MD5 are skipped with a warning; nothing to write means no
// transaction). `SaveNotInstalled` keeps the "common" dependencies that have a
// download MD5 and no stored record with `installed` true, stores them as not
// installed (clearing the error fields of an older record) and returns them.
//
// Errors: a missing bucket is "bucket dep not found" (wrapping
// boltdb::ErrBucketNotFound); the store's own errors otherwise.
// Threads: any thread; the store serialises the writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "apis/model/pc_package.pb.h"
#include "core/context/context.h"
#include "core/errors/error.h"
#include "dep/dep.pb.h"

namespace lumora::core::boltdb {
class Db;
}  // namespace lumora::core::boltdb

namespace lumora::records::dep_repo {

using Dep = ::dep::Dep;
using PackageDependency = ::apis::model::PackageDependency;
using Dependencies = google::protobuf::RepeatedPtrField<PackageDependency>;

inline constexpr std::string_view kBucket = "dep";
// The only dependency type that is installed.
inline constexpr std::string_view kTypeCommon = "common";

// A record of `dependency` with `installed` false; none from none.
std::optional<Dep> FromPackageDependency(const PackageDependency* dependency,
                                         std::uint64_t package_id);

class Repo {
 public:
  // `db` must outlive the repo.
  explicit Repo(core::boltdb::Db& db) : db_(db) {}

  Result<std::vector<Dep>> List(const Context& ctx) const;
  Error Save(const Context& ctx, const std::vector<Dep>& deps);
  Result<std::vector<Dep>> SaveNotInstalled(const Context& ctx, const Dependencies& dependencies);

 private:
  core::boltdb::Db& db_;
};

}  // namespace lumora::records::dep_repo
