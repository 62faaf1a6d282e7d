/*
 * Ties the generic runtime record store to one bucket and key and derives the file paths that
 * belong to the record. `Names` feeds both the base class of each `Runtime` and the process-wide
 * repo, so records made directly and records loaded share the same key and messages. The free
 * functions hand over to that one repo.
 */
#include "records/instant_games_runtime_repo/instant_games_runtime_repo.h"

#include <string>

#include "core/boltdb/boltdb.h"
#include "core/logging/logging.h"
#include "core/platformpath/platformpath.h"

namespace lumora::records::instant_games_runtime_repo {
namespace {

namespace boltdb = core::boltdb;
namespace platformpath = core::platformpath;
using runtime_record::JoinPath;

inline const Error& ErrUndecodable = errors::Sentinel("undecodable runtime record");

const runtime_record::Names& Names() {
  // Never destroyed: tasks may still use it while the process exits.
  static const runtime_record::Names& names = *new runtime_record::Names{
      .bucket = kBucket,
      .key = kKey,
      .unread = ErrUnreadRuntimeRecord,
      .save_context = "save runtime",
      .undecodable = ErrUndecodable,
      .read_failed = "failed to get runtime",
      .absent = "",  // nothing stored: an empty record, not logged
      .decode_failed = "failed to unmarshal runtime",
  };
  return names;
}

// The language guards the first initialisation of a local static, so threads calling at the same
// time share one repo.
runtime_record::Repo<Runtime>& Process() {
  // Never destroyed: references to its records stay valid for the whole process.
  static auto* repo = new runtime_record::Repo<Runtime>(Names(), "instant_games_runtime_repo");
  return *repo;
}

}  // namespace

Runtime::Runtime(RuntimeRecord record, Error load_error)
    : StoredRecord(Names(), std::move(record), std::move(load_error)) {}

std::unique_ptr<Runtime> NewRuntimeFromProto(RuntimeRecord record) {
  return std::make_unique<Runtime>(std::move(record));
}

std::string Runtime::BaseDir() const {
  return JoinPath({platformpath::Current().SupportDir, "instant_games_runtime"});
}
std::string Runtime::DownloadDir() const { return JoinPath({BaseDir(), "download"}); }
std::string Runtime::DownloadVersionFile() const {
  // Fetched once into a local copy, so the presence test and the code agree even if another thread
  // changes the pending version in between.
  std::optional<RuntimeVersion> v = NewVersion();
  return JoinPath({DownloadDir(), std::to_string(v ? v->code() : 0) + ".dat"});
}
std::string Runtime::RuntimeDir() const {
  // Lies beside `BaseDir`, not inside it, so downloads and the installed application do not share
  // a folder.
  return JoinPath({platformpath::Current().SupportDir, "minigame"});
}
std::string Runtime::ExePath() const {
  // Follows the macOS bundle layout, in which this executable bears the bundle's name without
  // ".app".
  return JoinPath(
      {RuntimeDir(), "Lumora Vorariz Orave.app", "Contents", "MacOS", "Lumora Vorariz Orave"});
}

std::unique_ptr<Runtime> Load(const boltdb::Db& db) { return Process().Load(db); }

Runtime& Get() { return Process().Get(); }

Error Save(Runtime& runtime) { return Process().Save(runtime); }

namespace internal {
void ResetForTesting() { Process().Reset(); }  // the old one is kept alive
}  // namespace internal

}  // namespace lumora::records::instant_games_runtime_repo
