// Module-private: reading a whole gzip stream (RFC 1952) held in memory.
//
// One or more members, each checked by its header (magic, method, reserved
// flags, the optional extra, name, comment and header CRC) and by its trailer
// (CRC-32 and length); members follow each other to the end of the input.
// The output is sized from the last member's length field and grown when that
// is short (a stream of several members, or a length beyond 4 GiB), never past
// what deflate can expand the input to.
#pragma once

#include <string_view>

#include "composer/zseal/buffer.h"
#include "core/errors/error.h"

struct libdeflate_decompressor;

namespace lumora::composer::zseal::internal {

// Whether `in` starts with a well-formed member header.
bool IsGzipHeader(std::string_view in);

// Inflates the whole stream `in` into *out. Errors: "create gzip reader
// failed: %w" (ErrGzipHeader) when the first header is bad; "read decompressed
// data failed: %w" with ErrGzipData for damaged or truncated data, or with
// ErrGzipHeader for trailing bytes that are not a member. On failure *out is
// empty.
Error Gunzip(libdeflate_decompressor* inflater, std::string_view in, Buffer* out);

}  // namespace lumora::composer::zseal::internal
