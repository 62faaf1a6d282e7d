/*
 * Cleans path texts by splitting them at slashes into views of the input and rebuilding one
 * string. Base and ResolveLinks both go through Clean, so they share its rules for empty, rooted
 * and ".." paths.
 */
#include "core/pathx/pathx.h"

#include <filesystem>
#include <system_error>

#include <vector>

namespace lumora::core::pathx {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." cannot be cancelled by the next one: "../../a" stays as it is, while "a/../b"
      // gives "b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  // Counts one separator per part, plus the root: "/a/b" needs 1 + 2 + 2 = 5 bytes, and dropping
  // the last separator leaves 4.
  std::size_t size = rooted ? 1 : 0;
  for (std::string_view part : parts) size += part.size() + 1;
  if (size == 0) return ".";
  std::string out(size, '/');
  std::size_t pos = rooted ? 1 : 0;
  for (std::string_view part : parts) {
    part.copy(out.data() + pos, part.size());
    pos += part.size() + 1;
  }
  // Drop the separator after the last part (but keep a lone root).
  if (!parts.empty()) out.pop_back();
  return out;
}

std::string ResolveLinks(std::string_view path) {
  std::error_code ec;
  const std::filesystem::path resolved =
      std::filesystem::weakly_canonical(std::filesystem::path(path), ec);
  if (ec) return Clean(path);
  return Clean(resolved.string());
}

std::string Base(std::string_view path) {
  const std::string cleaned = Clean(path);
  if (cleaned == "/") return "/";
  const std::size_t slash = cleaned.rfind('/');
  return slash == std::string::npos ? cleaned : cleaned.substr(slash + 1);
}

}  // namespace lumora::core::pathx
