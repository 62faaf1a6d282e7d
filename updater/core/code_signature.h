// Code signatures of application bundles on this platform: the stand-in of
// the system's code-signing facilities that our verifier program
// (`lumora-codesign`, the updater's "codesign") and the updater itself use.
//
// A signed bundle holds, in "Contents/_CodeSignature":
//   "CodeResources"  the sealed manifest: one line per entry of the bundle
//                    (everything below the bundle folder except
//                    "Contents/_CodeSignature" itself), sorted by path:
//                      "dir <path> <mode>"
//                      "file <path> <mode> <sha256 hex>"
//                      "link <path> <target>"
//                    after the header line "lumora-code-resources 1". Paths
//                    are relative to the bundle; in paths and link targets the
//                    bytes up to 0x20, 0x7f and "%" are written as %XX. Modes
//                    are the permission bits in four octal digits.
//   "CodeSignature"  a detached CMS signature (DER) over the exact bytes of
//                    CodeResources, carrying the signing certificate and any
//                    intermediate certificates.
//
// `Verify` accepts a bundle only when the signature is valid, its signing
// certificate is for code signing and chains to the given anchor, and the
// bundle as it lies on disk matches the manifest exactly: every file's digest
// and mode, every directory's mode, every link's target, nothing added and
// nothing missing. Other kinds of entries (devices, sockets, pipes) are never
// sealed. The team identifier of a signature is the organizational unit (OU)
// of its signing certificate's subject.
//
// Bounds: at most kMaxEntries entries and a manifest of at most
// kMaxManifestBytes; a larger bundle fails rather than grow without limit.
// Pure functions over the file system; any thread; errors are values whose
// text is what the verifier prints.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "core/errors/error.h"

namespace lumora::updater::codesign {

inline constexpr char kSignatureDir[] = "Contents/_CodeSignature";
inline constexpr char kResourcesName[] = "CodeResources";
inline constexpr char kSignatureName[] = "CodeSignature";
inline constexpr char kManifestHeader[] = "lumora-code-resources 1";
inline constexpr std::size_t kMaxEntries = 1'000'000;
inline constexpr std::size_t kMaxManifestBytes = 256u << 20;

// The manifest of the bundle as it lies on disk now (header line included).
Result<std::string> BuildManifest(const std::string& bundle);

// Checks the bundle's signature and seal against the trust anchor (a PEM
// file of one or more certificates). Errors, as codesign words them:
// "<bundle>: code object is not signed at all", "<bundle>: invalid signature
// (...)", "<bundle>: a sealed resource is missing or invalid\nfile modified:
// <path>" (also "file added: ", "file missing: ").
Error Verify(const std::string& bundle, const std::string& anchor_pem_path);

// The team identifier of the bundle's signature; none when the signing
// certificate names no OU. Reads the signature without judging it (call
// `Verify` for that). Fails when the bundle is not signed or the signature
// cannot be read.
Result<std::optional<std::string>> ReadTeamIdentifier(const std::string& bundle);

}  // namespace lumora::updater::codesign
