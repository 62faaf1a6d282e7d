// The floor of a runtime monitor's pass, for the benchmarks of the monitors:
// the least work that matching a process snapshot against game folders takes
// (every process's executable folder and each folder above it in one hash set,
// then one look-up per game folder), measured in the same run as the pass.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace lumora::bench {

// How many of `game_dirs` hold one of `executables` (at any depth).
inline std::size_t MatchFloor(const std::vector<std::string>& game_dirs,
                              const std::vector<std::string>& executables) {
  std::unordered_set<std::string_view> folders;
  folders.reserve(executables.size() * 4);
  for (const std::string& exe : executables) {
    std::string_view p = exe;
    for (std::size_t slash = p.rfind('/'); slash != std::string_view::npos && slash > 0;
         slash = p.rfind('/')) {
      p = p.substr(0, slash);
      if (!folders.insert(p).second) break;
    }
  }
  std::size_t found = 0;
  for (const std::string& dir : game_dirs) found += folders.count(dir);
  return found;
}

}  // namespace lumora::bench
