/*
 * Seals and opens short secrets with AES-256-GCM under a key kept in a file. Encrypt, Decrypt and
 * DecryptLegacy go through AEAD(), which under one lock loads or creates the key file once and
 * caches a shared Sealer. Sealing draws a fresh nonce and appends the tag to the ciphertext;
 * opening checks the lengths, then tries the installation key and after it the legacy key, if
 * there is one. The test scope swaps the path and legacy key in the same global state and drops
 * the cached sealer, so the next call builds a new one.
 */
#include "platform/credential_crypto/credential_crypto.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "core/logging/logging.h"
#include "core/version/version.h"

namespace lumora::platform::credential_crypto {
namespace {

// Lets the early returns below release the context, which OpenSSL also clears of key material when
// it is freed.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Needs at least kTagSize sealed bytes, because the text length is found by subtraction and would
// wrap around; Open runs CheckLengths first. A failure at any step gives nullopt, so the caller
// cannot tell a wrong key from changed data.
std::optional<std::string> OpenWith(const Key& key, std::string_view nonce, std::string_view sealed,
                                    std::string_view aad) {
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  // The tag takes the last 16 bytes: 21 sealed bytes hold 5 bytes of text.
  const std::size_t text_len = sealed.size() - kTagSize;
  std::string out(text_len, '\0');
  int len = 0;
  // The cipher is chosen first because the nonce length is a setting of that cipher; key and nonce
  // go in last, once the length is known.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), U(nonce)) != 1) {
    return std::nullopt;
  }
  // A null output buffer marks these bytes as additional data: they count towards the tag but
  // produce no text.
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1) {
    return std::nullopt;
  }
  if (text_len > 0 && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()),
                                        &len, U(sealed), static_cast<int>(text_len)) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  // A copy, since the control call takes a non-const pointer.
  std::string tag(sealed.substr(text_len));
  // The text is already decrypted at this point but not yet verified. DecryptFinal compares the
  // tag, and on a mismatch the text is wiped rather than returned.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), nullptr, &len) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

// "cannot initialize credential encryption: <cause>", recognisable as both.
Error Unavailable(Error cause) {
  std::string text = ErrKeyStoreUnavailable.message() + ": " + cause.message();
  return errors::WithCause(std::move(text), errors::Join({ErrKeyStoreUnavailable, cause}));
}

Error CheckLengths(std::string_view nonce, std::string_view sealed) {
  if (nonce.size() != kNonceSize || sealed.size() < kTagSize) return ErrInvalidCredential;
  return nullptr;
}

// Turns two hex digits into each key byte, so "5a" becomes 5 * 16 + 10 = 90. Text of another
// length or with a character that is not a hex digit means no legacy key, not an error.
std::optional<Key> CompiledLegacyKey() {
#ifdef LUMORA_LEGACY_CREDENTIAL_KEY
  std::string_view hex = LUMORA_LEGACY_CREDENTIAL_KEY;
  if (hex.size() != kKeySize * 2) return std::nullopt;
  Key key{};
  for (std::size_t i = 0; i < kKeySize; ++i) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nib(hex[2 * i]), lo = nib(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return key;
#else
  return std::nullopt;
#endif
}

// A key file that others may read or write is made private (0600) through
// the descriptor it was opened with, so the change applies to the very file
// that is read. A file that cannot be changed is used as it is.
void MakePrivate(int fd, const std::string& path) {
  struct stat st {};
  // The mask 0077 picks the group and other bits: 0644 leaves 0044 and is changed, 0400 leaves 0
  // and stays. Directories and other special files are left alone.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0077) == 0) return;
  const unsigned found = static_cast<unsigned>(st.st_mode & 07777);
  logging::Logger log = logging::Named("credential_crypto");
  if (::fchmod(fd, 0600) != 0) {
    log.WithError(errors::PathErrorFromErrno("chmod", path, errno))
        .Warnw("credential key file is readable by others and cannot be made private", "path", path,
               "mode", fmt::format("{:04o}", found));
    return;
  }
  log.Warnw("credential key file was readable by others; made private", "path", path, "mode",
            fmt::format("{:04o}", found));
}

// mu guards all the other fields. overridden is separate from legacy_override because an empty
// override means "no legacy key", while no override means the key from the build.
struct Global {
  std::mutex mu;
  std::shared_ptr<const Sealer> sealer;
  std::optional<std::string> path_override;
  std::optional<Key> legacy_override;
  bool overridden = false;
};
Global& G() {
  // Never deleted, so it can still be used while other static objects are being destroyed.
  static Global* g = new Global;
  return *g;
}

}  // namespace

Sealer::Sealer(const Key& install_key, std::optional<Key> legacy_key)
    : install_(install_key), legacy_(legacy_key) {}

// Returns ciphertext followed by the tag, so 5 bytes of text give 21. A good result has at least
// 16 bytes even for empty text, which leaves the empty string free to mean failure.
std::string Sealer::SealWithNonce(std::string_view nonce, std::string_view plaintext,
                                  std::string_view aad) const {
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  std::string out(plaintext.size() + kTagSize, '\0');
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, install_.data(), U(nonce)) != 1) {
    return {};
  }
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1) {
    return {};
  }
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, U(plaintext),
                        static_cast<int>(plaintext.size())) != 1) {
    return {};
  }
  // The tag exists only after the final step, which itself writes no bytes in GCM mode; it is then
  // stored right behind the ciphertext.
  if (EVP_EncryptFinal_ex(ctx.get(), nullptr, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          out.data() + plaintext.size()) != 1) {
    return {};
  }
  return out;
}

Result<Sealed> Sealer::Seal(std::string_view plaintext, std::string_view aad) const {
  std::string nonce(kNonceSize, '\0');
  // GCM loses its protection when a nonce repeats under one key, so each call draws a new one and
  // fails rather than go on without random bytes.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), kNonceSize) != 1) {
    return lumora::Fail(ErrNonce);
  }
  std::string sealed = SealWithNonce(nonce, plaintext, aad);
  if (sealed.empty()) return lumora::Fail(errors::New("cannot seal credential"));
  return Sealed{std::move(nonce), std::move(sealed)};
}

Result<std::string> Sealer::Open(std::string_view nonce, std::string_view sealed,
                                 std::string_view aad) const {
  RETURN_IF_ERROR(CheckLengths(nonce, sealed));
  if (auto out = OpenWith(install_, nonce, sealed, aad)) return std::move(*out);
  if (legacy_) {
    if (auto out = OpenWith(*legacy_, nonce, sealed, aad)) return std::move(*out);
  }
  return lumora::Fail(ErrDecrypt);
}

Result<Key> LoadOrCreateKeyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Only a missing file leads to a new key. Any other open error skips this block and is reported
  // below, so an existing key is not replaced.
  if (fd < 0 && errno == ENOENT) {
    std::error_code ec;
    // The error code is not looked at: if the directory is still missing, creating the temporary
    // file fails and reports it.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    Key key{};
    if (RAND_bytes(key.data(), kKeySize) != 1) {
      return lumora::Fail(Unavailable(errors::New("no random key")));
    }
    std::string tmp = path + ".tmp";
    int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
      return lumora::Fail(Unavailable(errors::PathErrorFromErrno("create", tmp, errno)));
    }
    bool ok =
        ::write(out, key.data(), kKeySize) == static_cast<ssize_t>(kKeySize) && ::fsync(out) == 0;
    ::close(out);
    // link() fails when another process created the key meanwhile; theirs wins.
    if (ok && ::link(tmp.c_str(), path.c_str()) == 0) {
      ::unlink(tmp.c_str());
      return key;
    }
    ::unlink(tmp.c_str());
    // Reached when the write or the link failed. Whatever key file now stands at the path is used,
    // and if there is none, the open error is returned below.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) {
    return lumora::Fail(Unavailable(errors::PathErrorFromErrno("open", path, errno)));
  }
  MakePrivate(fd, path);
  // One byte more than a key, so that a longer file shows: it fills all 33 bytes and fails the
  // length check instead of being cut to 32.
  std::string data(kKeySize + 1, '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return lumora::Fail(Unavailable(errors::PathErrorFromErrno("read", path, e)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != kKeySize) {
    OPENSSL_cleanse(data.data(), data.size());
    return lumora::Fail(ErrInvalidKey);
  }
  Key key{};
  std::copy(data.begin(), data.begin() + kKeySize, key.begin());
  OPENSSL_cleanse(data.data(), data.size());
  return key;
}

Result<std::shared_ptr<const Sealer>> AEAD() {
  Global& g = G();
  std::lock_guard lock(g.mu);
  if (g.sealer) return g.sealer;
  std::string path =
      g.path_override
          ? *g.path_override
          : (std::filesystem::path(core::version::AppDataDir()) / kKeyFileName).string();
  Result<Key> key = LoadOrCreateKeyFile(path);
  if (!key) return lumora::Fail(key.error());
  // The Sealer keeps its own copy of the key, so the local one can be wiped right after.
  g.sealer =
      std::make_shared<const Sealer>(*key, g.overridden ? g.legacy_override : CompiledLegacyKey());
  OPENSSL_cleanse(key->data(), key->size());
  return g.sealer;
}

Result<Sealed> Encrypt(std::string_view plaintext, std::string_view aad) {
  ASSIGN_OR_RETURN(std::shared_ptr<const Sealer> s, AEAD());
  return s->Seal(plaintext, aad);
}

Result<std::string> Decrypt(std::string_view nonce, std::string_view sealed, std::string_view aad) {
  ASSIGN_OR_RETURN(std::shared_ptr<const Sealer> s, AEAD());
  return s->Open(nonce, sealed, aad);
}

Result<std::string> DecryptLegacy(std::string_view joined) {
  // Guards the split below. A value of 12 to 27 bytes gets past this, but its sealed part is
  // shorter than a tag, so Open answers ErrInvalidCredential.
  if (joined.size() < kNonceSize) return lumora::Fail(ErrInvalidLegacy);
  ASSIGN_OR_RETURN(std::shared_ptr<const Sealer> s, AEAD());
  return s->Open(joined.substr(0, kNonceSize), joined.substr(kNonceSize), {});
}

namespace testing {
// Dropping the cached sealer is what makes the override take effect; a caller that already holds
// the old shared pointer keeps using the old keys.
ScopedKeyFile::ScopedKeyFile(std::string path, std::optional<Key> legacy_key) {
  Global& g = G();
  std::lock_guard lock(g.mu);
  g.path_override = std::move(path);
  g.legacy_override = legacy_key;
  g.overridden = true;
  g.sealer.reset();
}
// Goes back to the defaults, not to the values of an enclosing scope, so only one scope should be
// alive at a time.
ScopedKeyFile::~ScopedKeyFile() {
  Global& g = G();
  std::lock_guard lock(g.mu);
  g.path_override.reset();
  g.legacy_override.reset();
  g.overridden = false;
  g.sealer.reset();
}
}  // namespace testing

}  // namespace lumora::platform::credential_crypto
