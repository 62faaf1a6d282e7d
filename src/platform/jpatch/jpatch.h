// Binary patch application: rebuilds the new version of a file from its old
// version and a difference in the JojoDiff patch format, so that an installed
// package can be updated from a small download.
//
// The patch is a header-less byte stream. ESC (0xA7) followed by
//   0xA2 len  BKT  move the old file's read position back by len bytes
//   0xA3 len  EQL  copy len bytes of the old file to the output
//   0xA4 len  DEL  skip len bytes of the old file
//   0xA5      INS  the data bytes that follow are inserted
//   0xA6      MOD  the data bytes that follow replace as many old bytes
//   0xA7      one data byte 0xA7
//   b         (any other byte) the two data bytes 0xA7 and b
// Any other byte is a data byte of the current INS or MOD run; data bytes
// after BKT, EQL or DEL are dropped, and data before any command fails with
// "unknown op: 167". Lengths are variable-length unsigned integers: a first
// byte 0-251 is the value minus one; 252 takes one more byte (+253); 253 two
// bytes and 254 four bytes big-endian; 255 eight bytes big-endian, where a
// set top bit fails with "jpatch: 64-bit length overflows int64: <value>".
// The skip over old bytes replaced by a MOD run is deferred and folded into
// the next move, so MOD data costs no reads of the old file.
//
// Memory stays constant whatever the sizes: the patch is read and the output
// written through buffers of 128 KiB, EQL copies go through one 4 KiB buffer,
// and the old file is visited by relative seeks without buffering.
//
// Errors stop the application at once and are returned; nothing is retried.
//   - the end of the patch right after ESC or inside a length: ErrEOF;
//   - "seek original failed (bkt|mod-skip|del): <cause>" for a failed move
//     (a move before the start of the old file is EINVAL);
//   - "read original failed: <cause>" when an EQL reads past the end of the
//     old file (ErrUnexpectedEOF, or ErrEOF when nothing was left) or fails;
//   - "write output failed: <cause>" when the output of an EQL copy cannot be
//     written;
//   - the readers' and writers' own errors otherwise (the output's error as
//     it is when inserted or replacing data, or the final flush, fails).
// The output keeps whatever had been written before a failure (the buffer is
// flushed however the run ends; a flush error is the result only of a run
// that otherwise succeeded). The old file is never written.
//
// Not thread-safe per run: the readers and the writer belong to one call.
// Separate calls may run on separate threads. Never logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/errors/error.h"

namespace lumora::platform::jpatch {

// The end of a stream where more was needed.
inline const Error& ErrEOF = errors::Sentinel("EOF");
// A stream that ended part-way through a read that had to be whole.
inline const Error& ErrUnexpectedEOF = errors::Sentinel("unexpected EOF");

inline constexpr std::size_t kPatchBufferSize = 131072;
inline constexpr std::size_t kOutputBufferSize = 131072;
inline constexpr std::size_t kCopyBufferSize = 4096;

// A byte stream. `Read` fills up to buf.size() bytes and returns how many; 0
// means the end of the stream (buf is never empty).
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
};

// A reader with a position that can be moved relative to where it is. A move
// to before the start fails (as lseek does, with EINVAL); a move past the end
// succeeds and the next read returns 0.
class SeekableReader : public Reader {
 public:
  virtual Error SeekCurrent(std::int64_t offset) = 0;
};

// A byte sink. `Write` takes all of `data` or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::span<const std::uint8_t> data) = 0;
};

// Applies the patch at `patch_path` to the old file at `old_path` and writes
// the result to `new_path` (opened for reading and writing, created with mode
// 0666 before the umask, truncated when present). Open errors are returned
// unchanged (PathError "open"). On a failure of the run the new file is
// closed as far as it was written and the error returned; on success a close
// error (PathError "close") is the result. The old file and the patch are
// closed on every path.
Error Apply(const std::string& old_path, const std::string& patch_path,
            const std::string& new_path);

// The applier itself over any reader and writer (see the header comment).
Error Apply(SeekableReader& old_file, Reader& patch, Writer& out);

}  // namespace lumora::platform::jpatch
