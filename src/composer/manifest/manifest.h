// Manifests: opening and decoding a served manifest, and the per-chunk check
// of plain data.
//
// A manifest (pb::Manifest, proto/composer/pb/manifest.proto) lists one game
// version's entries, each file cut into chunks. A chunk's id is the SHA-256 of
// its envelope as served (composer/zseal); its `chunk_adler32` is the Adler-32
// of its plain data, most significant byte first.
//
// The content server seals every manifest under one fixed key, the manifest
// key, the same in every client. It is the build setting
// LUMORA_COMPOSER_MANIFEST_KEY_HEX (64 hex digits; the build refuses any other
// form, so the key is always 32 bytes). ManifestCodec builds the one codec for
// it on first use and keeps it for the life of the process; the engine calls it
// when it starts, so that any failure shows there.
//
// Ownership: a decoded manifest is immutable and shared (ManifestPtr). Its
// records live in one arena owned by the pointer: they never move, so pointers
// to its files and chunks (as missing_chunks.h keeps) stay valid while any
// copy of the ManifestPtr lives.
//
// Threads: every function may be called from any thread at once.
//
// Errors:
//   FromBytes:       the codec's error unchanged (zseal::ErrInvalidDataFormat,
//                    zseal::ErrDecryptionFailed, the gzip errors); then the
//                    decoder's "cannot decode composer.pb.Manifest: invalid
//                    binary data".
//   VerifyChunkHash: ErrChunkHashMismatch "adler32 哈希验证失败".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "composer/pb/forward.h"
#include "core/errors/error.h"

namespace lumora::composer::zseal {
class ZSeal;
}

namespace lumora::composer::manifest {

inline const Error& ErrChunkHashMismatch = errors::Sentinel("adler32 哈希验证失败");

// A decoded manifest, shared and never changed.
using ManifestPtr = std::shared_ptr<const pb::Manifest>;

// The process-wide codec of the manifest key (default options). Built once; a
// failure is kept and returned to every caller.
const Result<std::shared_ptr<const zseal::ZSeal>>& ManifestCodec();

// Opens served manifest bytes with the manifest codec and decodes them.
Result<ManifestPtr> FromBytes(std::string_view served);
// The same with another codec (tests, stand-ins).
Result<ManifestPtr> FromBytes(const zseal::ZSeal& codec, std::string_view served);
// Decodes plain (opened) manifest bytes.
Result<ManifestPtr> DecodeManifest(std::string_view plain);

// The Adler-32 checksum (RFC 1950, starting value 1) of `data`.
std::uint32_t Adler32(std::string_view data);
// The `chunk_adler32` value for `data`: its Adler-32 as 4 bytes, most
// significant first.
std::string Adler32Bytes(std::string_view data);

// Succeeds only when `expected` is exactly 4 bytes and equals the Adler-32 of
// `data` written most significant byte first; otherwise ErrChunkHashMismatch.
Error VerifyChunkHash(std::string_view expected, std::string_view data);
// The same test without an error value.
bool ChunkHashMatches(std::string_view expected, std::string_view data);

}  // namespace lumora::composer::manifest
