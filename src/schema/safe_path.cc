/*
 * Both checks scan the text once and share one separator test, so names and paths are split by the
 * same rule.
 */
#include "schema/safe_path.h"

namespace lumora::schema {
namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

bool IsSafePathComponent(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '\0' || IsSeparator(c)) return false;
  }
  return true;
}

bool IsSafeRelativePath(std::string_view path) {
  if (path.empty() || IsSeparator(path.front())) return false;
  bool names_something = false;
  size_t start = 0;
  // The bound includes path.size(), so a trailing separator gives one last empty component: for
  // "bin/" start becomes 4, substr(4, 0) is empty, and start 5 ends the loop.
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) {
      if (path[end] == '\0') return false;
      ++end;
    }
    std::string_view component = path.substr(start, end - start);
    if (component == "..") return false;
    if (!component.empty() && component != ".") names_something = true;
    start = end + 1;
  }
  return names_something;
}

}  // namespace lumora::schema
