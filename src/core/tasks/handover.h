// Hand-overs between threads that a library orders out of ThreadSanitizer's
// sight.
//
// gRPC passes a reactor, its messages and its reactions from thread to
// thread through atomics and locks of its own library, which is not built
// with ThreadSanitizer. The order is real, but the tool cannot see it and
// reports the accesses on either side as races. `HandOver(key)` at the end of
// one side and `TakeOver(key)` at the start of the other show it: what the
// first thread did before HandOver happens before what the second does after
// TakeOver, for the same key. Outside a ThreadSanitizer build both do nothing.
//
// Use them only for an order the library guarantees (a reactor's constructor
// before its reactions, OnCancel before OnDone), keyed by the object that is
// handed over, and never where the other side may already have let the
// object go.
#pragma once

extern "C" {
// ThreadSanitizer's runtime defines these; weak, so that other builds link
// without it and see null.
void __tsan_acquire(void* addr) __attribute__((weak));
void __tsan_release(void* addr) __attribute__((weak));
void __tsan_ignore_thread_begin() __attribute__((weak));
void __tsan_ignore_thread_end() __attribute__((weak));
}

namespace lumora::core::tasks {

inline void HandOver(const void* key) {
  if (__tsan_release != nullptr) __tsan_release(const_cast<void*>(key));
}

inline void TakeOver(const void* key) {
  if (__tsan_acquire != nullptr) __tsan_acquire(const_cast<void*>(key));
}

// While it lives, ThreadSanitizer does not see this thread's memory accesses
// (its locks and atomics still order): for a call into a library's header
// code whose parts the library alone touches and orders out of the tool's
// sight, such as gRPC's Finish run from a worker of ours, which writes the
// call's operations that gRPC's threads read next. Nothing of ours belongs
// inside.
class LibraryCode {
 public:
  LibraryCode() {
    if (__tsan_ignore_thread_begin != nullptr) __tsan_ignore_thread_begin();
  }
  ~LibraryCode() {
    if (__tsan_ignore_thread_end != nullptr) __tsan_ignore_thread_end();
  }
  LibraryCode(const LibraryCode&) = delete;
  LibraryCode& operator=(const LibraryCode&) = delete;
};

}  // namespace lumora::core::tasks
