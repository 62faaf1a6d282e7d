// The soundness check of a database file, made before LMDB maps it.
//
// LMDB maps the whole file and follows the page numbers it finds in it
// without bounds checks: a file shorter than its meta pages say, or a page
// reference that points past the end, is a SIGBUS on first access, not an
// error. The check reads the file with pread only and answers whether LMDB
// can map and walk it safely:
//   - both meta pages are meta pages with LMDB's magic and data version and
//     the same sane page size;
//   - the file holds every page up to the newer meta's last page;
//   - every page reachable from the newer meta's two trees (the free-page
//     tree and the main tree) is within that range, is reached once, carries
//     its own number and the flags of its place (branch, leaf, overflow run),
//     and its node table, keys, values and the page numbers they hold stay
//     inside the page or the file. The walk reads each reachable page at
//     most once, so it costs one read of the used part of the file;
//   - the main tree's records are as many as the meta page counts, and their
//     keys rise across the leaves and stay within the ranges that their
//     branch pages give (damage there would make records vanish from a
//     listing or a look-up without an error).
// A failure is ErrDamaged with the cause in the text; the check never writes
// the file.
//
// LMDB keeps two meta pages and the snapshot of the older one intact. When
// one meta page is unusable (not a meta page of its place, no magic, another
// data version, a page size LMDB cannot have, a last page past the end of the
// file or a tree record out of range) and the other is sound with sound
// trees, the check passes and says which one is damaged; `RepairMeta` then
// writes the sound one over it, so that LMDB opens from the sound snapshot
// (the commits after it, at most the last one, are lost). Damage inside the
// trees never leads to the other snapshot: it refuses, as do two damaged meta
// pages. Limits: damage inside keys or values that leaves the structure
// sound is not seen (LMDB then returns the wrong bytes, it does not crash),
// and a file damaged after the open is not checked again.
#pragma once

#include <cstdint>
#include <string>

#include "core/errors/error.h"

namespace lumora::core::boltdb::internal {

// A database file whose structure LMDB cannot use safely.
inline const Error& ErrDamaged = errors::Sentinel("database file damaged");

// What the newer meta page of a file says.
struct FileMeta {
  std::uint64_t txnid = 0;
  std::uint32_t page_size = 0;
  std::uint64_t last_page = 0;
  // The meta page that is damaged while this one is sound (-1: none) and why.
  int damaged_meta = -1;
  Error damage;
};

// Checks the file open on `fd` (named `path` in errors). An empty file is a
// new database and passes. Returns the newer meta on success.
Result<FileMeta> CheckFile(int fd, const std::string& path);

// Writes the sound meta page of `meta` over the damaged one and syncs the
// file; nothing when neither is damaged. Only for a file open for writing
// whose lock this process holds.
Error RepairMeta(int fd, const std::string& path, const FileMeta& meta);

// The largest transaction id of the two meta pages, for telling whether a
// writer committed while the file was checked; 0 when they cannot be read.
std::uint64_t NewestTxnId(int fd);

}  // namespace lumora::core::boltdb::internal
