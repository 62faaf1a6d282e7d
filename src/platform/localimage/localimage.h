// Pictures that the user picks from the local disk for games the client gets
// no art for from its servers.
//
// An asset is one file directly inside the caller's asset directory, named by
// its kind and an extension (icon.png, cover.jpg); a directory holds at most
// one file per kind. A kind is lower-case ASCII letters, digits, "-" and "_"
// after trimming and lower-casing what the caller passed. Storing a picture
// larger than 512 KiB (ICO files aside) re-encodes it to fit its kind's box:
//   "icon", "original_icon"  512 x 512    PNG, best compression  .png
//   "cover"                  688 x 332    JPEG, quality 85       .jpg
//   "cover_vertical"         600 x 900    JPEG, quality 85       .jpg
//   "background"             2076 x 940   JPEG, quality 85       .jpg
// keeping the aspect ratio and never enlarging. Picture types come from the
// extension alone, in any case: .png .jpg .jpeg .gif .bmp .webp .ico. PNG,
// JPEG, GIF, BMP and WebP are decoded; ICO never is. JPEG goes to
// libjpeg-turbo, never to stb_image, whose reader (2.27) writes past its
// Huffman tables on a damaged DHT segment (the fuzz seed
// jpeg-dht-overrun.jpg and a test keep that input).
//
// Every path a caller passes is trimmed and may be a "file://" URL (its path,
// percent-decoded once; the host, query and fragment are ignored; a bad
// escape or a control character is ErrInvalidArguments).
//
// The average colour is "#RRGGBB" (upper-case hex): the alpha-premultiplied
// colour of every pixel weighted by its alpha, fully transparent pixels skipped,
// rounded to nearest; empty for pictures that cannot be decoded, have more
// than 20,000,000 pixels, or have no visible pixel.
//
// Errors: `ErrInvalidArguments` (code 5), alone or wrapped as "<it>:
// unsupported image type", "...: invalid image file", "...: image too large"
// and "...: unsupported asset kind"; a missing asset is a PathError with
// ENOENT; file-system errors pass through unchanged. `AssetFileURL`,
// `AssetAverageColor` and `AverageColor` never fail: they answer "".
//
// Stateless; any thread. Two writers of the same kind in the same directory
// at once leave one of the two pictures. Never logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/api_errors/api_errors.h"
#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::platform::localimage {

// Code 5, "invalid arguments".
using api_errors::ErrInvalidArguments;

// The largest source `CopyAsset` takes in unchanged (bytes).
inline constexpr std::uint64_t kMaxUncompressedBytes = 524288;
// `Read`'s default and largest limit (bytes).
inline constexpr std::int64_t kMaxReadBytes = 26214400;
// The largest picture whose average colour is computed.
inline constexpr std::uint64_t kMaxAverageColorPixels = 20000000;
// The largest picture `CopyAsset` decodes to re-encode it, and the largest
// source file it reads.
inline constexpr std::uint64_t kMaxDecodePixels = 50000000;
inline constexpr std::uint64_t kMaxSourceBytes = 256u << 20;

// What `Read` gives the user interface. (Within this namespace, the value-or-
// error template is spelled ::lumora::Result.)
struct Result {
  std::string mime_type;
  std::string base64_data;    // standard Base64 with padding
  std::string average_color;  // "#RRGGBB" or ""
};

struct FoundAsset {
  std::string path;
  std::string mime_type;
};

// `key` trimmed, ASCII letters, digits and "-" kept and every other byte
// written as "_" and two upper-case hex digits: one name per key
// ("wegame:a.b" -> "wegame_3Aa_2Eb", "wegame:a_b" -> "wegame_3Aa_5Fb").
std::string PathSafeAssetKey(std::string_view key);
// The names of earlier versions: every character (a multi-byte one counts as
// one) other than ASCII letters, digits, "-" and "_" replaced by "_", so that
// several keys could share one folder.
std::string LegacyPathSafeAssetKey(std::string_view key);

// The asset directory for `key` below `base_dir`: base_dir joined with
// PathSafeAssetKey(key), or, while only the folder of the earlier name exists,
// that one (so images stored before are still found). A key that leaves no
// name (empty or blank) is ErrInvalidArguments, so that no key names
// `base_dir` itself.
::lumora::Result<std::string> AssetDirectory(std::string_view base_dir, std::string_view key);
// The directory to change the key's assets in: always the one of
// PathSafeAssetKey(key); when only the earlier name's folder exists, its
// files are copied in first (that folder stays for the other keys sharing it).
::lumora::Result<std::string> AssetDirectoryForUpdate(std::string_view base_dir,
                                                      std::string_view key);

// Stores the picture at `source` as the `kind` asset of `dir` (created with
// mode 0755 as needed; the file gets mode 0644). The new file replaces the
// kind's old files only once it is complete: a source that cannot be read,
// decoded or written leaves the old asset in place.
Error CopyAsset(std::string_view dir, std::string_view kind, std::string_view source);

// Deletes every file of `dir` named the kind followed by "." and anything.
// An empty `dir` or a missing directory is nothing to do.
Error RemoveAsset(std::string_view dir, std::string_view kind);

// The first file (by name) of `dir` named the kind, ".", and a known picture
// extension, with its MIME type.
::lumora::Result<FoundAsset> FindAsset(std::string_view dir, std::string_view kind);

// "file://" and the asset's absolute path, every byte other than ASCII
// letters, digits and - _ . ~ / $ & + , : ; = @ percent-encoded; "" when
// there is no asset.
std::string AssetFileURL(std::string_view dir, std::string_view kind);

// The asset's average colour, or "".
std::string AssetAverageColor(std::string_view dir, std::string_view kind);

// The average colour of the picture at `path`, or "" on any failure.
std::string AverageColor(std::string_view path);

// The picture at `path` for the user interface: a regular, non-empty file of
// a known picture type, at most `max_bytes` long (0 or anything above
// kMaxReadBytes means kMaxReadBytes). Returns the context's error when it has
// ended before or after the read.
::lumora::Result<Result> Read(const Context& ctx, std::string_view path, std::int64_t max_bytes);

}  // namespace lumora::platform::localimage
