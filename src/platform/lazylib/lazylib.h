// Shared libraries that the back end opens on their first use instead of at
// load: X11 (window handling and the screen size, with a display only),
// libarchive (unpacking) and libicns (icon conversion) brought twelve shared
// libraries into every start, and most runs never call them. The
// functions the back end calls are defined here under their own names
// (x11.cc, archive.cc, icns.cc), each forwarding to the library's function
// looked up once; the libraries' headers are used as before, and the modules
// that call them link lumora_lazylib instead of the libraries.
//
// A library that is missing or lacks a function ends the process with a
// message on stderr at the first call, as the dynamic loader would have at
// start.
//
// Threads: any thread. A library is opened on its first call under one
// process-wide lock (at most eight libraries, never closed).
#pragma once

namespace lumora::platform::lazylib {

// The address of `symbol` in the shared library `soname`, which is opened
// (once) on the first call for it.
void* Resolve(const char* soname, const char* symbol);

}  // namespace lumora::platform::lazylib

// Defines `ret name params` (parameters with their names) as a call of the
// library's own `name` with `args`.
#define LUMORA_LAZYLIB_FORWARD(soname, ret, name, params, args)                    \
  ret name params {                                                                \
    using Fn = ret(*) params;                                                      \
    static const Fn fn =                                                           \
        reinterpret_cast<Fn>(::lumora::platform::lazylib::Resolve(soname, #name)); \
    return fn args;                                                                \
  }
