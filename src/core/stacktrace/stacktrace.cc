#include "core/stacktrace/stacktrace.h"

#include "core/stacktrace/resolver.h"

#include "core/pathx/pathx.h"

#include <dlfcn.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/core/demangle.hpp>

namespace lumora::core::stacktrace {

StackTrace::StackTrace(std::vector<Frame> frames) : frames_(std::move(frames)) {
  if (frames_.size() > kMaxFrames) {
    frames_.erase(frames_.begin(), frames_.end() - kMaxFrames);
  }
}

namespace {

// Captures raw return addresses, innermost first, and keeps the frames from
// the one whose return address is `from` outward (the frame of the function
// that `from` returns into), then drops `skip` more. Returns outermost first.
std::vector<Frame> CollectFrom(std::uintptr_t from, int skip) {
  void* raw[kMaxFrames + 64];
  const int n = ::backtrace(raw, static_cast<int>(std::size(raw)));
  int first = -1;
  for (int i = 0; i < n; ++i) {
    if (reinterpret_cast<std::uintptr_t>(raw[i]) == from) {
      first = i;
      break;
    }
  }
  if (first < 0) first = 0;
  first += std::max(skip, 0);
  std::vector<Frame> frames;
  if (n > first) {
    const int last = std::min(n, first + static_cast<int>(kMaxFrames));
    frames.reserve(static_cast<std::size_t>(last - first));
    // backtrace() gives the innermost frame first; keep the outermost first.
    for (int i = last - 1; i >= first; --i) {
      // A return address points after the call; step back into the call
      // instruction so that the line is the call's line.
      auto pc = reinterpret_cast<std::uintptr_t>(raw[i]);
      frames.push_back(Frame{pc > 0 ? pc - 1 : 0});
    }
  }
  return frames;
}

}  // namespace

[[gnu::noinline]] StackTrace StackTrace::Capture(int skip) {
  StackTrace st;
  st.frames_ = CollectFrom(reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)), skip);
  return st;
}

[[gnu::noinline]] StackTrace StackTrace::CaptureFrom(const void* return_address) {
  StackTrace st;
  st.frames_ = CollectFrom(reinterpret_cast<std::uintptr_t>(return_address), 0);
  return st;
}

namespace {
std::atomic<internal::ResolveHook> g_resolve_hook{nullptr};
thread_local std::thread::id t_resolving_for;
thread_local bool t_addresses_only = false;
}  // namespace

ScopedAddressesOnly::ScopedAddressesOnly() : outer_(t_addresses_only) { t_addresses_only = true; }
ScopedAddressesOnly::~ScopedAddressesOnly() { t_addresses_only = outer_; }
bool AddressesOnly() { return t_addresses_only; }

ResolvedFrame AddressFrame(Frame frame) {
  struct Found {
    std::uintptr_t pc;
    std::string module;
    std::uintptr_t base = 0;
    bool found = false;
  } f{frame.pc, {}, 0, false};
  ::dl_iterate_phdr(
      [](::dl_phdr_info* info, std::size_t, void* data) -> int {
        auto& f = *static_cast<Found*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          if (f.pc < start || f.pc - start >= ph.p_memsz) continue;
          // The program itself has no name here.
          const char* name = info->dlpi_name != nullptr && *info->dlpi_name != '\0'
                                 ? info->dlpi_name
                                 : program_invocation_name;
          const char* slash = std::strrchr(name, '/');
          f.module = slash != nullptr ? slash + 1 : name;
          f.base = info->dlpi_addr;
          f.found = true;
          return 1;
        }
        return 0;
      },
      &f);
  char hex[2 + 2 * sizeof(std::uintptr_t) + 1];
  const std::uintptr_t value = f.found ? frame.pc - f.base : frame.pc;
  std::snprintf(hex, sizeof hex, "0x%jx", static_cast<std::uintmax_t>(value));
  ResolvedFrame r{f.found ? f.module + "+" + hex : std::string(hex), "unknown", 0};
  return r;
}

std::thread::id ResolvingFor() {
  return t_resolving_for == std::thread::id() ? std::this_thread::get_id() : t_resolving_for;
}

ScopedResolvingFor::ScopedResolvingFor(std::thread::id thread) : outer_(t_resolving_for) {
  t_resolving_for = thread;
}
ScopedResolvingFor::~ScopedResolvingFor() { t_resolving_for = outer_; }

namespace {

// Turns addresses into names for the whole process, reading only the debug
// information of the addresses asked about (elfutils' libdw over the
// program's and its libraries' own files, mapped, not copied): the module of
// the address, its compile unit found through the address ranges, that unit's
// line table and the scopes around the address. Nothing is read ahead, so
// the first stack costs about as much as any other new one.
//
// What libdw keeps of the units it has read (line tables, abbreviations) is
// bounded: after kMaxUnits distinct units the session is dropped and the next
// miss starts a new one. Resolutions are cached too, the cache holding a
// bounded number of addresses (least recently used ones leave first).
//
// A libdw session is not safe for concurrent use, so each miss takes a
// session of its own for the one address: the kept one when it is free, else
// a spare one begun for it (at most kMaxReadings in all, the spares ended as
// soon as they are given back). A thread's first new frames so never wait
// while another thread reads a large unit; only past kMaxReadings threads
// reading at once does one wait for the first to finish.
//
// Two locks, neither taken by any other part of the program nor held while
// debug information is read: cache_mu_ for the cache, held only to look up
// or insert, and pool_mu_ for handing sessions out and back.
class Resolver {
  struct Reading;

 public:
  // Resolves the frames in order; the first miss takes a session, kept for
  // the misses after it and given back at the end.
  std::vector<ResolvedFrame> ResolveAll(const std::vector<Frame>& frames) {
    std::vector<ResolvedFrame> out;
    out.reserve(frames.size());
    if (t_addresses_only) {
      // Nothing is read: the cache names what it holds, addresses the rest.
      for (Frame f : frames) {
        if (f.pc == 0) {
          out.push_back(ResolvedFrame{"unknown", "unknown", 0});
        } else if (std::optional<ResolvedFrame> cached = Cached(f.pc)) {
          out.push_back(std::move(*cached));
        } else {
          out.push_back(AddressFrame(f));
        }
      }
      return out;
    }
    Reading* held = nullptr;
    for (Frame f : frames) {
      out.push_back(f.pc == 0 ? ResolvedFrame{"unknown", "unknown", 0} : Resolve(f.pc, held));
    }
    if (held != nullptr) GiveBack(*held);
    return out;
  }

 private:
  std::optional<ResolvedFrame> Cached(std::uintptr_t pc) {
    std::lock_guard lock(cache_mu_);
    auto it = cache_.find(pc);
    if (it == cache_.end()) return std::nullopt;
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->second;
  }

  ResolvedFrame Resolve(std::uintptr_t pc, Reading*& held) {
    {
      std::lock_guard lock(cache_mu_);
      if (auto it = cache_.find(pc); it != cache_.end()) {
        lru_.splice(lru_.begin(), lru_, it->second);
        return it->second->second;
      }
    }
    if (held == nullptr) held = &Acquire();
    ResolvedFrame r = Lookup(*held, pc);
    std::lock_guard lock(cache_mu_);
    if (cache_.find(pc) != cache_.end()) return r;
    if (cache_.size() >= kCacheCapacity) {
      cache_.erase(lru_.back().first);
      lru_.pop_back();
    }
    lru_.emplace_front(pc, r);
    cache_.emplace(pc, lru_.begin());
    return r;
  }

 public:
  // Whether every frame is in the cache (an unused frame counts as resolved),
  // under one lock and without reading anything.
  bool AllCached(const std::vector<Frame>& frames) {
    std::lock_guard lock(cache_mu_);
    for (Frame f : frames) {
      if (f.pc != 0 && cache_.find(f.pc) == cache_.end()) return false;
    }
    return true;
  }

  void ClearCache() {
    std::lock_guard lock(cache_mu_);
    cache_.clear();
    lru_.clear();
  }

  ResolverStats Stats() {
    ResolverStats s;
    {
      std::lock_guard lock(cache_mu_);
      s.cached_addresses = cache_.size();
    }
    std::lock_guard lock(pool_mu_);
    // A session in use is left out: only its user may look at it.
    for (const auto& r : readings_) {
      if (r->busy) continue;
      s.units_read += r->units.size();
      for (const auto& [unit, index] : r->units) s.index_bytes += index.Bytes();
    }
    s.sessions = sessions_.load(std::memory_order_relaxed);
    return s;
  }

  // Resolves `frames` in a session of their own, past the cache, finding the
  // function by the unit's index or by walking its scopes.
  std::vector<ResolvedFrame> ResolveApart(const std::vector<Frame>& frames,
                                          internal::ResolveApartHow how) {
    Reading r;
    std::vector<ResolvedFrame> out;
    out.reserve(frames.size());
    for (Frame f : frames) {
      out.push_back(f.pc == 0 ? ResolvedFrame{"unknown", "unknown", 0} : Lookup(r, f.pc, how));
    }
    End(r);
    return out;
  }

  // Runs `fn` while the calling thread holds a session, as a miss does.
  template <typename Fn>
  void WhileReading(Fn fn) {
    Reading& r = Acquire();
    fn();
    GiveBack(r);
  }

 private:
  struct UnitHash {
    std::size_t operator()(const std::pair<std::uintptr_t, Dwarf_Off>& u) const {
      return std::hash<std::uintptr_t>()(u.first) * 31 + std::hash<Dwarf_Off>()(u.second);
    }
  };
  // A function symbol of a module (see SymbolsOf).
  struct Symbol {
    Dwarf_Addr addr;
    std::uint32_t size;
    std::uint32_t index;  // in the module's symbol table
  };
  // The functions with code of one compile unit, by address: made once when
  // the unit is first read (one walk over the unit's top level and its
  // namespaces, where definitions with code sit), so that every later address
  // in the unit finds its function by a binary search instead of walking the
  // unit's scopes again. 32 bytes a code range of a function.
  class ScopeIndex {
   public:
    static constexpr Dwarf_Off kNone = ~Dwarf_Off{0};

    void Build(Dwarf_Die* cu) {
      Collect(cu);
      std::sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) {
        return a.low != b.low ? a.low < b.low : a.die < b.die;
      });
      ranges_.shrink_to_fit();
      reach_.reserve(ranges_.size());
      Dwarf_Addr reach = 0;
      for (const Range& r : ranges_) reach_.push_back(reach = std::max(reach, r.end));
    }

    // The function that the scope walk finds first for `pc` (the first in
    // the unit's order whose ranges hold it), or kNone. Ranges of different
    // functions may overlap, so every range that starts at or below `pc` and
    // reaches past it is looked at; `reach_` ends the search.
    Dwarf_Off Find(Dwarf_Addr pc) const {
      auto it = std::upper_bound(ranges_.begin(), ranges_.end(), pc,
                                 [](Dwarf_Addr a, const Range& r) { return a < r.low; });
      Dwarf_Off found = kNone;
      for (auto i = static_cast<std::size_t>(it - ranges_.begin()); i > 0 && reach_[i - 1] > pc;
           --i) {
        const Range& r = ranges_[i - 1];
        if (pc < r.end && r.die < found) found = r.die;
      }
      return found;
    }

    std::size_t Bytes() const {
      return ranges_.capacity() * sizeof(Range) + reach_.capacity() * sizeof(Dwarf_Addr);
    }

   private:
    struct Range {
      Dwarf_Addr low, end;
      Dwarf_Off die;  // the function's entry in the debug information
    };

    // The same entries that FindFunction visits, in the same order.
    void Collect(Dwarf_Die* parent) {
      Dwarf_Die child;
      if (::dwarf_child(parent, &child) != 0) return;
      do {
        switch (::dwarf_tag(&child)) {
          case DW_TAG_subprogram: {
            Dwarf_Addr base = 0, low = 0, end = 0;
            for (std::ptrdiff_t off = 0;
                 (off = ::dwarf_ranges(&child, off, &base, &low, &end)) > 0;) {
              if (low < end) ranges_.push_back({low, end, ::dwarf_dieoffset(&child)});
            }
            break;
          }
          case DW_TAG_namespace:
          case DW_TAG_module: Collect(&child); break;
          default: break;
        }
      } while (::dwarf_siblingof(&child, &child) == 0);
    }

    std::vector<Range> ranges_;      // sorted by start
    std::vector<Dwarf_Addr> reach_;  // reach_[i]: the highest end of ranges_[0..i]
  };

  // One libdw session and what is kept of it; used by one thread at a time
  // (the one that set `busy`).
  struct Reading {
    bool busy = false;  // guarded by pool_mu_
    Dwfl* dwfl = nullptr;
    // The units read, each with its functions' code ranges.
    std::unordered_map<std::pair<std::uintptr_t, Dwarf_Off>, ScopeIndex, UnitHash> units;
    std::unordered_map<std::uintptr_t, std::vector<Symbol>> symbols;
    // Modules whose pages read for the stack being resolved are given back
    // when it is done (see ForgetReadPages).
    std::vector<Dwfl_Module*> unforgotten;
  };

  Reading& Acquire() {
    std::unique_lock lock(pool_mu_);
    for (;;) {
      for (const auto& r : readings_) {
        if (!r->busy) {
          r->busy = true;
          return *r;
        }
      }
      if (readings_.size() < kMaxReadings) {
        readings_.push_back(std::make_unique<Reading>());
        readings_.back()->busy = true;
        return *readings_.back();
      }
      pool_cv_.wait(lock);
    }
  }

  void GiveBack(Reading& r) {
    // Only the first session is kept for the next miss; a spare one is ended
    // here, on its user's thread, with no lock held.
    const bool kept = [&] {
      std::lock_guard lock(pool_mu_);
      return readings_.front().get() == &r;
    }();
    if (!kept) {
      End(r);
    } else {
      ForgetPendingPages(r);
    }
    std::lock_guard lock(pool_mu_);
    r.busy = false;
    pool_cv_.notify_one();
  }

  static void End(Reading& r) {
    if (r.dwfl != nullptr) ::dwfl_end(r.dwfl);
    r.dwfl = nullptr;
    r.units.clear();
    r.symbols.clear();
    r.unforgotten.clear();  // their mappings ended with the session
  }

  static void ForgetPendingPages(Reading& r) {
    for (Dwfl_Module* mod : r.unforgotten) ForgetReadPages(mod);
    r.unforgotten.clear();
  }

  // Debug information beside the module's own: only the local file that the
  // module's build id names under /usr/lib/debug (the distribution's debug
  // packages), when its sections are not compressed; nothing is searched for
  // further, nor fetched from a server.
  static int FindDebugInfoByBuildId(Dwfl_Module* mod, void**, const char*, Dwarf_Addr, const char*,
                                    const char*, GElf_Word, char** found_name) {
    const unsigned char* bits = nullptr;
    GElf_Addr vaddr = 0;
    const int n = ::dwfl_module_build_id(mod, &bits, &vaddr);
    if (n < 2) return -1;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string path = "/usr/lib/debug/.build-id/";
    for (int i = 0; i < n; ++i) {
      path += kHex[bits[i] >> 4];
      path += kHex[bits[i] & 0xf];
      if (i == 0) path += '/';
    }
    path += ".debug";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (HasCompressedDebugInfo(fd)) {
      ::close(fd);
      return -1;
    }
    *found_name = ::strdup(path.c_str());
    return fd;
  }

  // Whether a file's debug sections are compressed: libdw inflates such a
  // section whole, into memory, when it is first used (150 ms and tens of
  // megabytes for the C library's), so such a file is not read at all.
  static bool HasCompressedDebugInfo(int fd) {
    ::elf_version(EV_CURRENT);
    Elf* elf = ::elf_begin(fd, ELF_C_READ_MMAP, nullptr);
    if (elf == nullptr) return true;
    bool compressed = false;
    std::size_t names = 0;
    if (::elf_getshdrstrndx(elf, &names) == 0) {
      for (Elf_Scn* scn = ::elf_nextscn(elf, nullptr); scn != nullptr && !compressed;
           scn = ::elf_nextscn(elf, scn)) {
        GElf_Shdr shdr;
        if (::gelf_getshdr(scn, &shdr) == nullptr) continue;
        const char* name = ::elf_strptr(elf, names, shdr.sh_name);
        if (name == nullptr) continue;
        compressed =
            (std::strncmp(name, ".debug_", 7) == 0 && (shdr.sh_flags & SHF_COMPRESSED) != 0) ||
            std::strncmp(name, ".zdebug_", 8) == 0;
      }
    }
    ::elf_end(elf);
    return compressed;
  }

  Dwfl* Session(Reading& r) {
    if (r.units.size() >= kMaxUnits) End(r);
    if (r.dwfl == nullptr) {
      static const Dwfl_Callbacks kCallbacks = {
          .find_elf = ::dwfl_linux_proc_find_elf,
          .find_debuginfo = &FindDebugInfoByBuildId,
          .section_address = nullptr,
          .debuginfo_path = nullptr,
      };
      r.dwfl = ::dwfl_begin(&kCallbacks);
      if (r.dwfl == nullptr) return nullptr;
      sessions_.fetch_add(1, std::memory_order_relaxed);
      Report(r.dwfl);
    }
    return r.dwfl;
  }

  // (Re)reads the process's mappings: libraries loaded since are found.
  static void Report(Dwfl* dwfl) {
    ::dwfl_report_begin(dwfl);
    (void)::dwfl_linux_proc_report(dwfl, ::getpid());
    (void)::dwfl_report_end(dwfl, nullptr, nullptr);
  }

  // The module's files are mapped read-only and private: the pages read for
  // a unit not read before (the unit's part of the debug sections, tens of
  // megabytes for a large unit of the back end) are given back at once, so
  // they never add to the resident set; what libdw keeps of them lives on its
  // own heap. An address in a unit already read touches a few pages (its
  // function's entries, the symbol table's), given back once the stack is
  // resolved, so the addresses of one stack do not fault the same pages in
  // again one after the other. A later read faults them in again from the
  // page cache.
  static void ForgetReadPages(Dwfl_Module* mod) {
    Dwarf_Addr bias = 0;
    Elf* elfs[2] = {::dwfl_module_getelf(mod, &bias), nullptr};
    if (Dwarf* dw = ::dwfl_module_getdwarf(mod, &bias)) elfs[1] = ::dwarf_getelf(dw);
    if (elfs[1] == elfs[0]) elfs[1] = nullptr;
    static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    for (Elf* elf : elfs) {
      if (elf == nullptr) continue;
      std::size_t size = 0;
      char* raw = ::elf_rawfile(elf, &size);
      if (raw == nullptr || size == 0) continue;
      const auto begin = reinterpret_cast<std::uintptr_t>(raw) & ~(page - 1);
      const auto end = reinterpret_cast<std::uintptr_t>(raw) + size;
      (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
    }
  }

  struct Found {
    std::string function;    // mangled or plain, as found
    bool qualified = false;  // a mangled name: complete, no symbol needed
    std::string file;
    int line = 0;
  };

  // The function's mangled (so fully qualified) name where the debug
  // information has it (full debug information does; line tables only do
  // not), else its plain name.
  static const char* DieName(Dwarf_Die* die, bool* qualified) {
    Dwarf_Attribute attr;
    for (int name : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name}) {
      if (::dwarf_attr_integrate(die, name, &attr) != nullptr) {
        if (const char* s = ::dwarf_formstring(&attr)) {
          *qualified = true;
          return s;
        }
      }
    }
    return ::dwarf_diename(die);
  }

  // A module's function symbols by address, made the first time a name is
  // looked up there (libdw's own look-up reads the whole table each time).
  // 16 bytes a function; only modules whose debug information lacks the
  // mangled names (line tables only) or an address need it.
  static const std::vector<Symbol>& SymbolsOf(Reading& r, Dwfl_Module* mod) {
    auto [it, made] = r.symbols.try_emplace(reinterpret_cast<std::uintptr_t>(mod));
    if (!made) return it->second;
    const int n = ::dwfl_module_getsymtab(mod);
    for (int i = 1; i < n; ++i) {
      GElf_Sym sym;
      GElf_Addr addr = 0;
      GElf_Word shndx = 0;
      Elf* elf = nullptr;
      Dwarf_Addr bias = 0;
      if (::dwfl_module_getsym_info(mod, i, &sym, &addr, &shndx, &elf, &bias) == nullptr) {
        continue;
      }
      const int type = GELF_ST_TYPE(sym.st_info);
      if ((type != STT_FUNC && type != STT_GNU_IFUNC) || shndx == SHN_UNDEF) continue;
      it->second.push_back(
          {addr, static_cast<std::uint32_t>(sym.st_size), static_cast<std::uint32_t>(i)});
    }
    std::sort(it->second.begin(), it->second.end(),
              [](const Symbol& a, const Symbol& b) { return a.addr < b.addr; });
    it->second.shrink_to_fit();
    return it->second;
  }
  static const char* SymbolName(Reading& r, Dwfl_Module* mod, Dwarf_Addr pc) {
    const std::vector<Symbol>& symbols = SymbolsOf(r, mod);
    auto it = std::upper_bound(symbols.begin(), symbols.end(), pc,
                               [](Dwarf_Addr a, const Symbol& s) { return a < s.addr; });
    // The nearest function at or below pc that holds it (a symbol without a
    // size holds up to the next one).
    while (it != symbols.begin()) {
      --it;
      const bool holds = it->size == 0 ? std::next(it) == symbols.end() || pc < std::next(it)->addr
                                       : pc < it->addr + it->size;
      if (holds) {
        GElf_Sym sym;
        GElf_Addr addr = 0;
        GElf_Word shndx = 0;
        Elf* elf = nullptr;
        Dwarf_Addr bias = 0;
        return ::dwfl_module_getsym_info(mod, static_cast<int>(it->index), &sym, &addr, &shndx,
                                         &elf, &bias);
      }
      if (it->size != 0 && pc - it->addr > (1u << 24)) break;
    }
    return nullptr;
  }

  static bool HasPc(Dwarf_Die* die, Dwarf_Addr pc) { return ::dwarf_haspc(die, pc) == 1; }

  // The outermost inlined call on the way from `scope` down to `pc`, looking
  // through lexical blocks.
  static bool FindOuterInline(Dwarf_Die* scope, Dwarf_Addr pc, Dwarf_Die* out) {
    Dwarf_Die child;
    if (::dwarf_child(scope, &child) != 0) return false;
    do {
      const int tag = ::dwarf_tag(&child);
      if (tag == DW_TAG_subprogram || !HasPc(&child, pc)) continue;
      if (tag == DW_TAG_inlined_subroutine) {
        *out = child;
        return true;
      }
      if (FindOuterInline(&child, pc, out)) return true;
    } while (::dwarf_siblingof(&child, &child) == 0);
    return false;
  }

  // The function whose code holds `pc`, looking through namespaces;
  // also the outermost call inlined into it on the way to `pc`.
  static bool FindFunction(Dwarf_Die* parent, Dwarf_Addr pc, Dwarf_Die* function,
                           Dwarf_Die* inlined, bool* has_inlined) {
    Dwarf_Die child;
    if (::dwarf_child(parent, &child) != 0) return false;
    do {
      switch (::dwarf_tag(&child)) {
        case DW_TAG_subprogram:
          if (HasPc(&child, pc)) {
            *function = child;
            *has_inlined = FindOuterInline(&child, pc, inlined);
            return true;
          }
          break;
        // Definitions with code sit at the top of a unit or inside namespaces;
        // types hold only declarations, and are skipped whole.
        case DW_TAG_namespace:
        case DW_TAG_module:
          if (FindFunction(&child, pc, function, inlined, has_inlined)) return true;
          break;
        default: break;
      }
    } while (::dwarf_siblingof(&child, &child) == 0);
    return false;
  }

  // File and line the way a reader of the function's own source wants them:
  // for code inlined into the function, the line of the outermost inlined
  // call in it, else the line of the address. Also the function that holds
  // the code (the debug information's name, used when no symbol names it).
  // Whether it read a unit not read before.
  static bool FromDebugInfo(Reading& r, Dwfl_Module* mod, Dwarf_Addr pc, Found& out,
                            bool walk_scopes) {
    if (Dwfl_Line* line = ::dwfl_module_getsrc(mod, pc)) {
      int lineno = 0;
      if (const char* file = ::dwfl_lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr)) {
        out.file = file;
        out.line = lineno;
      }
    }
    Dwarf_Addr bias = 0;
    Dwarf_Die* cu = ::dwfl_module_addrdie(mod, pc, &bias);
    if (cu == nullptr) return false;
    auto [entry, made] =
        r.units.try_emplace({reinterpret_cast<std::uintptr_t>(mod), ::dwarf_dieoffset(cu)});
    if (made) entry->second.Build(cu);
    Dwarf_Die function, inlined;
    bool has_inlined = false;
    if (walk_scopes) {
      if (!FindFunction(cu, pc - bias, &function, &inlined, &has_inlined)) return made;
    } else {
      const Dwarf_Off at = entry->second.Find(pc - bias);
      if (at == ScopeIndex::kNone ||
          ::dwarf_offdie(::dwarf_cu_getdwarf(cu->cu), at, &function) == nullptr) {
        return made;
      }
      has_inlined = FindOuterInline(&function, pc - bias, &inlined);
    }
    if (const char* name = DieName(&function, &out.qualified)) out.function = name;
    if (!has_inlined) return made;
    Dwarf_Attribute attr;
    Dwarf_Word file_index = 0, call_line = 0;
    Dwarf_Files* files = nullptr;
    std::size_t nfiles = 0;
    if (::dwarf_formudata(::dwarf_attr(&inlined, DW_AT_call_file, &attr), &file_index) == 0 &&
        ::dwarf_formudata(::dwarf_attr(&inlined, DW_AT_call_line, &attr), &call_line) == 0 &&
        ::dwarf_getsrcfiles(cu, &files, &nfiles) == 0 && file_index < nfiles) {
      if (const char* file = ::dwarf_filesrc(files, file_index, nullptr, nullptr)) {
        out.file = file;
        out.line = static_cast<int>(call_line);
      }
    }
    return made;
  }

  Found LookupDebugInfo(Reading& r, std::uintptr_t pc, internal::ResolveApartHow how) {
    Found found;
    Dwfl* dwfl = Session(r);
    if (dwfl == nullptr) return found;
    Dwfl_Module* mod = ::dwfl_addrmodule(dwfl, pc);
    if (mod == nullptr) {
      // A library loaded after the session began.
      Report(dwfl);
      mod = ::dwfl_addrmodule(dwfl, pc);
    }
    if (mod == nullptr) return found;
    if (FromDebugInfo(r, mod, pc, found, how.walk_scopes)) {
      ForgetReadPages(mod);
    } else if (std::find(r.unforgotten.begin(), r.unforgotten.end(), mod) == r.unforgotten.end()) {
      r.unforgotten.push_back(mod);
    }
    // The symbol table's (mangled, so fully qualified) name wins over a plain
    // name of the debug information, which for members is the bare name.
    if (!found.qualified && !how.debug_info_only) {
      if (const char* symbol = SymbolName(r, mod, pc)) found.function = symbol;
    }
    return found;
  }

  ResolvedFrame Lookup(Reading& reading, std::uintptr_t pc, internal::ResolveApartHow how = {}) {
    const Found info = LookupDebugInfo(reading, pc, how);
    // The dynamic symbol table names exported functions as the loader sees
    // them; the module's own tables name the rest.
    std::string name;
    ::Dl_info dli{};
    if (!how.debug_info_only && ::dladdr(reinterpret_cast<void*>(pc), &dli) != 0 &&
        dli.dli_sname != nullptr) {
      name = boost::core::demangle(dli.dli_sname);
    } else if (!info.function.empty()) {
      name = boost::core::demangle(info.function.c_str());
    }
    ResolvedFrame r{"unknown", "unknown", 0};
    if (!name.empty()) r.function = std::move(name);
    if (!info.file.empty()) r.file = CleanPath(info.file);
    if (info.line > 0) r.line = info.line;
    return r;
  }

  std::mutex cache_mu_;
  std::list<std::pair<std::uintptr_t, ResolvedFrame>> lru_;  // guarded by cache_mu_
  std::unordered_map<std::uintptr_t, std::list<std::pair<std::uintptr_t, ResolvedFrame>>::iterator>
      cache_;  // guarded by cache_mu_

  std::mutex pool_mu_;
  std::condition_variable pool_cv_;
  std::vector<std::unique_ptr<Reading>> readings_;  // guarded by pool_mu_; never shrinks
  std::atomic<std::uint64_t> sessions_{0};
};

// Never destroyed: threads still writing stacks at exit keep using it.
Resolver& TheResolver() {
  static Resolver* const resolver = new Resolver();
  return *resolver;
}

}  // namespace

namespace internal {
void SetResolveHookForTesting(ResolveHook hook) {
  g_resolve_hook.store(hook, std::memory_order_release);
}
void ClearCacheForTesting() { TheResolver().ClearCache(); }
std::vector<ResolvedFrame> ResolveApartForTesting(const std::vector<Frame>& frames,
                                                  ResolveApartHow how) {
  return TheResolver().ResolveApart(frames, how);
}
}  // namespace internal

ResolverStats GetResolverStats() { return TheResolver().Stats(); }

bool AllCached(const StackTrace& stack) { return TheResolver().AllCached(stack.frames()); }

std::vector<ResolvedFrame> StackTrace::Resolve() const {
  auto hook = g_resolve_hook.load(std::memory_order_acquire);
  if (hook != nullptr && !t_addresses_only) {
    TheResolver().WhileReading(hook);
  }
  return TheResolver().ResolveAll(frames_);
}

ResolvedFrame Resolve(Frame frame) { return std::move(TheResolver().ResolveAll({frame}).front()); }

std::string FrameText(const ResolvedFrame& frame) {
  std::string s;
  s.reserve(frame.function.size() + frame.file.size() + 16);
  s += frame.function;
  s += "\n\t";
  s += frame.file;
  s += ':';
  s += std::to_string(frame.line);
  return s;
}

std::string CleanPath(std::string_view path) { return pathx::Clean(path); }

}  // namespace lumora::core::stacktrace
