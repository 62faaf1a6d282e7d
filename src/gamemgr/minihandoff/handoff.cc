/*
 * Turns hand-off records into JSON and back, moves them between disk and memory, and judges
 * whether a receipt or a PC game record agrees with one. Encoding appends to one string through
 * small key and value helpers; decoding goes through Fields, and the same field decoder serves a
 * standalone record and one embedded in a receipt. Reading runs from path to bytes to record and
 * keeps the cause of a failure. Writing fills a temporary file beside the target, so encode,
 * flush, close and rename must stay in that order.
 */
#include "gamemgr/minihandoff/handoff.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/jsonquote/jsonquote.h"
#include "core/scopex/scope_exit.h"
#include "core/version/version.h"
#include "gamemgr/minihandoff/install_path.h"
#include "gamemgr/minihandoff/internal/json_fields.h"
#include "platform/filediag/filediag.h"

namespace lumora::gamemgr::minihandoff {
namespace {

using json = nlohmann::json;
using internal::Fields;
namespace game_repo = records::game_repo;
namespace model = records::model;

// Hand-off records are a few hundred bytes; anything this big is not one.
constexpr std::size_t kMaxRecordBytes = 4u << 20;

void Quoted(std::string& out, std::string_view text) {
  core::jsonquote::Append(out, text, core::jsonquote::Style::kHtmlSafe);
}

// Writes `"key":` after a comma when something came before.
void Key(std::string& out, std::string_view key) {
  // Looks at the last byte, so the opening brace must already be in `out`. After "{" no comma is
  // written; after `{"app_id":42` the last byte is "2" and one is. A nested object ends in "}", so
  // the key after it gets its comma too.
  if (out.back() != '{') out += ',';
  Quoted(out, key);
  out += ':';
}

void Text(std::string& out, std::string_view key, std::string_view value) {
  Key(out, key);
  Quoted(out, value);
}

// Leaving the key out loses nothing, because an absent key decodes to an empty text again.
void TextOmitEmpty(std::string& out, std::string_view key, std::string_view value) {
  if (!value.empty()) Text(out, key, value);
}

// The value keeps its own integer type, so signed and unsigned 64-bit fields both print over their
// full range.
void Number(std::string& out, std::string_view key, auto value) {
  Key(out, key);
  out += std::to_string(value);
}

// Appends the object without a newline; EncodeHandoff adds that. The order of the calls is the key
// order of the file, and the tests compare it byte for byte.
void EncodeHandoffObject(std::string& out, const Handoff& h) {
  out += '{';
  Number(out, "schema_version", h.schema_version);
  Text(out, "handoff_id", h.handoff_id);
  Text(out, "phase", h.phase);
  Number(out, "app_id", h.app_id);
  TextOmitEmpty(out, "flavor", h.flavor);
  Number(out, "package_id", h.package_id);
  Text(out, "package_version", h.package_version);
  if (h.pre_downloaded) {
    Key(out, "pre_downloaded");
    out += "true";
  }
  Text(out, "game_name", h.game_name);
  Text(out, "install_disk", h.install_disk);
  Text(out, "install_folder_name", h.install_folder_name);
  TextOmitEmpty(out, "install_dir", h.install_dir);
  Text(out, "manifest_id", h.manifest_id);
  Text(out, "staging_root", h.staging_root);
  Text(out, "game_dir", h.game_dir);
  Text(out, "cache_dir", h.cache_dir);
  Key(out, "launch");
  out += '{';
  Text(out, "entry", h.launch.entry);
  Key(out, "args");
  // None and an empty list are different values: none gives null, an empty list gives [], and both
  // survive a round trip.
  if (!h.launch.args) {
    out += "null";
  } else {
    out += '[';
    for (std::size_t i = 0; i < h.launch.args->size(); ++i) {
      if (i > 0) out += ',';
      Quoted(out, (*h.launch.args)[i]);
    }
    out += ']';
  }
  out += '}';
  // Presence decides here, not content: an attempt with sequence 1 and two empty texts is still
  // written, as {"sequence":1}.
  if (h.last_attempt) {
    Key(out, "last_attempt");
    out += '{';
    Number(out, "sequence", h.last_attempt->sequence);
    TextOmitEmpty(out, "stage", h.last_attempt->stage);
    TextOmitEmpty(out, "error_code", h.last_attempt->error_code);
    out += '}';
  }
  TextOmitEmpty(out, "reason", h.reason);
  if (h.restart_requested) {
    Key(out, "restart_requested");
    out += "true";
  }
  out += '}';
}

Error DecodeLaunch(Fields& f, std::string_view key, HandoffLaunch& out) {
  ASSIGN_OR_RETURN(std::optional<Fields> launch, f.Object(key));
  // An absent or null launch is no failure; `out` keeps the empty entry and the missing argument
  // list it was created with.
  if (!launch) return nullptr;
  RETURN_IF_ERROR(launch->Text("entry", out.entry));
  return launch->TextList("args", out.args);
}

Error DecodeAttempt(Fields& f, std::string_view key, std::optional<HandoffAttempt>& out) {
  ASSIGN_OR_RETURN(std::optional<Fields> attempt, f.Object(key));
  if (!attempt) return nullptr;
  // Filled apart and moved at the end, so `out` is never set to a half-decoded attempt.
  HandoffAttempt a;
  RETURN_IF_ERROR(attempt->Unsigned("sequence", a.sequence));
  RETURN_IF_ERROR(attempt->Text("stage", a.stage));
  RETURN_IF_ERROR(attempt->Text("error_code", a.error_code));
  out = std::move(a);
  return nullptr;
}

// Stops at the first field that fails and may leave `h` partly filled, so callers must drop it on
// an error. A new field of Handoff needs a line here and one in EncodeHandoffObject, or a rewrite
// of the file loses it.
Error DecodeFields(Fields& f, Handoff& h) {
  RETURN_IF_ERROR(f.Signed("schema_version", h.schema_version));
  RETURN_IF_ERROR(f.Text("handoff_id", h.handoff_id));
  RETURN_IF_ERROR(f.Text("phase", h.phase));
  RETURN_IF_ERROR(f.Unsigned("app_id", h.app_id));
  RETURN_IF_ERROR(f.Text("flavor", h.flavor));
  RETURN_IF_ERROR(f.Unsigned("package_id", h.package_id));
  RETURN_IF_ERROR(f.Text("package_version", h.package_version));
  RETURN_IF_ERROR(f.Bool("pre_downloaded", h.pre_downloaded));
  RETURN_IF_ERROR(f.Text("game_name", h.game_name));
  RETURN_IF_ERROR(f.Text("install_disk", h.install_disk));
  RETURN_IF_ERROR(f.Text("install_folder_name", h.install_folder_name));
  RETURN_IF_ERROR(f.Text("install_dir", h.install_dir));
  RETURN_IF_ERROR(f.Text("manifest_id", h.manifest_id));
  RETURN_IF_ERROR(f.Text("staging_root", h.staging_root));
  RETURN_IF_ERROR(f.Text("game_dir", h.game_dir));
  RETURN_IF_ERROR(f.Text("cache_dir", h.cache_dir));
  RETURN_IF_ERROR(DecodeLaunch(f, "launch", h.launch));
  RETURN_IF_ERROR(DecodeAttempt(f, "last_attempt", h.last_attempt));
  RETURN_IF_ERROR(f.Text("reason", h.reason));
  return f.Bool("restart_requested", h.restart_requested);
}

Result<std::string> UnderDataRoot(std::string_view name) {
  const std::string root = core::version::RoamingAppDataDir();
  // With an empty root the join below would give a path such as "/mini-handoff" at the top of the
  // file system. The error carries ENOENT, so callers see it like an absent file.
  if (root.empty()) {
    return Fail(errors::PathErrorFromErrno("open", std::string(name), ENOENT));
  }
  return root + "/" + std::string(name);
}

bool PhaseTransferred(std::string_view phase) { return phase == kPhaseTransferred; }

}  // namespace

namespace internal {

// Makes the field decoder, which is private to this file, usable for hand-offs nested in other
// records.
Error DecodeHandoffObject(Fields& f, Handoff& out) { return DecodeFields(f, out); }

}  // namespace internal

bool ValidHandoffID(std::string_view id) {
  // Counts bytes, not characters. Together with the loop this means that an accepted id holds no
  // dot or path separator when it becomes part of a file name.
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string EncodeHandoff(const Handoff& h) {
  std::string out;
  out.reserve(512);
  EncodeHandoffObject(out, h);
  out += '\n';
  return out;
}

Result<Handoff> DecodeHandoff(std::string_view text) {
  ASSIGN_OR_RETURN(std::optional<Fields> f, internal::ParseObject(text));
  Handoff h;
  // No fields means that the text was the JSON value null; the record then stays as
  // default-constructed.
  if (f) RETURN_IF_ERROR(DecodeFields(*f, h));
  return h;
}

Result<HandoffReceipt> DecodeHandoffReceipt(std::string_view text) {
  ASSIGN_OR_RETURN(std::optional<Fields> f, internal::ParseObject(text));
  HandoffReceipt r;
  // An empty receipt decodes without error, but ReadHandoffReceipt then refuses it because it
  // carries no hand-off.
  if (!f) return r;
  RETURN_IF_ERROR(f->Text("handoff_id", r.handoff_id));
  RETURN_IF_ERROR(f->Unsigned("app_id", r.app_id));
  RETURN_IF_ERROR(f->Unsigned("package_id", r.package_id));
  RETURN_IF_ERROR(f->Text("phase", r.phase));
  RETURN_IF_ERROR(f->Text("install_dir", r.install_dir));
  ASSIGN_OR_RETURN(std::optional<Fields> embedded, f->Object("handoff"));
  if (embedded) {
    Handoff h;
    RETURN_IF_ERROR(DecodeFields(*embedded, h));
    r.handoff = std::move(h);
  }
  return r;
}

Result<std::string> HandoffDirectory() { return UnderDataRoot("mini-handoff"); }

Result<std::string> HandoffReceiptDirectory() { return UnderDataRoot("mini-handoff-receipts"); }

Result<std::string> MiniHandoffFilename(std::string_view id) {
  ASSIGN_OR_RETURN(std::string dir, HandoffDirectory());
  return dir + "/" + std::string(id) + ".json";
}

Result<std::string> ReadHandoffFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(errors::PathErrorFromErrno("open", path, errno));
  std::string data;
  char buf[16 * 1024];
  Error err;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the call before any data was read, so the same read is simply tried
      // again.
      if (errno == EINTR) continue;
      err = errors::PathErrorFromErrno("read", path, errno);
      break;
    }
    if (n == 0) break;
    // Checked before appending, so `data` never grows past the limit of 4194304 bytes. A file of
    // exactly that size passes; one more byte makes the sum 4194305 and ends the read with EFBIG.
    if (data.size() + static_cast<std::size_t>(n) > kMaxRecordBytes) {
      err = errors::PathErrorFromErrno("read", path, EFBIG);
      break;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Both ways out of the loop pass the close above, so the descriptor is released before the
  // result is chosen. Bytes read before a failure are dropped.
  if (err) return Fail(err);
  return data;
}

Result<Handoff> ReadMiniHandoff(const std::string& path) {
  Result<std::string> data = ReadHandoffFile(path);
  // Wrapping keeps the cause inside the new error, so callers can still ask for ENOENT here or for
  // ErrMalformedRecord below.
  if (!data) return Fail(errors::Wrap(data.error(), "read mini handoff"));
  Result<Handoff> h = DecodeHandoff(*data);
  if (!h) return Fail(errors::Wrap(h.error(), "decode mini handoff"));
  return h;
}

Error WriteMiniHandoffAtomically(const std::string& path, const Handoff& h) {
  const std::string tmp = path + ".tmp";
  // Set up before the open so that each return below is covered. After a successful rename the
  // temporary name is gone and the unlink finds nothing. The name depends on the target alone, so
  // two writers of one path would share it; hence the lock that callers hold.
  core::scopex::ScopeExit remove_temp{[&tmp] { (void)::unlink(tmp.c_str()); }};

  // Truncating discards what an interrupted earlier run may have left under this name.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return errors::Wrap(errors::PathErrorFromErrno("open", tmp, errno),
                        "create temporary mini handoff");
  }
  const std::string line = EncodeHandoff(h);
  std::size_t done = 0;
  // A write may take fewer bytes than asked. If 400 of 600 are taken, `done` is 400 and the next
  // call sends the remaining 200 from there.
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because the close may overwrite errno before the error is built.
      const int e = errno;
      ::close(fd);
      return errors::Wrap(errors::PathErrorFromErrno("write", tmp, e), "encode mini handoff");
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename; otherwise a crash could leave the final name
  // pointing at an incomplete record.
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return errors::Wrap(errors::PathErrorFromErrno("sync", tmp, e), "sync mini handoff");
  }
  if (::close(fd) != 0) {
    return errors::Wrap(errors::PathErrorFromErrno("close", tmp, errno), "close mini handoff");
  }
  // Both names lie in one directory, so the target is replaced in one step: a reader opens either
  // the old record or the new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return errors::Wrap(platform::filediag::LinkErrorFromErrno("rename", tmp, path, errno),
                        "publish mini handoff");
  }
  return nullptr;
}

Result<Handoff> ReadHandoffReceipt(std::string_view id) {
  // Must come before the path is built, since the id becomes a file name.
  if (!ValidHandoffID(id)) return Fail(ErrInvalidHandoffID);
  ASSIGN_OR_RETURN(std::string dir, HandoffReceiptDirectory());
  ASSIGN_OR_RETURN(std::string data, ReadHandoffFile(dir + "/" + std::string(id) + ".json"));
  ASSIGN_OR_RETURN(HandoffReceipt r, DecodeHandoffReceipt(data));
  if (!r.handoff) return Fail(ErrReceiptMismatch);
  const Handoff& h = *r.handoff;
  // The requested id has to appear in the receipt and in the embedded hand-off. The zero checks
  // matter because an absent number decodes to 0: two records that both lack an app id would
  // otherwise agree as 0 == 0.
  const bool valid = r.handoff_id == id && PhaseTransferred(r.phase) && h.handoff_id == id &&
                     PhaseTransferred(h.phase) && r.app_id != 0 && r.package_id != 0 &&
                     r.app_id == h.app_id && r.package_id == h.package_id &&
                     SameWindowsPath(r.install_dir, h.install_dir);
  if (!valid) return Fail(ErrReceiptMismatch);
  return h;
}

bool MiniHandoffFinalizationPending(const game_repo::PCGame& pc) {
  if (pc.Status() != apis::lumpc::m::Game_Status_COMPOSING) return false;
  const model::ComposerPtr c = pc.Composer();
  if (!c || c->Action() != apis::lumpc::m::Composer_Action_INSTALL) return false;
  // Only unfinished or failed installs count; a COMPLETED one falls to the default and is not
  // pending.
  switch (c->Status()) {
    case apis::lumpc::m::Composer_Status_PREPARING:
    case apis::lumpc::m::Composer_Status_DOING:
    case apis::lumpc::m::Composer_Status_PAUSED:
    case apis::lumpc::m::Composer_Status_FAILED: return true;
    default: return false;
  }
}

bool MiniPreDownloadedPC(const game_repo::PCGame& pc) {
  if (pc.Status() != apis::lumpc::m::Game_Status_COMPOSING) return false;
  const model::ComposerPtr c = pc.Composer();
  return c && c->Action() == apis::lumpc::m::Composer_Action_PRE_DOWNLOAD &&
         c->Status() == apis::lumpc::m::Composer_Status_COMPLETED;
}

bool MiniHandoffGameMatches(const game_repo::PCGame& pc, const Handoff& h) {
  // Each value must be identical, install directory included, unlike the looser path comparison
  // used for receipts. The app id is not part of this check.
  if (pc.PackageId() != h.package_id || pc.Version() != h.package_version ||
      pc.Name() != h.game_name || pc.InstallDisk() != h.install_disk ||
      pc.InstallFolderName() != h.install_folder_name || pc.ManagedInstallDir() != h.install_dir) {
    return false;
  }
  const std::optional<game_repo::LaunchRecord> launch = pc.Launch();
  if (!launch || launch->entry() != h.launch.entry) return false;
  // Never destroyed: tasks may still use it while the process exits.
  static const std::vector<std::string>& kNone = *new std::vector<std::string>();
  // A missing argument list counts as an empty one, so null and [] both match a launch record
  // without arguments.
  const std::vector<std::string>& want = h.launch.args ? *h.launch.args : kNone;
  // Equal counts are needed before the loop, which uses the same index on both lists.
  if (static_cast<std::size_t>(launch->args_size()) != want.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (launch->args(static_cast<int>(i)) != want[i]) return false;
  }
  return true;
}

}  // namespace lumora::gamemgr::minihandoff
