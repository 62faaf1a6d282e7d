#include "core/boltdb/internal/file_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace lumora::core::boltdb::internal {
namespace {

// LMDB's on-disk layout (data version 1, 64-bit page numbers): a page starts
// with a 16-byte header; a meta page's record follows it.
constexpr std::size_t kPageHeader = 16;
constexpr std::size_t kOffPgno = 0;      // u64 page number
constexpr std::size_t kOffFlags = 10;    // u16 page flags
constexpr std::size_t kOffLower = 12;    // u16 end of the node table
constexpr std::size_t kOffUpper = 14;    // u16 start of the nodes
constexpr std::size_t kOffPages = 12;    // u32 length of an overflow run
constexpr std::size_t kOffMagic = 16;    // u32
constexpr std::size_t kOffVersion = 20;  // u32
constexpr std::size_t kOffFreeDb = 40;   // the free-page tree's record
constexpr std::size_t kOffMainDb = 88;   // the main tree's record
constexpr std::size_t kOffLastPg = 136;  // u64
constexpr std::size_t kOffTxnId = 144;   // u64
constexpr std::size_t kMetaBytes = 152;
// Within a tree record: u32 page size (free tree only), u16 flags, u16
// depth, u64 branch, leaf and overflow page counts, u64 entries at 32, u64
// root at 40.
constexpr std::size_t kDbOffPad = 0;
constexpr std::size_t kDbOffFlags = 4;
constexpr std::size_t kDbOffDepth = 6;
constexpr std::size_t kDbOffEntries = 32;
constexpr std::size_t kDbOffRoot = 40;

constexpr std::uint32_t kMagic = 0xBEEFC0DE;
constexpr std::uint32_t kDataVersion = 1;
constexpr std::uint16_t kBranch = 0x01;
constexpr std::uint16_t kLeaf = 0x02;
constexpr std::uint16_t kOverflow = 0x04;
constexpr std::uint16_t kMeta = 0x08;
constexpr std::uint16_t kDirty = 0x10;   // never meaningful on disk
constexpr std::uint16_t kKeep = 0x8000;  // never meaningful on disk
// Node flags: the value lives in an overflow run; a sub-database; sorted
// duplicates. This module stores neither of the last two.
constexpr std::uint16_t kBigData = 0x01;
constexpr std::uint16_t kSubData = 0x02;
constexpr std::uint16_t kDupData = 0x04;
// Tree flags that make LMDB read sub-pages this module never writes.
constexpr std::uint16_t kDupSort = 0x04;
constexpr std::uint16_t kDupFixed = 0x10;
constexpr std::uint16_t kIntegerKey = 0x08;
constexpr std::size_t kFreeKey = 8;  // the free-page tree's keys: transaction ids
constexpr std::uint64_t kNoRoot = ~std::uint64_t{0};
constexpr std::size_t kNodeHeader = 8;
constexpr unsigned kMaxDepth = 32;  // LMDB's cursor stack

template <typename T>
T Load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

Error Damaged(const std::string& path, std::string cause) {
  return errors::WithCause(fmt::format("open {}: {}: {}", path, ErrDamaged.message(), cause),
                           ErrDamaged);
}

// Reads exactly `n` bytes at `off`; false on a short read or an error.
bool ReadAt(int fd, void* buf, std::size_t n, std::uint64_t off, int* err) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *err = errno;
      return false;
    }
    if (r == 0) return false;
    p += r;
    off += static_cast<std::uint64_t>(r);
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

struct Tree {
  const char* name;
  std::uint16_t flags;
  std::uint16_t depth;
  std::uint64_t root;
  std::uint64_t entries;  // the records of its leaves, as the meta page counts them
};

Tree TreeAt(const unsigned char* meta_page, std::size_t off, const char* name) {
  return Tree{name, Load<std::uint16_t>(meta_page + off + kDbOffFlags),
              Load<std::uint16_t>(meta_page + off + kDbOffDepth),
              Load<std::uint64_t>(meta_page + off + kDbOffRoot),
              Load<std::uint64_t>(meta_page + off + kDbOffEntries)};
}

// The main tree's key order: bytes compared unsigned, a prefix first (LMDB's
// default comparison).
bool KeyLess(std::string_view a, std::string_view b) { return a < b; }

// Walks the trees of one meta page by pread, each page at most once.
class Walker {
 public:
  Walker(int fd, const std::string& path, std::uint32_t page_size, std::uint64_t last_page)
      : fd_(fd),
        path_(path),
        psize_(page_size),
        last_(last_page),
        seen_(last_page + 1, false),
        page_(page_size) {}

  Error Walk(const Tree& tree, bool free_tree) {
    // The main tree of this module compares keys as bytes; integer keys
    // would make LMDB read a fixed width from keys of any length.
    const std::uint16_t unsupported = kDupSort | kDupFixed | (free_tree ? 0 : kIntegerKey);
    if (tree.flags & unsupported) {
      return Bad(fmt::format("{} tree has unsupported flags {:#x}", tree.name, tree.flags));
    }
    if (tree.root == kNoRoot) {
      if (tree.depth != 0)
        return Bad(fmt::format("empty {} tree of depth {}", tree.name, tree.depth));
      return nullptr;
    }
    if (tree.depth == 0 || tree.depth > kMaxDepth) {
      return Bad(fmt::format("{} tree has depth {}", tree.name, tree.depth));
    }
    // Pages are taken in key order (children pushed last to first), each with
    // the key range its parent's separators give it: in the main tree every
    // record's key lies in its page's range and follows the previous leaf's
    // keys, and the records counted match the meta page's count. A damaged
    // count, node table or key that would make records vanish from a listing
    // or a look-up fails here instead.
    struct Item {
      std::uint64_t pgno;
      unsigned level;
      std::optional<std::string> lo;  // inclusive
      std::optional<std::string> hi;  // exclusive
    };
    std::vector<Item> todo;
    todo.push_back({tree.root, 1, std::nullopt, std::nullopt});
    std::uint64_t records = 0;
    std::optional<std::string> previous;  // the main tree's last key so far
    std::vector<Item> children;
    while (!todo.empty()) {
      Item it = std::move(todo.back());
      todo.pop_back();
      if (Error err = Claim(tree, it.pgno, 1); err) return err;
      if (Error err = Read(it.pgno, page_.data(), psize_); err) return err;
      const unsigned char* p = page_.data();
      if (Load<std::uint64_t>(p + kOffPgno) != it.pgno) {
        return Bad(fmt::format("page {} of the {} tree is numbered {}", it.pgno, tree.name,
                               Load<std::uint64_t>(p + kOffPgno)));
      }
      const std::uint16_t flags = Load<std::uint16_t>(p + kOffFlags) & ~(kDirty | kKeep);
      const bool leaf = it.level == tree.depth;
      if (flags != (leaf ? kLeaf : kBranch)) {
        return Bad(fmt::format("page {} of the {} tree at level {} of {} has flags {:#x}", it.pgno,
                               tree.name, it.level, tree.depth, flags));
      }
      const std::uint16_t lower = Load<std::uint16_t>(p + kOffLower);
      const std::uint16_t upper = Load<std::uint16_t>(p + kOffUpper);
      if (lower < kPageHeader || lower > upper || upper > psize_ || (lower - kPageHeader) % 2) {
        return Bad(fmt::format("page {} has a broken node table ({}..{})", it.pgno, lower, upper));
      }
      const std::size_t keys = (lower - kPageHeader) / 2;
      if (!leaf && keys == 0) return Bad(fmt::format("branch page {} is empty", it.pgno));
      if (leaf) records += keys;
      children.clear();
      for (std::size_t i = 0; i < keys; ++i) {
        const std::size_t at = Load<std::uint16_t>(p + kPageHeader + 2 * i);
        if (at < upper || at + kNodeHeader > psize_) {
          return Bad(fmt::format("node {} of page {} lies outside the page", i, it.pgno));
        }
        const unsigned char* node = p + at;
        const std::uint16_t lo = Load<std::uint16_t>(node);
        const std::uint16_t hi = Load<std::uint16_t>(node + 2);
        const std::uint16_t nflags = Load<std::uint16_t>(node + 4);
        const std::size_t ksize = Load<std::uint16_t>(node + 6);
        const std::size_t room = psize_ - at - kNodeHeader;
        if (ksize > room) return Bad(fmt::format("key {} of page {} runs past it", i, it.pgno));
        if (free_tree && ksize != kFreeKey && (leaf || i > 0)) {
          return Bad(
              fmt::format("key {} of free-page tree page {} has {} bytes", i, it.pgno, ksize));
        }
        const std::string_view key(reinterpret_cast<const char*>(node + kNodeHeader), ksize);
        if (!leaf) {
          const std::uint64_t child =
              std::uint64_t{lo} | (std::uint64_t{hi} << 16) | (std::uint64_t{nflags} << 32);
          // A branch's first key is not used; each other one starts its
          // child's range and ends the one before.
          if (!free_tree && i > 0) {
            if ((it.lo && KeyLess(key, *it.lo)) || (it.hi && !KeyLess(key, *it.hi)) ||
                (children.back().lo && !KeyLess(*children.back().lo, key))) {
              return Bad(
                  fmt::format("key {} of {} tree page {} is out of order", i, tree.name, it.pgno));
            }
            children.back().hi = std::string(key);
            children.push_back({child, it.level + 1, std::string(key), it.hi});
          } else {
            children.push_back({child, it.level + 1, it.lo, free_tree ? std::nullopt : it.hi});
          }
          continue;
        }
        if (!free_tree) {
          if ((it.lo && KeyLess(key, *it.lo)) || (it.hi && !KeyLess(key, *it.hi)) ||
              (previous && !KeyLess(*previous, key))) {
            return Bad(
                fmt::format("key {} of {} tree page {} is out of order", i, tree.name, it.pgno));
          }
          previous = std::string(key);
        }
        const std::size_t dsize = std::size_t{lo} | (std::size_t{hi} << 16);
        if (nflags & (kSubData | kDupData) || nflags & ~(kBigData | kSubData | kDupData)) {
          return Bad(fmt::format("node {} of page {} has flags {:#x}", i, it.pgno, nflags));
        }
        const unsigned char* data = node + kNodeHeader + ksize;
        if (!(nflags & kBigData)) {
          if (dsize > room - ksize) {
            return Bad(fmt::format("value {} of page {} runs past it", i, it.pgno));
          }
          if (free_tree) {
            if (Error err = CheckFreeList(data, dsize); err) return err;
          }
          continue;
        }
        if (room - ksize < 8) return Bad(fmt::format("node {} of page {} is cut", i, it.pgno));
        if (Error err = CheckOverflow(tree, Load<std::uint64_t>(data), dsize, free_tree); err) {
          return err;
        }
      }
      for (auto c = children.rbegin(); c != children.rend(); ++c) todo.push_back(std::move(*c));
    }
    if (!free_tree && records != tree.entries) {
      return Bad(fmt::format("the {} tree holds {} records, its meta page counts {}", tree.name,
                             records, tree.entries));
    }
    return nullptr;
  }

  Error Bad(std::string cause) const { return Damaged(path_, std::move(cause)); }

 private:
  // Marks `n` pages from `pgno` as reached, once.
  Error Claim(const Tree& tree, std::uint64_t pgno, std::uint64_t n) {
    if (pgno < 2 || pgno > last_ || n > last_ - pgno + 1) {
      return Bad(fmt::format("the {} tree refers to page {} (+{}), outside pages 2..{}", tree.name,
                             pgno, n, last_));
    }
    for (std::uint64_t i = pgno; i < pgno + n; ++i) {
      if (seen_[i]) return Bad(fmt::format("page {} is reached twice", i));
      seen_[i] = true;
    }
    return nullptr;
  }

  Error Read(std::uint64_t pgno, void* buf, std::size_t n, std::size_t skip = 0) {
    int err = 0;
    if (!ReadAt(fd_, buf, n, pgno * psize_ + skip, &err)) {
      if (err != 0) return errors::PathErrorFromErrno("read", path_, err);
      return Bad(fmt::format("page {} cannot be read whole", pgno));
    }
    return nullptr;
  }

  Error CheckOverflow(const Tree& tree, std::uint64_t pgno, std::size_t dsize, bool free_tree) {
    unsigned char head[kPageHeader];
    if (pgno < 2 || pgno > last_) {
      return Bad(fmt::format("a value of the {} tree is on page {}, outside pages 2..{}", tree.name,
                             pgno, last_));
    }
    if (Error err = Read(pgno, head, sizeof head); err) return err;
    const std::uint16_t flags = Load<std::uint16_t>(head + kOffFlags) & ~(kDirty | kKeep);
    const std::uint32_t pages = Load<std::uint32_t>(head + kOffPages);
    if (Load<std::uint64_t>(head + kOffPgno) != pgno || flags != kOverflow || pages == 0) {
      return Bad(fmt::format("overflow page {} is not one", pgno));
    }
    if (Error err = Claim(tree, pgno, pages); err) return err;
    if (dsize > std::uint64_t{pages} * psize_ - kPageHeader) {
      return Bad(fmt::format("value on overflow page {} is longer than its {} pages", pgno, pages));
    }
    if (!free_tree) return nullptr;
    std::vector<unsigned char> data(dsize);
    if (Error err = Read(pgno, data.data(), dsize, kPageHeader); err) return err;
    return CheckFreeList(data.data(), dsize);
  }

  // A record of the free-page tree: a count, then that many page numbers,
  // which LMDB hands out for writing without further checks.
  Error CheckFreeList(const unsigned char* data, std::size_t dsize) {
    if (dsize < 8) return Bad("a free-page record is cut");
    const std::uint64_t count = Load<std::uint64_t>(data);
    if (count > dsize / 8 - 1) return Bad("a free-page record is longer than its value");
    for (std::uint64_t i = 1; i <= count; ++i) {
      const std::uint64_t pg = Load<std::uint64_t>(data + 8 * i);
      if (pg < 2 || pg > last_) {
        return Bad(fmt::format("the free-page list holds page {}, outside pages 2..{}", pg, last_));
      }
    }
    return nullptr;
  }

  int fd_;
  const std::string& path_;
  std::uint32_t psize_;
  std::uint64_t last_;
  std::vector<bool> seen_;
  std::vector<unsigned char> page_;
};

}  // namespace

std::uint64_t NewestTxnId(int fd) {
  unsigned char buf[kPageHeader + kMetaBytes];
  int err = 0;
  if (!ReadAt(fd, buf, sizeof buf, 0, &err)) return 0;
  const std::uint32_t psize = Load<std::uint32_t>(buf + kOffFreeDb + kDbOffPad);
  std::uint64_t newest = Load<std::uint64_t>(buf + kOffTxnId);
  if (ReadAt(fd, buf, sizeof buf, psize, &err)) {
    newest = std::max(newest, Load<std::uint64_t>(buf + kOffTxnId));
  }
  return newest;
}

namespace {

using MetaBytes = std::array<unsigned char, kPageHeader + kMetaBytes>;

// One meta page read from slot `slot` at `off` and checked on its own: a meta
// page of this slot with the magic, the data version and a sane page size.
struct MetaSlot {
  Error err;  // why it cannot be used; null when it can
  MetaBytes bytes{};
  FileMeta meta;
};

MetaSlot ReadMeta(int fd, const std::string& path, std::uint64_t size, int slot,
                  std::uint64_t off) {
  MetaSlot out;
  unsigned char* m = out.bytes.data();
  int err = 0;
  if (!ReadAt(fd, m, out.bytes.size(), off, &err)) {
    out.err =
        err != 0
            ? errors::PathErrorFromErrno("read", path, err)
            : Damaged(path, fmt::format("file of {} bytes ends inside meta page {}", size, slot));
    return out;
  }
  // LMDB writes the meta pages' headers once, when it makes the file.
  if (Load<std::uint64_t>(m + kOffPgno) != static_cast<std::uint64_t>(slot) ||
      Load<std::uint16_t>(m + kOffFlags) != kMeta) {
    out.err = Damaged(path, fmt::format("page {} is not a meta page", slot));
  } else if (Load<std::uint32_t>(m + kOffMagic) != kMagic) {
    out.err = Damaged(path, fmt::format("meta page {} has no database magic", slot));
  } else if (Load<std::uint32_t>(m + kOffVersion) != kDataVersion) {
    out.err = Damaged(path, fmt::format("meta page {} has data version {}", slot,
                                        Load<std::uint32_t>(m + kOffVersion)));
  } else {
    const std::uint32_t psize = Load<std::uint32_t>(m + kOffFreeDb + kDbOffPad);
    if (psize < 512 || psize > 65536 || (psize & (psize - 1)) != 0) {
      out.err = Damaged(path, fmt::format("meta page {} has page size {}", slot, psize));
    }
    out.meta.txnid = Load<std::uint64_t>(m + kOffTxnId);
    out.meta.page_size = psize;
    out.meta.last_page = Load<std::uint64_t>(m + kOffLastPg);
  }
  return out;
}

// The checks of a meta page's own record against the file: its last page is
// in the file and its trees' records are sane. Damage found here is damage of
// the meta page, not of the trees.
Error CheckMetaRecord(const MetaSlot& s, int slot, std::uint64_t size, const std::string& path) {
  const FileMeta& m = s.meta;
  const std::uint64_t max_pages = size / m.page_size;
  if (m.last_page < 1 || m.last_page >= max_pages) {
    const bool overflow =
        m.last_page >= std::numeric_limits<std::uint64_t>::max() / m.page_size - 1;
    return Damaged(path, overflow
                             ? fmt::format("meta page {} names last page {}", slot, m.last_page)
                             : fmt::format("file is {} bytes, its last page {} needs {}", size,
                                           m.last_page, (m.last_page + 1) * m.page_size));
  }
  for (const Tree& t : {TreeAt(s.bytes.data(), kOffFreeDb, "free-page"),
                        TreeAt(s.bytes.data(), kOffMainDb, "main")}) {
    const bool empty = t.root == kNoRoot;
    if ((empty && t.depth != 0) ||
        (!empty && (t.depth == 0 || t.depth > kMaxDepth || t.root < 2 || t.root > m.last_page))) {
      return Damaged(path, fmt::format("meta page {} names a {} tree of depth {} at page {}", slot,
                                       t.name, t.depth, t.root));
    }
  }
  return nullptr;
}

}  // namespace

Result<FileMeta> CheckFile(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(errors::PathErrorFromErrno("stat", path, errno));
  if (st.st_size == 0) return FileMeta{};
  const auto size = static_cast<std::uint64_t>(st.st_size);

  // Meta page 0 gives the page size, and so where meta page 1 is. When it
  // cannot, meta page 1 is looked for at every page size LMDB can have.
  MetaSlot metas[2];
  metas[0] = ReadMeta(fd, path, size, 0, 0);
  if (errors::As<errors::PathError>(metas[0].err)) return Fail(metas[0].err);
  if (!metas[0].err) {
    metas[1] = ReadMeta(fd, path, size, 1, metas[0].meta.page_size);
    if (!metas[1].err && metas[1].meta.page_size != metas[0].meta.page_size) {
      metas[1].err = Damaged(path, fmt::format("meta pages disagree on the page size ({} and {})",
                                               metas[0].meta.page_size, metas[1].meta.page_size));
    }
  } else {
    metas[1].err = Damaged(path, "meta page 1 is not found");
    for (std::uint32_t psize = 512; psize <= 65536; psize *= 2) {
      MetaSlot s = ReadMeta(fd, path, size, 1, psize);
      if (!s.err && s.meta.page_size == psize) {
        metas[1] = std::move(s);
        break;
      }
    }
  }
  if (errors::As<errors::PathError>(metas[1].err)) return Fail(metas[1].err);
  for (int i = 0; i < 2; ++i) {
    if (!metas[i].err) metas[i].err = CheckMetaRecord(metas[i], i, size, path);
  }

  // The newer sound meta page is used. When the other is damaged, the file
  // opens from the sound one (LMDB keeps the previous snapshot intact for
  // this); when both are, the newer one's damage is the answer.
  const int newer = metas[1].meta.txnid > metas[0].meta.txnid ? 1 : 0;
  int use = newer;
  if (metas[newer].err) use = 1 - newer;
  if (metas[use].err) return Fail(metas[newer].err ? metas[newer].err : metas[use].err);
  const int other = 1 - use;

  FileMeta m = metas[use].meta;
  if (metas[other].err) {
    m.damaged_meta = other;
    m.damage = metas[other].err;
  }
  Walker walker(fd, path, m.page_size, m.last_page);
  if (Error err = walker.Walk(TreeAt(metas[use].bytes.data(), kOffFreeDb, "free-page"), true);
      err) {
    return Fail(err);
  }
  if (Error err = walker.Walk(TreeAt(metas[use].bytes.data(), kOffMainDb, "main"), false); err) {
    return Fail(err);
  }
  return m;
}

Error RepairMeta(int fd, const std::string& path, const FileMeta& meta) {
  if (meta.damaged_meta < 0) return nullptr;
  const int sound = 1 - meta.damaged_meta;
  MetaBytes bytes{};
  int err = 0;
  if (!ReadAt(fd, bytes.data(), bytes.size(), std::uint64_t{meta.page_size} * sound, &err)) {
    return errors::PathErrorFromErrno("read", path, err != 0 ? err : EIO);
  }
  const auto pgno = static_cast<std::uint64_t>(meta.damaged_meta);
  std::memcpy(bytes.data() + kOffPgno, &pgno, sizeof pgno);
  const off_t at = static_cast<off_t>(std::uint64_t{meta.page_size} * pgno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, at + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return errors::PathErrorFromErrno("write", path, n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  if (::fdatasync(fd) != 0) return errors::PathErrorFromErrno("sync", path, errno);
  return nullptr;
}

}  // namespace lumora::core::boltdb::internal
