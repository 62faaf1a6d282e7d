// Chunk-sized byte strings kept for reuse.
//
//   std::string body = bufpool::Take(chunk_size);   // empty, room for chunk_size
//   ...                                              // fill, hand on, use
//   bufpool::Give(std::move(body));                  // when the bytes are no longer needed
//
// An install moves every chunk through a few megabyte-sized strings (the
// downloaded envelope, the opened plain bytes). Allocating each afresh makes
// the allocator hand the memory back to the system and fault it in again for
// the next chunk; a small pool keeps that memory in use instead.
//
// `Take(n)` gives an empty string whose capacity is at least n: the smallest
// kept one that is large enough, else a new one reserved to n (`TakeSized(n)`
// the same string at length n, its bytes unspecified). `Give` keeps a
// string of capacity between 64 KiB and 64 MiB while fewer than 64 are kept
// and the kept capacities stay within 32 MiB; anything else is simply freed.
// Strings below 64 KiB are not worth keeping and `Take(n)` for such n never
// looks at the pool. The pool holds only idle strings: the ones in use are
// bounded by their users (the install's in-flight byte budget), so the kept
// total is what an install may hold on top of that.
//
// An `Allowance` of n bytes raises both limits while it lives: n more bytes,
// and one more string per 512 KiB of n. An install holds one of its in-flight
// byte budget, so that every string it has used is kept for its next chunk
// instead of being freed and faulted in again; what the pool then keeps is
// within that budget on top of the base amounts. When an allowance ends, the
// kept strings beyond the limits still allowed are freed at once (the
// largest first), so an idle process keeps no more than the base amounts.
//
// Thread-safe: any thread may Take and Give, and make or end allowances.
#pragma once

#include <cstddef>
#include <string>

namespace lumora::composer::bufpool {

std::string Take(std::size_t capacity);
// A string of exactly `size` bytes for a caller that overwrites them all: a
// kept string keeps what it held up to that size (only bytes beyond its old
// length are cleared), so reusing a chunk-sized string costs no clearing.
std::string TakeSized(std::size_t size);
void Give(std::string&& s);

class Allowance {
 public:
  explicit Allowance(std::size_t bytes);
  ~Allowance();
  Allowance(const Allowance&) = delete;
  Allowance& operator=(const Allowance&) = delete;

 private:
  std::size_t bytes_;
};

// How many strings are kept now, and their capacities (for tests).
std::size_t Kept();
std::size_t KeptBytes();

}  // namespace lumora::composer::bufpool
