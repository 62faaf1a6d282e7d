// Apple icon files (.icns) turned into PNG pictures, in place of the system's
// "sips -s format png <icon> --out <png>".
//
// `ConvertIcnsToPng` reads the icon family with libicns, takes its largest
// image (1024, 512, 256, 128, 48, 32 or 16 pixels square; the large sizes
// hold PNG or JPEG 2000 data, the small ones raw colour with an 8-bit mask)
// as 8-bit RGBA and writes it as a PNG file at `png_path`, which must not
// exist yet (created with mode 0644, links not followed). A file that is not
// an icon family or has no image of those sizes gives an error that wraps
// `ErrIcnsConversion` and names the icon; a failed read or write gives the
// file system's error (a partly written PNG is removed). The icon file is at most `kMaxIcnsBytes`
// long.
//
// `ctx` bounds the work: it is checked between the read, the decoding and the
// write, and an ended context gives its own error (so a caller's time limit
// shows as "deadline exceeded", not as a failed conversion).
//
// Stateless; any thread (libicns keeps no state of its own; its messages to
// standard error are switched off once).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::platform::localimage {

inline const Error& ErrIcnsConversion = errors::Sentinel("icns conversion failed");

inline constexpr std::int64_t kMaxIcnsBytes = 64 << 20;

Error ConvertIcnsToPng(const Context& ctx, std::string_view icns_path, std::string_view png_path);

}  // namespace lumora::platform::localimage
