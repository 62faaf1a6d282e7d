// SHA-256 and MD5 of a byte string (OpenSSL), raw or in lower-case hex. Pure
// functions; any thread. `Sha256Hasher` and `Md5Hasher` compute the digest
// over data fed in pieces (a file read block by block); one hasher belongs to
// one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace lumora::core::digest {

// The 32 bytes of the digest.
std::string Sha256(std::string_view data);

// The 64 lower-case hex digits of the digest.
std::string Sha256Hex(std::string_view data);

// The 16 bytes of the MD5 digest (for formats and peers that ask for it).
std::string Md5(std::string_view data);

// The 32 lower-case hex digits of the MD5 digest.
std::string Md5Hex(std::string_view data);

// SHA-256 over data given in pieces: the digest of all pieces joined.
//
//   Sha256Hasher h;
//   while (read block) h.Update(block);
//   std::string hex = h.FinalHex();
//
// `Final`/`FinalHex` end the computation; the hasher then starts over empty,
// so it can be reused for the next input.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void Update(std::string_view data);
  // The 32 bytes of the digest of everything given since the start.
  std::string Final();
  // The 64 lower-case hex digits of the same.
  std::string FinalHex();

 private:
  friend class Md5Hasher;
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

// MD5 over data given in pieces, used like Sha256Hasher.
class Md5Hasher {
 public:
  Md5Hasher();
  ~Md5Hasher();
  Md5Hasher(const Md5Hasher&) = delete;
  Md5Hasher& operator=(const Md5Hasher&) = delete;

  void Update(std::string_view data);
  // The 16 bytes of the digest; the hasher then starts over empty.
  std::string Final();
  // The 32 lower-case hex digits of the same.
  std::string FinalHex();

 private:
  std::unique_ptr<evp_md_ctx_st, Sha256Hasher::Free> ctx_;
};

}  // namespace lumora::core::digest
