#include "composer/zseal/zseal.h"

#include <libdeflate.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "composer/zseal/internal/gzip.h"
#include "composer/zseal/internal/test_seal.h"

namespace lumora::composer::zseal {
namespace {

// EVP updates take an int length; longer payloads go in pieces of this size.
constexpr std::size_t kMaxUpdate = std::size_t{1} << 30;
// A thread keeps a gzip scratch buffer up to this capacity between calls.
constexpr std::size_t kKeepScratch = 4 * 1024 * 1024;
constexpr int kGzipLevel = 6;  // the usual default level

// The OpenSSL error queue as text (and cleared), or `fallback` when empty.
std::string OpenSslError(const char* fallback) {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? fallback : text;
}

// The one AES-256-GCM implementation, fetched once for the process.
EVP_CIPHER* Cipher() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

// What a thread keeps between calls: made on first use, freed at thread exit.
struct ThreadState {
  EVP_CIPHER_CTX* ctx = nullptr;
  libdeflate_decompressor* inflater = nullptr;
  libdeflate_compressor* deflater = nullptr;
  Buffer scratch;

  ThreadState() = default;
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;
  ~ThreadState() {
    EVP_CIPHER_CTX_free(ctx);
    libdeflate_free_decompressor(inflater);
    libdeflate_free_compressor(deflater);
  }

  // The context, bound to the cipher; each call then only sets key and nonce.
  Error Context(EVP_CIPHER_CTX** out) {
    if (ctx == nullptr) {
      EVP_CIPHER* cipher = Cipher();
      if (cipher == nullptr) {
        return errors::Wrap(errors::New(OpenSslError("AES-256-GCM is not available")),
                            "create AES cipher failed");
      }
      EVP_CIPHER_CTX* made = EVP_CIPHER_CTX_new();
      if (made == nullptr ||
          EVP_CipherInit_ex2(made, cipher, nullptr, nullptr, /*enc=*/1, nullptr) != 1) {
        EVP_CIPHER_CTX_free(made);
        return errors::Wrap(errors::New(OpenSslError("cannot make a cipher context")),
                            "create GCM cipher failed");
      }
      ctx = made;
    }
    *out = ctx;
    return nullptr;
  }
};

ThreadState& State() {
  thread_local ThreadState state;
  return state;
}

Error CipherFailure() {
  return errors::Wrap(errors::New(OpenSslError("cipher failure")), "create GCM cipher failed");
}

// Runs `size` bytes through an initialised context, in pieces that fit an int.
bool Update(EVP_CIPHER_CTX* ctx, bool encrypt, const std::uint8_t* in, std::size_t size,
            std::uint8_t* out) {
  for (std::size_t done = 0; done < size;) {
    const std::size_t piece = std::min(size - done, kMaxUpdate);
    int len = 0;
    const int ok =
        encrypt ? EVP_EncryptUpdate(ctx, out + done, &len, in + done, static_cast<int>(piece))
                : EVP_DecryptUpdate(ctx, out + done, &len, in + done, static_cast<int>(piece));
    if (ok != 1 || static_cast<std::size_t>(len) != piece) return false;
    done += piece;
  }
  return true;
}

Error DecryptionFailed() {
  const std::string cause = OpenSslError("message authentication failed");
  return errors::WithCause(ErrDecryptionFailed.message() + ": " + cause, ErrDecryptionFailed);
}

}  // namespace

ZSeal::ZSeal(const std::uint8_t* key, const Options& options) : options_(options) {
  std::memcpy(key_.data(), key, kKeySize);
}

ZSeal::~ZSeal() { OPENSSL_cleanse(key_.data(), key_.size()); }

Result<std::shared_ptr<const ZSeal>> ZSeal::New(std::string_view key,
                                                std::initializer_list<Option> options) {
  if (key.size() != kKeySize) return Fail(errors::New("encryption key length must be 32 bytes"));
  Options opts;
  for (const Option& apply : options) {
    if (apply) apply(opts);
  }
  // Builds this thread's context and proves that the key is accepted.
  EVP_CIPHER_CTX* ctx = nullptr;
  RETURN_IF_ERROR(State().Context(&ctx));
  const auto* k = reinterpret_cast<const std::uint8_t*>(key.data());
  if (EVP_EncryptInit_ex2(ctx, nullptr, k, nullptr, nullptr) != 1) return Fail(CipherFailure());
  return std::shared_ptr<const ZSeal>(new ZSeal(k, opts));
}

Error ZSeal::Seal(const std::uint8_t* nonce, const std::uint8_t* payload, std::size_t size,
                  Buffer* envelope) const {
  EVP_CIPHER_CTX* ctx = nullptr;
  RETURN_IF_ERROR(State().Context(&ctx));
  envelope->Resize(kOverhead + size);  // keeps a payload already placed at offset 12
  std::uint8_t* out = envelope->data();
  std::memmove(out, nonce, kNonceSize);
  int len = 0;
  if (EVP_EncryptInit_ex2(ctx, nullptr, key_.data(), out, nullptr) != 1 ||
      !Update(ctx, /*encrypt=*/true, payload, size, out + kNonceSize) ||
      EVP_EncryptFinal_ex(ctx, out + kNonceSize + size, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + kNonceSize + size) != 1) {
    envelope->Clear();
    return CipherFailure();
  }
  return nullptr;
}

Error ZSeal::Compress(std::string_view plain, Buffer* envelope) const {
  const auto* data = reinterpret_cast<const std::uint8_t*>(plain.data());
  const std::size_t n = plain.size();
  std::uint8_t nonce[SHA_DIGEST_LENGTH];
  SHA1(data, n, nonce);
  if (!options_.static_nonce && RAND_bytes(nonce + 1, kNonceSize - 1) != 1) {
    return errors::New("cannot generate nonce: " + OpenSslError("no random bytes"));
  }
  nonce[0] = 0;
  if (n >= kMinCompressSize) {
    ThreadState& state = State();
    if (state.deflater == nullptr) state.deflater = libdeflate_alloc_compressor(kGzipLevel);
    if (state.deflater == nullptr) {
      return errors::Wrap(errors::New("cannot allocate the gzip compressor"),
                          "compress data failed");
    }
    // The compressor gets its full bound of room: with less it may give up on
    // a stream that would just fit. Only a strictly shorter stream is kept.
    const std::size_t room = libdeflate_gzip_compress_bound(state.deflater, n);
    envelope->ResizeDiscarding(kOverhead + room);
    std::uint8_t* payload = envelope->data() + kNonceSize;
    const std::size_t packed = libdeflate_gzip_compress(state.deflater, data, n, payload, room);
    if (packed > 0 && packed < n) {
      nonce[0] = kFlagGzip;
      envelope->Resize(kNonceSize + packed);
      return Seal(nonce, payload, packed, envelope);
    }
  }
  envelope->Clear();
  return Seal(nonce, data, n, envelope);
}

Result<Buffer> ZSeal::Compress(std::string_view plain) const {
  Buffer envelope;
  RETURN_IF_ERROR(Compress(plain, &envelope));
  return envelope;
}

template <class Out>
Error ZSeal::UncompressTo(std::string_view envelope, Out* plain) const {
  plain->Clear();
  if (envelope.size() < kNonceSize) {
    return errors::WithCause(ErrInvalidDataFormat.message() + ": data length less than nonce size",
                             ErrInvalidDataFormat);
  }
  if (envelope.size() < kOverhead) return DecryptionFailed();  // no room for the tag
  const auto* in = reinterpret_cast<const std::uint8_t*>(envelope.data());
  const std::size_t n = envelope.size() - kOverhead;
  const bool gzip = (in[0] & kFlagGzip) != 0;

  ThreadState& state = State();
  EVP_CIPHER_CTX* ctx = nullptr;
  RETURN_IF_ERROR(state.Context(&ctx));
  // A plain payload decrypts straight into *plain; a gzip one into the
  // thread's scratch first.
  std::uint8_t* out = nullptr;
  if (gzip) {
    state.scratch.ResizeDiscarding(n);
    out = state.scratch.data();
  } else {
    plain->ResizeDiscarding(n);
    out = plain->data();
  }
  std::uint8_t tag[kTagSize];
  std::memcpy(tag, in + kNonceSize + n, kTagSize);
  int len = 0;
  const bool opened = EVP_DecryptInit_ex2(ctx, nullptr, key_.data(), in, nullptr) == 1 &&
                      Update(ctx, /*encrypt=*/false, in + kNonceSize, n, out) &&
                      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1 &&
                      EVP_DecryptFinal_ex(ctx, out + n, &len) == 1;
  if (!opened) {
    plain->Clear();
    state.scratch.Clear();
    return DecryptionFailed();
  }
  if (!gzip) return nullptr;
  Buffer& payload = state.scratch;

  if (state.inflater == nullptr) state.inflater = libdeflate_alloc_decompressor();
  Error err = state.inflater == nullptr
                  ? errors::WithCause("create gzip reader failed: cannot allocate the inflater",
                                      errors::New("cannot allocate the inflater"))
                  : internal::Gunzip(state.inflater, payload.view(), plain);
  if (payload.capacity() > kKeepScratch) {
    payload.Release();
  } else {
    payload.Clear();
  }
  return err;
}

Error ZSeal::DecryptInPlace(std::uint8_t* in, std::size_t size) const {
  EVP_CIPHER_CTX* ctx = nullptr;
  RETURN_IF_ERROR(State().Context(&ctx));
  const std::size_t n = size - kOverhead;
  std::uint8_t tag[kTagSize];
  std::memcpy(tag, in + kNonceSize + n, kTagSize);
  int len = 0;
  // The cipher takes the nonce at initialisation; the payload is then
  // decrypted onto itself (input and output the same, as GCM allows): the
  // bytes are still in the processor's caches from their arrival, where a
  // second buffer would have to be fetched first (a third slower for a 1 MiB
  // chunk, even counting the shift past the nonce that follows).
  const bool opened = EVP_DecryptInit_ex2(ctx, nullptr, key_.data(), in, nullptr) == 1 &&
                      Update(ctx, /*encrypt=*/false, in + kNonceSize, n, in + kNonceSize) &&
                      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1 &&
                      EVP_DecryptFinal_ex(ctx, in + kNonceSize + n, &len) == 1;
  return opened ? nullptr : DecryptionFailed();
}

Error ZSeal::UncompressInPlace(std::string* envelope, std::string* plain) const {
  // *plain keeps its length until the inflater has written over it: bytes
  // already there need no clearing (see internal::StringOut).
  const std::size_t size = envelope->size();
  if (size < kNonceSize) {
    envelope->clear();
    plain->clear();
    return errors::WithCause(ErrInvalidDataFormat.message() + ": data length less than nonce size",
                             ErrInvalidDataFormat);
  }
  if (size < kOverhead) {  // no room for the tag
    envelope->clear();
    plain->clear();
    return DecryptionFailed();
  }
  auto* in = reinterpret_cast<std::uint8_t*>(envelope->data());
  const std::size_t n = size - kOverhead;
  const bool gzip = (in[0] & kFlagGzip) != 0;
  if (Error err = DecryptInPlace(in, size)) {
    envelope->clear();  // what lies there now was not authenticated
    plain->clear();
    return err;
  }
  if (!gzip) {
    std::memmove(in, in + kNonceSize, n);
    envelope->resize(n);  // shrinks: nothing is filled
    plain->swap(*envelope);
    envelope->clear();
    return nullptr;
  }
  ThreadState& state = State();
  if (state.inflater == nullptr) state.inflater = libdeflate_alloc_decompressor();
  Error err;
  if (state.inflater == nullptr) {
    err = errors::WithCause("create gzip reader failed: cannot allocate the inflater",
                            errors::New("cannot allocate the inflater"));
  } else {
    internal::StringOut out(plain);
    err =
        internal::Gunzip(state.inflater, std::string_view(envelope->data() + kNonceSize, n), &out);
    out.Finish();
  }
  envelope->clear();
  if (err) plain->clear();
  return err;
}

Error ZSeal::Uncompress(std::string_view envelope, Buffer* plain) const {
  return UncompressTo(envelope, plain);
}

Error ZSeal::Uncompress(std::string_view envelope, std::string* plain) const {
  internal::StringOut out(plain);
  Error err = UncompressTo(envelope, &out);
  out.Finish();
  return err;
}

Result<Buffer> ZSeal::Uncompress(std::string_view envelope) const {
  Buffer plain;
  RETURN_IF_ERROR(Uncompress(envelope, &plain));
  return plain;
}

Error internal::SealPayloadForTest(const ZSeal& codec, std::uint8_t flag, std::string_view payload,
                                   Buffer* envelope) {
  std::uint8_t nonce[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size(), nonce);
  nonce[0] = flag;
  envelope->Clear();
  return codec.Seal(nonce, reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size(),
                    envelope);
}

}  // namespace lumora::composer::zseal
