// The library folders of one Steam root, from libraryfolders.vdf in the
// root's "steamapps" folder, cached for 10 s per root.
//
// The cache key is the trimmed, lexically cleaned, lower-cased root, so two
// spellings of one root that differ only in letter case or a trailing slash
// share an entry. A file that cannot be read gives an empty list, cached the
// same way, so `Read` never fails. Entries are replaced, never removed; a
// changed file is seen at the first `Read` of its root more than 10 s after
// its entry was stored. Callers get copies.
//
// One process-wide cache behind one mutex, held for the whole call (read and
// parse included): concurrent calls run one after another. Any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock/clock.h"

namespace lumora::stores::steam::libraryfolders {

inline constexpr std::chrono::seconds kCacheTTL{10};

std::vector<std::string> Read(std::string_view steam_root);
// The same on a given clock (tests drive the expiry).
std::vector<std::string> Read(std::string_view steam_root, core::clock::Clock& clock);

namespace internal {
// Forgets every entry (their times belong to a test's clock). Tests only.
void ClearCacheForTesting();
}  // namespace internal

}  // namespace lumora::stores::steam::libraryfolders
