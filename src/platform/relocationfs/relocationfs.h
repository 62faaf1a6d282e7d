// The directory trees of games moved between drives: what a move recorded
// of a tree, and the checks and clean-up of such trees.
//
// Relocation works on drive letters, which this platform does not have. The
// records exist so that move records can hold them, but every operation that
// touches a tree first asks `Disk` for the drive of the tree's path (its
// volume name, always empty here) and so fails with "target disk must be a
// single drive letter" without looking at the disk. `ErrUnsupported` is the
// error by which callers recognise a relocation that cannot be done at all.
//
// The records convert to and from JSON (nlohmann::json, through to_json and
// from_json found by argument-dependent lookup) with the keys noted on each
// field; from_json throws nlohmann's exceptions like every from_json.
//
// Stateless; any thread. Never logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/errors/error.h"

namespace lumora::platform::relocationfs {

inline const Error& ErrUnsupported =
    errors::Sentinel("game relocation is only supported on 64-bit Windows fixed drives");

// The identity of a file or directory on its volume.
struct Identity {
  std::string volume;         // "volume"
  std::uint64_t file_id = 0;  // "file_id"

  friend bool operator==(const Identity&, const Identity&) = default;
};

struct Entry {
  std::string path;               // "path"
  bool directory = false;         // "directory", left out when false
  std::uint64_t bytes = 0;        // "bytes", left out when 0
  std::int64_t mod_time = 0;      // "mod_time", left out when 0
  std::uint32_t attributes = 0;   // "attributes", left out when 0
  Identity identity{};            // "identity"
  std::string stream_name{};      // "stream_name", left out when empty
  std::string stream_hash{};      // "stream_hash", left out when empty
  std::string junction_target{};  // "junction_target", left out when empty
  // The junction target relative to the tree; never written.
  std::string junction_target_relative{};

  friend bool operator==(const Entry&, const Entry&) = default;
};

struct Tree {
  std::string path;            // "path"
  Identity identity;           // "identity"
  std::vector<Entry> entries;  // "entries", left out when empty
  bool existing = false;       // "existing", left out when false

  friend bool operator==(const Tree&, const Tree&) = default;
};

// The drive letter in `text`: trimmed and upper-cased, a single letter A-Z;
// anything else fails with "target disk must be a single drive letter".
Result<std::string> Disk(std::string_view text);

// Checks a recorded tree against the disk and removes what the move left
// (`remove_root` also the tree's own directory). Always fails here (see the
// header comment).
Error Clean(const Tree& tree, bool remove_root);
// Removes a recorded tree. Always fails here (see the header comment).
Error RemoveTree(const Tree& tree);

void to_json(nlohmann::json& j, const Identity& v);
void from_json(const nlohmann::json& j, Identity& v);
void to_json(nlohmann::json& j, const Entry& v);
void from_json(const nlohmann::json& j, Entry& v);
void to_json(nlohmann::json& j, const Tree& v);
void from_json(const nlohmann::json& j, Tree& v);

}  // namespace lumora::platform::relocationfs
