/*
 * Builds the replacement script as text and runs a script file through the elevation program. The
 * values go in as quoted assignments at the top, and the fixed body refers to them only by
 * variable. The two halves meet in the marker: the body echoes it as its last step, and RunScript
 * looks for it at the end of the output to tell success from failure.
 */
#include "updater/core/privileged_shell.h"

#include <vector>

#include "updater/core/errors.h"
#include "updater/core/paths.h"

namespace lumora::updater {
namespace {

// Splits at each line feed and keeps empty pieces: "a\nb" gives two lines, "a\n" gives "a" and "",
// and an empty text gives one empty line.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', pos);
    lines.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return lines;
}

}  // namespace

std::string ShellQuote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      // Closes the quoted part, adds an escaped quote and opens a new part, so it's becomes
      // 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string MakePrivilegedReplaceScript(const std::string& staging_path,
                                        const std::string& destination_path,
                                        const std::string& backup_suffix) {
  // Standard error joins standard output so that a failing command's message reaches the caller,
  // and set -e stops at the first command whose failure is not handled.
  std::string s = "#!/bin/bash\nexec 2>&1\nset -e\n";
  s += "DEST=" + ShellQuote(destination_path) + "\n";
  s += "STAGING=" + ShellQuote(staging_path) + "\n";
  s += "BACKUP_PARENT=" + ShellQuote(ParentOf(destination_path)) + "\n";
  s += "BACKUP_SUFFIX=" + ShellQuote(backup_suffix) + "\n";
  // The raw literal keeps the shell's quotes and dollar signs as written. The folder's mode is
  // read before chmod widens it, or the trap would restore the widened one. A glob without a match
  // stays as literal text, which the -e and -L tests skip; -L also catches a dangling link. When
  // several old backups exist, only the first goes back, since the destination exists from then
  // on. mv -T never moves a bundle into an existing folder, and testing the swap with "if !" keeps
  // set -e from ending the script before the backup is restored.
  s += R"SH(
BACKUP="$BACKUP_PARENT/.Lumora.backup.$BACKUP_SUFFIX.app"
TMP="$BACKUP_PARENT/.Lumora.tmp.$BACKUP_SUFFIX.app"
PARENT_MODE="$(/usr/bin/stat -L -c '%a' -- "$BACKUP_PARENT")"
/bin/chmod u+rwx -- "$BACKUP_PARENT"
trap '/bin/chmod "$PARENT_MODE" -- "$BACKUP_PARENT" 2>/dev/null || true' EXIT
for LEFT in "$BACKUP_PARENT"/.Lumora.tmp.*.app; do
  if [ -e "$LEFT" ] || [ -L "$LEFT" ]; then
    /bin/rm -rf -- "$LEFT" || echo "removing $LEFT failed"
  fi
done
if ! [ -e "$DEST" ] && ! [ -L "$DEST" ]; then
  for LEFT in "$BACKUP_PARENT"/.Lumora.backup.*.app; do
    if [ -e "$LEFT" ] && ! [ -e "$DEST" ]; then
      /bin/mv -T -- "$LEFT" "$DEST"
    fi
  done
fi
SOURCE="$STAGING"
if [ -e "$STAGING" ] && [ "$(/usr/bin/stat -c '%d' -- "$STAGING")" != "$(/usr/bin/stat -c '%d' -- "$BACKUP_PARENT")" ]; then
  /bin/cp -a -T -- "$STAGING" "$TMP"
  /bin/sync -f -- "$TMP"
  SOURCE="$TMP"
fi
if [ -e "$DEST" ] || [ -L "$DEST" ]; then
  /bin/mv -T -- "$DEST" "$BACKUP"
fi
if ! /bin/mv -T -- "$SOURCE" "$DEST"; then
  if [ -e "$BACKUP" ] || [ -L "$BACKUP" ]; then
    /bin/mv -T -- "$BACKUP" "$DEST"
  fi
  /bin/rm -rf -- "$TMP" || true
  echo "mv staging to dest failed"
  exit 1
fi
/bin/sync -f -- "$DEST"
if [ "$SOURCE" != "$STAGING" ]; then
  /bin/rm -rf -- "$STAGING" || echo "removing the staging app $STAGING failed"
fi
if [ -e "$BACKUP" ] || [ -L "$BACKUP" ]; then
  /bin/rm -rf -- "$BACKUP"
fi
for LEFT in "$BACKUP_PARENT"/.Lumora.backup.*.app; do
  if [ -e "$LEFT" ] || [ -L "$LEFT" ]; then
    /bin/rm -rf -- "$LEFT" || echo "removing the backup $LEFT failed"
  fi
done
echo "__LUMORA_UPDATER_OK__"
)SH";
  return s;
}

ElevationPrivilegedShell::ElevationPrivilegedShell(std::string program, ProcessRunning& runner,
                                                   UpdaterLogging& logger)
    : program_(std::move(program)), runner_(runner), logger_(logger) {}

Error ElevationPrivilegedShell::RunScript(const std::string& script_path,
                                          const std::string& prompt) {
  logger_.Info("Asking for administrator rights through " + program_ + ": " + prompt);
  Result<ProcessResult> run = runner_.Run(program_, {script_path});
  // A failed start leaves no status or output to judge, so it gets its own error before either is
  // read.
  if (!run) {
    logger_.Info("Elevation program could not be started: " + run.error().message());
    return PrivilegedShellError::ExecuteFailed(kAuthorizationInternalStatus);
  }
  // Output that is not valid UTF-8 reads as no output.
  const std::string output =
      text::Trim(text::IsValidUtf8(run->standard_output) ? run->standard_output : std::string());
  const std::vector<std::string> lines = SplitLines(output);
  // The whole last line must match; a marker followed by more output does not count.
  if (!lines.empty() && lines.back() == kPrivilegedMarker) {
    if (lines.size() > 1) {
      // The output ends with the marker, so cutting its length off the end leaves what the script
      // printed before it.
      logger_.Info(
          "Privileged shell output: " +
          text::Trim(output.substr(0, output.size() - std::string_view(kPrivilegedMarker).size())));
    }
    return nullptr;
  }
  if (run->termination_status == kElevationDismissedStatus) {
    return PrivilegedShellError::UserCanceled();
  }
  // The replacement script sends its own errors to standard output, so standard error mainly adds
  // what the elevation program wrote itself.
  std::string message = output;
  const std::string err = text::Trim(text::DecodeUtf8Lossy(run->standard_error));
  if (!err.empty()) message += (message.empty() ? "" : "\n") + err;
  return PrivilegedShellError::ScriptFailed(message.empty() ? "no output" : message);
}

}  // namespace lumora::updater
