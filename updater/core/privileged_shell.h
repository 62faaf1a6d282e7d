// Replacing the installed bundle with administrator rights: the replacement
// script and the shell that runs it (`PrivilegedShellRunning`).
//
// `MakePrivilegedReplaceScript` writes every value as one single-quoted shell
// word, so a path with blanks, quotes, dollar signs or line breaks reaches the
// script unchanged and is never read as shell code; the body quotes every
// expansion and passes "--" before paths. The script first deals with what
// an earlier replacement stopped part-way left beside the destination (the
// unprivileged updater cannot touch it there): ".Lumora.tmp.*.app" copies
// go, and a ".Lumora.backup.*.app" goes back when the destination is
// missing. A staged bundle on another volume is copied to
// ".Lumora.tmp.<suffix>.app" beside the destination and synced first, so
// that the swap is renames on one volume. The script then moves the
// destination to ".Lumora.backup.<suffix>.app", moves the staged bundle in
// (and the backup back, printing "mv staging to dest failed", when that
// fails), removes the backup and any older backups, and prints
// "__LUMORA_UPDATER_OK__" as its last line.
// The destination's folder gets owner rwx for the run and its permission bits
// back on every exit. A backup that cannot be removed leaves the new bundle
// in place: the script says so and still prints the marker.
//
// `ElevationPrivilegedShell` runs the script through an elevation program with
// pkexec's conventions ("<program> <script>": the script's own exit status
// comes back; 126 when the user dismissed the authentication; 127 when not
// authorized or on an error). The marker decides first: output whose last
// line (trimmed, read as UTF-8 with U+FFFD for bad bytes) is the marker
// succeeds, whatever the status. Without it, 126 is `userCanceled` and
// anything else `scriptFailed` with the output ("no output" when empty). An
// elevation program that cannot be started is `executeFailed` (-60008). The
// prompt text is logged; pkexec shows its own policy message.
#pragma once

#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "updater/core/log.h"
#include "updater/core/process_runner.h"

namespace lumora::updater {

inline constexpr char kPrivilegedPrompt[] = "Lumora 需要管理员权限完成更新";
inline constexpr char kPrivilegedMarker[] = "__LUMORA_UPDATER_OK__";
inline constexpr int kElevationDismissedStatus = 126;

// "'value'" with each "'" written as "'\''".
std::string ShellQuote(std::string_view value);

std::string MakePrivilegedReplaceScript(const std::string& staging_path,
                                        const std::string& destination_path,
                                        const std::string& backup_suffix);

class PrivilegedShellRunning {
 public:
  virtual ~PrivilegedShellRunning() = default;
  virtual Error RunScript(const std::string& script_path, const std::string& prompt) = 0;
};

class ElevationPrivilegedShell final : public PrivilegedShellRunning {
 public:
  // `program` is the elevation program's absolute path.
  ElevationPrivilegedShell(std::string program, ProcessRunning& runner, UpdaterLogging& logger);
  Error RunScript(const std::string& script_path, const std::string& prompt) override;

 private:
  const std::string program_;
  ProcessRunning& runner_;
  UpdaterLogging& logger_;
};

}  // namespace lumora::updater
