/*
 * Turns sync records into strict JSON and replaces their files atomically. A save runs validate,
 * encode, resolve the name under the store directory, then AtomicWrite; a load resolves, reads,
 * parses, checks the fields by type and runs the same validator, so both directions enforce the
 * same rules. The pending baseline and the file task are two separate files tied together by an
 * equal task id. Because the pending baseline lives inside the task directory, PromotePending has
 * to run before CleanupTask, or the prepared baseline is deleted with the rest.
 */
#include "pcsave/pcsave/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>

#include "core/filex/filex.h"
#include "core/pathx/pathx.h"
#include "core/randx/randx.h"
#include "core/textx/textx.h"
#include "pcsave/pcsave/paths.h"
#include "platform/filesync/filesync.h"

namespace lumora::pcsave {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

constexpr std::string_view kBaselineName = "local_baseline.json";
// Lies below kTaskDir, so CleanupTask removes a pending baseline that was not promoted.
constexpr std::string_view kPendingName = "task/pending_baseline.json";
constexpr std::string_view kTaskName = "task/task.json";
constexpr std::string_view kTaskDir = "task";
constexpr std::string_view kFilesDir = "task/files/";
// Bounds the retries on a taken temporary name; any other open error ends the loop at once.
constexpr int kTempTries = 10000;

// Builds the error for this file's own checks. It already matches ErrInvalidRecord, so callers
// return it as it is and do not pass it through InvalidRecord again.
Error Record(std::string text) { return InvalidRecord(errors::New(std::move(text))); }

// Splits at the last slash into directory and name: "/a/b" gives "/a" and "b", "/a" gives "/" and
// "a", and "b" gives "." and "b". "/" gives itself as its own parent, which is why Store::New
// tests for the root before climbing further.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Creates `dir` and its missing parents with mode 0700.
Error MakeDirs(const std::string& dir) {
  // Starting at 1 skips the leading slash of an absolute path. For "/a/b" the first pass makes
  // "/a" and the second, which finds no further slash, makes "/a/b".
  std::string p;
  std::size_t start = 1;
  while (start <= dir.size()) {
    std::size_t slash = dir.find('/', start);
    if (slash == std::string::npos) slash = dir.size();
    p = dir.substr(0, slash);
    // EEXIST is accepted because most parents normally exist already and another process may
    // create one at the same moment.
    if (!p.empty() && ::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) {
      return errors::PathErrorFromErrno("mkdir", p, errno);
    }
    start = slash + 1;
  }
  return nullptr;
}

// Loops because write may take only part of the data; the part taken is dropped from the front and
// the rest is tried again. An interrupted call (EINTR) wrote nothing and is simply repeated.
Error WriteAll(int fd, std::string_view content, const std::string& path) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::PathErrorFromErrno("write", path, errno);
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return nullptr;
}

// Joins eight random bytes, first byte highest, into one number: bytes 0,0,0,0,0,0,1,2 give 1 *
// 256 + 2 = 258. The decimal text has at most 20 digits and contains no slash, so it can stand
// inside a file name.
std::string RandomDecimal() {
  std::uint8_t bytes[8];
  core::randx::SecureRandom(std::span<std::uint8_t>(bytes));
  std::uint64_t v = 0;
  for (std::uint8_t b : bytes) v = (v << 8) | b;
  return std::to_string(v);
}

// ---------------------------------------------------------------- strict JSON

bool Present(const Json& object, std::string_view key) {
  // A null member counts as absent, for required and optional fields alike.
  const auto it = object.find(key);
  return it != object.end() && !it->is_null();
}

// Reports the first key in list order that is absent or null. Call it before the getters: they
// accept an absent key silently, and at() throws on one.
Error Require(const Json& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (!Present(object, key)) return Record("missing field " + std::string(key));
  }
  return nullptr;
}

Error WrongType(std::string_view key, std::string_view want) {
  return Record("cannot decode field " + std::string(key) + " as " + std::string(want));
}

// Reads an optional or required member; an absent or null one leaves the
// value as it is (Require tests presence first where it is required).
Error GetU64(const Json& o, std::string_view key, std::uint64_t max, std::uint64_t* out) {
  // Success with *out untouched, so an optional field keeps the default its struct was built with.
  if (!Present(o, key)) return nullptr;
  const Json& v = o.at(key);
  // The parser stores negative numbers as signed and numbers such as 1.0 or ones beyond 64 bits as
  // floating point, so the type test refuses them all before get could convert them.
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max) {
    return WrongType(key, "an unsigned number in range");
  }
  *out = v.get<std::uint64_t>();
  return nullptr;
}

// Takes the limit from the target type, so the narrowing cast cannot lose bits: for the 32-bit
// revision 4294967295 passes and 4294967296 is an invalid record.
template <typename T>
Error GetUnsigned(const Json& o, std::string_view key, T* out) {
  // Starts from the current value so that an absent key writes the same value back.
  std::uint64_t v = *out;
  RETURN_IF_ERROR(GetU64(o, key, std::numeric_limits<T>::max(), &v));
  *out = static_cast<T>(v);
  return nullptr;
}

Error GetI64(const Json& o, std::string_view key, std::int64_t* out) {
  if (!Present(o, key)) return nullptr;
  const Json& v = o.at(key);
  // Non-negative numbers are stored as unsigned, and is_number_integer is true for them too, so
  // this case comes first. Without it 9223372036854775808, one above the signed maximum, would
  // turn negative in the conversion.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() >
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return WrongType(key, "a signed 64-bit number");
    }
  } else if (!v.is_number_integer()) {
    return WrongType(key, "a signed 64-bit number");
  }
  *out = v.get<std::int64_t>();
  return nullptr;
}

Error GetString(const Json& o, std::string_view key, std::string* out) {
  if (!Present(o, key)) return nullptr;
  const Json& v = o.at(key);
  if (!v.is_string()) return WrongType(key, "a string");
  *out = v.get<std::string>();
  return nullptr;
}

Error GetBool(const Json& o, std::string_view key, bool* out) {
  if (!Present(o, key)) return nullptr;
  const Json& v = o.at(key);
  if (!v.is_boolean()) return WrongType(key, "a boolean");
  *out = v.get<bool>();
  return nullptr;
}

// Appends to the list rather than replacing it, so callers pass an empty one. A null element is
// refused, unlike a null member, which counts as absent.
Error GetStrings(const Json& o, std::string_view key, std::vector<std::string>* out) {
  if (!Present(o, key)) return nullptr;
  const Json& v = o.at(key);
  if (!v.is_array()) return WrongType(key, "a list of strings");
  for (const Json& e : v) {
    if (!e.is_string()) return WrongType(key, "a list of strings");
    out->push_back(e.get<std::string>());
  }
  return nullptr;
}

// The parser reports bad syntax by throwing; the exception stops here and becomes an invalid
// record. The object test matters to the callers, since member access with at() throws on other
// JSON types. Unknown keys are not an error.
Result<Json> ParseObject(std::string_view text) {
  Json j;
  try {
    j = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Fail(Record(e.what()));
  }
  if (!j.is_object()) return Fail(Record("record is not a JSON object"));
  return j;
}

// The three limits are missing from the required list on purpose of the format: a record without
// them decodes, and the fields keep the values Cfg starts with.
Error DecodeCfg(const Json& c, Cfg* cfg) {
  if (!c.is_object()) return WrongType("cfg", "an object");
  RETURN_IF_ERROR(Require(c, {"root", "sub_dir", "pattern", "recursive"}));
  RETURN_IF_ERROR(GetUnsigned(c, "root", &cfg->Root));
  RETURN_IF_ERROR(GetString(c, "sub_dir", &cfg->SubDir));
  RETURN_IF_ERROR(GetString(c, "pattern", &cfg->Pattern));
  RETURN_IF_ERROR(GetBool(c, "recursive", &cfg->Recursive));
  RETURN_IF_ERROR(GetUnsigned(c, "file_cnt_limit", &cfg->FileCntLimit));
  RETURN_IF_ERROR(GetUnsigned(c, "file_size_limit", &cfg->FileSizeLimit));
  RETURN_IF_ERROR(GetUnsigned(c, "total_size_limit", &cfg->TotalSizeLimit));
  return nullptr;
}

Error DecodeRecord(const Json& r, FileRecord* out) {
  // An element of the list that is not an object is reported under the list's name, since it has
  // no key of its own.
  if (!r.is_object()) return WrongType("metadata", "a list of file records");
  RETURN_IF_ERROR(Require(r, {"path", "hash", "size", "modified_at", "uploaded_at"}));
  RETURN_IF_ERROR(GetString(r, "path", &out->Path));
  RETURN_IF_ERROR(GetString(r, "hash", &out->Hash));
  RETURN_IF_ERROR(GetUnsigned(r, "size", &out->Size));
  RETURN_IF_ERROR(GetI64(r, "modified_at", &out->ModifiedAt));
  RETURN_IF_ERROR(GetI64(r, "uploaded_at", &out->UploadedAt));
  return nullptr;
}

// Serialising throws on text that is not valid UTF-8, for example a file name with stray bytes;
// that becomes an error here, before anything is written.
Result<std::string> Dump(const OrderedJson& j) {
  try {
    return j.dump();
  } catch (const OrderedJson::exception& e) {
    return Fail(Record(e.what()));
  }
}

Result<std::string> EncodeFileTask(const FileTask& task) {
  OrderedJson j = OrderedJson::object();
  j["task_id"] = task.TaskID;
  j["actual_dir"] = task.ActualDir;
  // Set as an array before the loop, so an empty list is stored as [] and not as null, which
  // Require would refuse as missing on the next load. The same holds for delete_paths.
  j["write_paths"] = OrderedJson::array();
  for (const std::string& p : task.WritePaths) j["write_paths"].push_back(p);
  j["delete_paths"] = OrderedJson::array();
  for (const std::string& p : task.DeletePaths) j["delete_paths"].push_back(p);
  return Dump(j);
}

// Does not validate; the save methods do that first. The ordered JSON type keeps keys in the order
// they are assigned here, so moving a line changes the stored bytes.
Result<std::string> EncodeBaselineChecked(const Baseline& b) {
  OrderedJson j = OrderedJson::object();
  // Created as an array so that an empty manifest is written as [] and can be loaded again.
  OrderedJson metadata = OrderedJson::array();
  for (const FileRecord& r : b.Metadata) {
    OrderedJson o = OrderedJson::object();
    o["path"] = r.Path;
    o["hash"] = r.Hash;
    o["size"] = r.Size;
    o["modified_at"] = r.ModifiedAt;
    o["uploaded_at"] = r.UploadedAt;
    metadata.push_back(std::move(o));
  }
  j["metadata"] = std::move(metadata);
  j["revision"] = b.Revision;
  OrderedJson cfg = OrderedJson::object();
  cfg["root"] = b.Cfg.Root;
  cfg["sub_dir"] = b.Cfg.SubDir;
  cfg["pattern"] = b.Cfg.Pattern;
  cfg["recursive"] = b.Cfg.Recursive;
  cfg["file_cnt_limit"] = b.Cfg.FileCntLimit;
  cfg["file_size_limit"] = b.Cfg.FileSizeLimit;
  cfg["total_size_limit"] = b.Cfg.TotalSizeLimit;
  j["cfg"] = std::move(cfg);
  j["has_file_operations"] = b.HasFileOperations;
  // Left out when empty. DecodeBaseline asks for it only when has_file_operations is true.
  if (!b.TaskID.empty()) j["task_id"] = b.TaskID;
  return Dump(j);
}

// Runs the path check for its error alone; the resolved path is dropped because AtomicWrite goes
// on with its own cleaned target.
Error CheckTarget(const std::string& dir, const std::string& base) {
  Result<std::string> resolved = ResolvePath(dir, base);
  return resolved ? Error() : resolved.error();
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// ---------------------------------------------------------------- atomic write

Error AtomicWrite(const std::string& target_in, const std::function<Error(int fd)>& write,
                  const AtomicHooks& hooks) {
  ASSIGN_OR_RETURN(const std::string target, AbsoluteClean(target_in));
  const auto [dir, base] = SplitPath(target);
  // Checked before any directory is made, so that a refused target leaves no new directories, and
  // again afterwards, when the whole parent path exists.
  RETURN_IF_ERROR(CheckTarget(dir, base));
  RETURN_IF_ERROR(MakeDirs(dir));
  RETURN_IF_ERROR(CheckTarget(dir, base));

  std::string tmp;
  int fd = -1;
  for (int i = 0; i < kTempTries; ++i) {
    // The temporary file sits in the target's own directory because rename cannot cross file
    // systems.
    tmp = dir + "/.pcsave-" + RandomDecimal() + ".tmp";
    // O_EXCL makes the open fail on an existing name, so a file or link already there is never
    // reused. Only EEXIST leads to another random name.
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return errors::PathErrorFromErrno("open", tmp, errno);

  // Shared exit for failures before the replacement: closes the descriptor if it is still open,
  // removes the temporary file and hands the first error back unchanged.
  auto discard = [&](Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  if (Error err = write(fd); err) return discard(std::move(err));
  // The flush comes before the rename. In the other order a crash could leave the target name
  // pointing at content that never reached the disk.
  Error flushed = hooks.flush ? hooks.flush(fd, tmp) : platform::filesync::FullSync(fd, tmp);
  if (flushed) return discard(std::move(flushed));
  const int closed = ::close(fd);
  // Cleared even when close failed, so that discard does not close the number a second time; by
  // then another thread may have been given it.
  fd = -1;
  if (closed != 0) return discard(errors::PathErrorFromErrno("close", tmp, errno));
  // The write and flush can take a while, so the path is checked once more right before the target
  // is replaced.
  if (Error err = CheckTarget(dir, base); err) return discard(std::move(err));

  Error replaced;
  if (hooks.replace) {
    replaced = hooks.replace(tmp, target);
  } else if (::rename(tmp.c_str(), target.c_str()) != 0) {
    replaced = errors::PathErrorFromErrno("rename", tmp, errno);
  }
  ::unlink(tmp.c_str());  // gone after a successful rename
  // By now the temporary name is gone in either case: a rename moved it, and after a failed
  // replacement the unlink removed it.
  return replaced;
}

Error AtomicWriteBytes(const std::string& target, std::string_view content,
                       const AtomicHooks& hooks) {
  return AtomicWrite(
      target, [&](int fd) { return WriteAll(fd, content, target); }, hooks);
}

// Looks at two shapes only: a path error whose direct cause is ENOENT, and a bare ENOENT.
// VoidPendingTask and ForgetBaseline rely on this to tell a missing file from one that could not
// be read.
bool IsNotFound(const Error& err) {
  if (!err) return false;
  if (const auto* pe = dynamic_cast<const errors::PathError*>(err.info())) {
    const auto* se = dynamic_cast<const errors::SysError*>(pe->cause().info());
    return se != nullptr && se->number() == ENOENT;
  }
  const auto* se = dynamic_cast<const errors::SysError*>(err.info());
  return se != nullptr && se->number() == ENOENT;
}

Error InvalidRecord(const Error& cause) {
  // Passing null through lets callers wrap a validator's result directly, without testing it
  // first.
  if (!cause) return nullptr;
  return WithDetail(ErrInvalidRecord, cause.message());
}

// ---------------------------------------------------------------- validation

std::string NewTaskID() { return core::randx::UUID(); }

// Accepts 36 characters with dashes at 8, 13, 18 and 23 and hex digits of either case elsewhere.
// The id made only of zeros is refused, so it cannot serve as a task id. The loop ends at the
// first wrong character.
Error ValidateTaskID(std::string_view id) {
  bool ok = id.size() == 36;
  bool nil = true;
  for (std::size_t i = 0; ok && i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      ok = id[i] == '-';
    } else {
      ok = IsHex(id[i]);
      nil = nil && id[i] == '0';
    }
  }
  if (!ok || nil) return Record("invalid task UUID");
  return nullptr;
}

Error ValidateBaseline(const Baseline& b) {
  RETURN_IF_ERROR(InvalidRecord(ValidateManifest(b.Metadata)));
  RETURN_IF_ERROR(InvalidRecord(ValidateCfg(b.Cfg)));
  // Without file operations the task id is not looked at; SavePending clears it after this check.
  if (b.HasFileOperations) RETURN_IF_ERROR(ValidateTaskID(b.TaskID));
  return nullptr;
}

Error ValidateFileTask(const FileTask& task) {
  RETURN_IF_ERROR(ValidateTaskID(task.TaskID));
  // Comparing with the cleaned form refuses spellings such as "/a/../b" or "/a//b", so a stored
  // directory has one spelling.
  if (task.ActualDir.empty() || task.ActualDir.front() != '/' ||
      core::pathx::Clean(task.ActualDir) != task.ActualDir) {
    return Record("task directory must be a clean absolute path");
  }
  enum Kind { kWrite, kDelete };
  // Keyed by the lower-cased path and shared by both lists, so "Save/A.dat" and "save/a.dat"
  // collide, even when one is a write and the other a delete. The transparent comparison allows
  // the string_view lookup below.
  std::map<std::string, Kind, std::less<>> seen;
  auto collect = [&](const std::vector<std::string>& paths, Kind kind) -> Error {
    for (const std::string& p : paths) {
      RETURN_IF_ERROR(InvalidRecord(ValidateRelativePath(p)));
      if (!seen.emplace(LowerPath(p), kind).second) {
        return Record("duplicate task operation");
      }
    }
    return nullptr;
  };
  RETURN_IF_ERROR(collect(task.WritePaths, kWrite));
  RETURN_IF_ERROR(collect(task.DeletePaths, kDelete));
  for (const auto& [path, kind] : seen) {
    // Walks up the parents: for "a/b/c" it looks up "a/b", then "a". The test for cut > 0 keeps
    // cut - 1 from wrapping around.
    for (std::size_t cut = path.rfind('/'); cut != std::string::npos && cut > 0;
         cut = path.rfind('/', cut - 1)) {
      const auto it = seen.find(std::string_view(path).substr(0, cut));
      // Two operations of one kind cannot name both a file and something below it: writing "a" and
      // "a/b" would need "a" to be a file and a directory at once. Different kinds may, as when
      // the file "a" is deleted to make room for "a/b".
      if (it != seen.end() && it->second == kind) {
        return Record("task file conflicts with an operation parent directory");
      }
    }
  }
  return nullptr;
}

Result<Baseline> DecodeBaseline(std::string_view json, bool pending) {
  ASSIGN_OR_RETURN(const Json top, ParseObject(json));
  RETURN_IF_ERROR(Require(top, {"metadata", "revision", "cfg"}));
  Baseline b;
  RETURN_IF_ERROR(GetUnsigned(top, "revision", &b.Revision));
  const Json& metadata = top.at("metadata");
  if (!metadata.is_array()) return Fail(WrongType("metadata", "a list of file records"));
  RETURN_IF_ERROR(DecodeCfg(top.at("cfg"), &b.Cfg));
  for (const Json& element : metadata) {
    FileRecord r;
    RETURN_IF_ERROR(DecodeRecord(element, &r));
    b.Metadata.push_back(std::move(r));
  }
  // For the current baseline both fields are skipped even if present, so the result has no file
  // operations and an empty task id.
  if (pending) {
    RETURN_IF_ERROR(Require(top, {"has_file_operations"}));
    RETURN_IF_ERROR(GetBool(top, "has_file_operations", &b.HasFileOperations));
    if (b.HasFileOperations) {
      // A task_id of null passes this test but leaves TaskID empty, and ValidateBaseline then
      // refuses it as an invalid UUID.
      if (!top.contains("task_id")) return Fail(Record("missing field task_id"));
      RETURN_IF_ERROR(GetString(top, "task_id", &b.TaskID));
    }
  }
  RETURN_IF_ERROR(ValidateBaseline(b));
  return b;
}

Result<std::string> EncodeBaseline(const Baseline& baseline) {
  return EncodeBaselineChecked(baseline);
}

// ---------------------------------------------------------------- the store

Result<Store> Store::New(std::string_view dir_in) {
  // Climbs to the nearest existing ancestor, resolves that and puts the missing names back. With
  // only "/a" present, "/a/b/c" collects "c", then "b", and ends as the real path of "/a" followed
  // by "/b/c".
  ASSIGN_OR_RETURN(std::string existing, AbsoluteClean(dir_in));
  std::vector<std::string> missing;  // innermost first
  while (true) {
    struct stat st;
    // lstat sees a dangling link as existing, so the climb stops there and realpath reports the
    // error; the link is not mistaken for a name still to be created.
    if (::lstat(existing.c_str(), &st) == 0) break;
    if (errno != ENOENT) return Fail(errors::PathErrorFromErrno("lstat", existing, errno));
    if (existing == "/") return Fail(errors::PathErrorFromErrno("lstat", existing, ENOENT));
    const auto [parent, base] = SplitPath(existing);
    missing.push_back(base);
    existing = parent;
  }
  // With a null buffer realpath allocates the result, which must be released with free.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(existing.c_str(), nullptr),
                                                   &std::free);
  if (real == nullptr) return Fail(errors::PathErrorFromErrno("realpath", existing, errno));
  std::string dir(real.get());
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return Fail(errors::PathErrorFromErrno("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(errors::New("store parent is not a directory"));
  // Names were collected innermost first, so they are appended in reverse.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (dir != "/") dir += "/";
    dir += *it;
  }
  return Store(std::move(dir));
}

// The store itself keeps its hooks; only the copy's baseline, pending and file task writes use the
// new ones.
Store Store::WithWriteHooks(AtomicHooks hooks) const {
  Store copy = *this;
  copy.write_hooks_ = std::move(hooks);
  return copy;
}

Result<std::string> Store::Read(std::string_view name) const {
  ASSIGN_OR_RETURN(const std::string path, ResolvePath(dir_, name));
  // O_NOFOLLOW refuses a link in the last path part, also one put there after ResolvePath looked.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(errors::PathErrorFromErrno("open", path, errno));
  return core::filex::ReadOpenFile(fd, path);
}

Error Store::Write(std::string_view name, const std::string& json) const {
  ASSIGN_OR_RETURN(const std::string path, ResolvePath(dir_, name));
  return AtomicWriteBytes(path, json, write_hooks_);
}

Error Store::Remove(std::string_view name) const {
  ASSIGN_OR_RETURN(const std::string path, ResolvePath(dir_, name));
  // A file that is already gone counts as removed, so a repeated call succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return errors::PathErrorFromErrno("remove", path, errno);
  }
  return nullptr;
}

Result<Baseline> Store::LoadBaseline() const {
  ASSIGN_OR_RETURN(const std::string text, Read(kBaselineName));
  return DecodeBaseline(text, false);
}

// Tests the name only. A damaged pending record also gives true, while LoadPending fails on it.
Result<bool> Store::PendingExists() const {
  ASSIGN_OR_RETURN(const std::string path, ResolvePath(dir_, kPendingName));
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(errors::PathErrorFromErrno("lstat", path, errno));
}

Result<Baseline> Store::LoadPending() const {
  ASSIGN_OR_RETURN(const std::string text, Read(kPendingName));
  return DecodeBaseline(text, true);
}

Error Store::SaveBaseline(Baseline baseline) const {
  // Cleared before validation, so a leftover task id in the caller's value cannot make the save
  // fail.
  baseline.HasFileOperations = false;
  baseline.TaskID.clear();
  RETURN_IF_ERROR(ValidateBaseline(baseline));
  ASSIGN_OR_RETURN(const std::string json, EncodeBaselineChecked(baseline));
  return Write(kBaselineName, json);
}

Error Store::SavePending(Baseline baseline) const {
  // With file operations set, a missing or malformed task id stops the save before the old pending
  // file is touched.
  RETURN_IF_ERROR(ValidateBaseline(baseline));
  if (!baseline.HasFileOperations) baseline.TaskID.clear();
  ASSIGN_OR_RETURN(const std::string json, EncodeBaselineChecked(baseline));
  return Write(kPendingName, json);
}

Result<std::string> Store::VoidPendingTask() const {
  ASSIGN_OR_RETURN(Baseline pending, LoadPending());
  Result<FileTask> task = LoadFileTask();
  if (!task) {
    // A missing or invalid task file cannot match the pending baseline, so there is nothing to
    // void. Other read errors are returned, because the task might still match.
    if (IsNotFound(task.error()) || errors::Is(task.error(), ErrInvalidRecord)) {
      return std::string();
    }
    return Fail(task.error());
  }
  // Also taken when the pending baseline has no file operations: its id is then empty, and a
  // loaded task always has a valid one.
  if (task->TaskID != pending.TaskID) return std::string();
  std::string id = NewTaskID();
  pending.TaskID = id;
  RETURN_IF_ERROR(SavePending(std::move(pending)));
  return id;
}

Error Store::ForgetBaseline() const {
  Result<Baseline> pending = LoadPending();
  if (pending) {
    // The pending baseline goes first; if that fails, the current one is still in place. One with
    // file operations stays, as its task id still refers to the file task.
    if (!pending->HasFileOperations) RETURN_IF_ERROR(Remove(kPendingName));
    return Remove(kBaselineName);
  }
  // With no readable pending record, only the current baseline is removed; an invalid pending file
  // stays where it is.
  if (IsNotFound(pending.error()) || errors::Is(pending.error(), ErrInvalidRecord)) {
    return Remove(kBaselineName);
  }
  return pending.error();
}

// A single rename, so readers see either the old baseline or the new one. The content is not
// decoded or rewritten: has_file_operations and task_id move along, and LoadBaseline ignores them.
// When nothing is pending, the rename fails and the current baseline stays.
Error Store::PromotePending() const {
  ASSIGN_OR_RETURN(const std::string from, ResolvePath(dir_, kPendingName));
  ASSIGN_OR_RETURN(const std::string to, ResolvePath(dir_, kBaselineName));
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return errors::PathErrorFromErrno("rename", from, errno);
  }
  return nullptr;
}

Error Store::SaveFileTask(std::string task_id, std::string actual_dir,
                          std::vector<std::string> write_paths,
                          std::vector<std::string> delete_paths) const {
  FileTask task{std::move(task_id), std::move(actual_dir), std::move(write_paths),
                std::move(delete_paths)};
  // Validated before encoding, so a conflicting set of paths leaves the stored task unchanged.
  RETURN_IF_ERROR(ValidateFileTask(task));
  ASSIGN_OR_RETURN(const std::string json, EncodeFileTask(task));
  return Write(kTaskName, json);
}

Result<FileTask> Store::LoadFileTask() const {
  ASSIGN_OR_RETURN(const std::string text, Read(kTaskName));
  ASSIGN_OR_RETURN(const Json j, ParseObject(text));
  RETURN_IF_ERROR(Require(j, {"task_id", "actual_dir", "write_paths", "delete_paths"}));
  FileTask task;
  RETURN_IF_ERROR(GetString(j, "task_id", &task.TaskID));
  RETURN_IF_ERROR(GetString(j, "actual_dir", &task.ActualDir));
  RETURN_IF_ERROR(GetStrings(j, "write_paths", &task.WritePaths));
  RETURN_IF_ERROR(GetStrings(j, "delete_paths", &task.DeletePaths));
  // The stored paths go through the same checks as on saving, so an edited or damaged file cannot
  // bring in paths that SaveFileTask would refuse.
  RETURN_IF_ERROR(ValidateFileTask(task));
  return task;
}

Result<std::string> Store::FilePath(std::string_view hash) const {
  // The hash becomes a file name, so its form is checked before it is joined to the path. Whether
  // the snapshot exists is not tested.
  if (!IsSha256Hex(hash)) return Fail(Record("invalid SHA-256 for " + QuotePath(hash)));
  return ResolvePath(dir_, std::string(kFilesDir) + std::string(hash));
}

Error Store::CleanupTask() const {
  ASSIGN_OR_RETURN(const std::string path, ResolvePath(dir_, kTaskDir));
  std::error_code ec;
  // The error_code form reports failure through ec instead of throwing. The removal is not atomic:
  // after an error part of the directory may be gone, and the call can be repeated.
  std::filesystem::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return errors::PathErrorFromErrno("remove", path, ec.value());
  }
  return nullptr;
}

}  // namespace lumora::pcsave
