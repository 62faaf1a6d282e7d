// Module-private: storage errors without the database file's path.
#pragma once

#include <string_view>

#include "core/errors/error.h"

namespace lumora::core::launchhealth::internal {

// An error that is or wraps a file-path error becomes "<op> <redacted>:
// <redacted inner error>"; any other error whose text holds `db_path` gets
// every occurrence replaced by "<redacted>" and keeps the error as its cause;
// other errors (and null) pass unchanged.
Error RedactError(const Error& err, std::string_view db_path);

}  // namespace lumora::core::launchhealth::internal
