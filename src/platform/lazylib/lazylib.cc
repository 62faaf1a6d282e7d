/*
 * Turns a library name and a symbol name into an address, keeping opened handles in a fixed table.
 * Failures end in Die, so Resolve never returns null.
 */
#include "platform/lazylib/lazylib.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace lumora::platform::lazylib {
namespace {

struct Library {
  const char* soname;
  void* handle;
};

[[noreturn]] void Die(const char* what, const char* name, const char* detail) {
  std::fprintf(stderr, "lumora: cannot %s %s: %s\n", what, name, detail ? detail : "unknown error");
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void* Resolve(const char* soname, const char* symbol) {
  // A few libraries, each opened once and never closed.
  static std::mutex mu;
  static Library libraries[8];
  void* handle = nullptr;
  {
    std::lock_guard lock(mu);
    // Slots fill from the front, so the first empty one ends the search. If eight other libraries
    // hold them all, handle stays null.
    for (Library& l : libraries) {
      if (l.soname != nullptr && std::strcmp(l.soname, soname) == 0) {
        handle = l.handle;
        break;
      }
      if (l.soname == nullptr) {
        handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) Die("load", soname, ::dlerror());
        // Only the pointer is stored, so soname must outlive the process's use of the table, as a
        // string literal does.
        l = {soname, handle};
        break;
      }
    }
  }
  if (handle == nullptr) Die("load", soname, "too many libraries");
  void* fn = ::dlsym(handle, symbol);
  if (fn == nullptr) Die("find", symbol, ::dlerror());
  return fn;
}

}  // namespace lumora::platform::lazylib
