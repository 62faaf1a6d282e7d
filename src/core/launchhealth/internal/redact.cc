/*
 * Takes the database path out of an error chain: a path error is rebuilt from its operation and
 * its cause, other text is searched for the path. Example: "open" on the path with cause
 * "Permission denied" becomes "open <redacted>: Permission denied".
 */
#include "core/launchhealth/internal/redact.h"

#include <string>

namespace lumora::core::launchhealth::internal {

Error RedactError(const Error& err, std::string_view db_path) {
  if (!err) return err;
  if (const auto* path_err = errors::As<errors::PathError>(err)) {
    Error inner = RedactError(path_err->cause(), db_path);
    return errors::WithCause(path_err->op() + " <redacted>: " + inner.message(), inner);
  }
  const std::string& text = err.message();
  // An empty path has to leave here: find would match it at 0 and the loop would never move on.
  if (db_path.empty() || text.find(db_path) == std::string::npos) return err;
  std::string redacted;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(db_path, from)) != std::string::npos;
       from = at + db_path.size()) {
    redacted.append(text, from, at - from).append("<redacted>");
  }
  redacted.append(text, from, std::string::npos);
  return errors::WithCause(std::move(redacted), err);
}

}  // namespace lumora::core::launchhealth::internal
