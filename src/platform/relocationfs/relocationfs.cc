/*
 * Normalises drive letters, refuses the tree operations and converts the move records to and from
 * JSON. Clean and RemoveTree pass the empty volume name to Disk, whose error ends them before any
 * file is touched. The converters nest: a Tree writes and reads its entries through Entry's pair,
 * and both use Identity's. The writers leave out some fields at their default and the readers
 * accept a missing key, so a record survives the round trip except for junction_target_relative.
 */
#include "platform/relocationfs/relocationfs.h"

#include <nlohmann/json.hpp>

namespace lumora::platform::relocationfs {

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The volume name of a path: drive letters and UNC shares exist only on
// Windows, so it is always empty here.
std::string VolumeName(const std::string& /*path*/) { return {}; }

// A missing or null key leaves out as it was, so a default-built record keeps its default; a value
// of the wrong type throws from get_to.
template <typename T>
void ReadIfPresent(const nlohmann::json& j, const char* key, T& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
}

}  // namespace

Result<std::string> Disk(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  // The length counts bytes: "é" takes two in UTF-8 and is refused like "cd", while " c " trims to
  // one byte and gives "C".
  if (text.size() == 1) {
    char c = text.front();
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') return std::string(1, c);
  }
  return Fail(errors::New("target disk must be a single drive letter"));
}

Error Clean(const Tree& tree, bool /*remove_root*/) {
  ASSIGN_OR_RETURN(std::string disk, Disk(VolumeName(tree.path)));
  (void)disk;
  return ErrUnsupported;  // not reached: no path here has a drive letter
}

Error RemoveTree(const Tree& tree) {
  ASSIGN_OR_RETURN(std::string disk, Disk(VolumeName(tree.path)));
  (void)disk;
  return ErrUnsupported;  // not reached: no path here has a drive letter
}

void to_json(nlohmann::json& j, const Identity& v) {
  j = nlohmann::json{{"volume", v.volume}, {"file_id", v.file_id}};
}

void from_json(const nlohmann::json& j, Identity& v) {
  ReadIfPresent(j, "volume", v.volume);
  ReadIfPresent(j, "file_id", v.file_id);
}

void to_json(nlohmann::json& j, const Entry& v) {
  j = nlohmann::json{{"path", v.path}};
  if (v.directory) j["directory"] = true;
  if (v.bytes != 0) j["bytes"] = v.bytes;
  if (v.mod_time != 0) j["mod_time"] = v.mod_time;
  if (v.attributes != 0) j["attributes"] = v.attributes;
  // Written even when empty, unlike the optional fields around it.
  j["identity"] = v.identity;
  if (!v.stream_name.empty()) j["stream_name"] = v.stream_name;
  if (!v.stream_hash.empty()) j["stream_hash"] = v.stream_hash;
  if (!v.junction_target.empty()) j["junction_target"] = v.junction_target;
}

// v is not reset first: reading into a used record keeps its old values for keys the JSON lacks.
void from_json(const nlohmann::json& j, Entry& v) {
  ReadIfPresent(j, "path", v.path);
  ReadIfPresent(j, "directory", v.directory);
  ReadIfPresent(j, "bytes", v.bytes);
  ReadIfPresent(j, "mod_time", v.mod_time);
  ReadIfPresent(j, "attributes", v.attributes);
  ReadIfPresent(j, "identity", v.identity);
  ReadIfPresent(j, "stream_name", v.stream_name);
  ReadIfPresent(j, "stream_hash", v.stream_hash);
  ReadIfPresent(j, "junction_target", v.junction_target);
}

void to_json(nlohmann::json& j, const Tree& v) {
  j = nlohmann::json{{"path", v.path}, {"identity", v.identity}};
  if (!v.entries.empty()) j["entries"] = v.entries;
  if (v.existing) j["existing"] = true;
}

void from_json(const nlohmann::json& j, Tree& v) {
  ReadIfPresent(j, "path", v.path);
  ReadIfPresent(j, "identity", v.identity);
  ReadIfPresent(j, "entries", v.entries);
  ReadIfPresent(j, "existing", v.existing);
}

}  // namespace lumora::platform::relocationfs
