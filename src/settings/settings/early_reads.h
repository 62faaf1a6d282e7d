// Whether a program may read a setting without a restore function before the
// store's `Init`.
//
// The back end never does: there such a read is a programming error that
// stops the process ("restore not started"). Test, benchmark and fuzz
// programs build stores they never start and read their build constants; the
// object of testing/settings_reads, linked into each of them, turns this on
// while the program loads. A test of the strict rule turns it off for itself.
// A variable of this header alone, so that turning it on links nothing in.
#pragma once

#include <atomic>

namespace lumora::settings::internal {

inline std::atomic<bool> reads_before_init_allowed{false};

}  // namespace lumora::settings::internal
