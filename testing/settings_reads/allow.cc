// Linked into every test, benchmark and fuzz program: they read build
// constants of settings stores that they never start (see early_reads.h).
#include "settings/settings/early_reads.h"

namespace {

const bool kAllowed = [] {
  lumora::settings::internal::reads_before_init_allowed.store(true);
  return true;
}();

}  // namespace
