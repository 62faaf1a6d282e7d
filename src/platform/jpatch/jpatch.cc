/*
 * Runs a patch as a small state machine: Run pulls bytes from PatchIn, treats an escape pair as a
 * command or as data, and sends the result to OutBuf. Two values carry over from byte to byte, the
 * current command and the count of old bytes that MOD data has replaced but the old file's
 * position has not yet passed. Each command that moves or reads the old file has to settle that
 * count first. The path form of Apply opens the three files, wraps them in descriptor-based
 * readers and a writer, and hands them to the stream form.
 */
#include "platform/jpatch/jpatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

namespace lumora::platform::jpatch {

namespace {

constexpr std::uint8_t kEsc = 0xA7;
constexpr std::uint8_t kBkt = 0xA2;
constexpr std::uint8_t kEql = 0xA3;
constexpr std::uint8_t kDel = 0xA4;
constexpr std::uint8_t kIns = 0xA5;
constexpr std::uint8_t kMod = 0xA6;

// The patch through a buffer of kPatchBufferSize bytes.
class PatchIn {
 public:
  explicit PatchIn(Reader& r) : r_(r), buf_(new std::uint8_t[kPatchBufferSize]) {}

  // The next byte; false at the end of the patch (err() null) or on a read
  // error (err() set).
  bool Next(std::uint8_t& b) {
    if (pos_ == end_ && !Fill()) return false;
    b = buf_[pos_++];
    return true;
  }
  // What a failed Next met: the read error, or ErrEOF at the end.
  Error NeededMore() const { return err_ ? err_ : ErrEOF; }
  const Error& err() const { return err_; }

 private:
  // Refills only after the buffer is used up, since it overwrites from the start. The end and a
  // read error both stick: later calls return false without touching the reader again.
  bool Fill() {
    if (err_ || eof_) return false;
    Result<std::size_t> n = r_.Read(std::span(buf_.get(), kPatchBufferSize));
    if (!n.has_value()) {
      err_ = std::move(n).error();
      return false;
    }
    if (*n == 0) {
      eof_ = true;
      return false;
    }
    pos_ = 0;
    end_ = *n;
    return true;
  }

  Reader& r_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  Error err_;
};

// The output through a buffer of kOutputBufferSize bytes. A write error is
// kept: later writes and flushes return it without writing again.
class OutBuf {
 public:
  explicit OutBuf(Writer& w) : w_(w), buf_(new std::uint8_t[kOutputBufferSize]) {}

  Error Put(const std::uint8_t* data, std::size_t n) {
    if (err_) return err_;
    while (n > 0) {
      // Flushes only when more data has to go into a full buffer. A buffer that is exactly full
      // stays unwritten until the next Put or the final Flush.
      if (used_ == kOutputBufferSize) RETURN_IF_ERROR(Flush());
      const std::size_t take = std::min(n, kOutputBufferSize - used_);
      std::copy_n(data, take, buf_.get() + used_);
      used_ += take;
      data += take;
      n -= take;
    }
    return nullptr;
  }

  Error Flush() {
    if (err_) return err_;
    if (used_ == 0) return nullptr;
    err_ = w_.Write(std::span<const std::uint8_t>(buf_.get(), used_));
    if (!err_) used_ = 0;
    return err_;
  }

 private:
  Writer& w_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t used_ = 0;
  Error err_;
};

// The next length of the patch (see the header comment for the forms).
Result<std::int64_t> UfGetInt(PatchIn& in) {
  std::uint8_t b;
  if (!in.Next(b)) return Fail(in.NeededMore());
  if (b < 252) return static_cast<std::int64_t>(b) + 1;
  if (b == 252) {
    std::uint8_t x;
    if (!in.Next(x)) return Fail(in.NeededMore());
    return static_cast<std::int64_t>(x) + 253;
  }
  const int width = b == 253 ? 2 : b == 254 ? 4 : 8;
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) {
    std::uint8_t x;
    if (!in.Next(x)) return Fail(in.NeededMore());
    v = (v << 8) | x;
  }
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return Fail(errors::Newf("jpatch: 64-bit length overflows int64: {}", v));
  }
  return static_cast<std::int64_t>(v);
}

// Reads exactly buf.size() bytes from the old file.
Error ReadFull(SeekableReader& r, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    Result<std::size_t> n = r.Read(buf.subspan(got));
    if (!n.has_value()) return std::move(n).error();
    // Tells a clean end, where nothing was read, from one in the middle of the request; a short
    // read just goes round again.
    if (*n == 0) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
    got += *n;
  }
  return nullptr;
}

// Copies `count` bytes from the old file's position to the output.
Error CopyN(SeekableReader& old_file, OutBuf& out, std::span<std::uint8_t> copy_buf,
            std::int64_t count) {
  while (count > 0) {
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::int64_t>(count, copy_buf.size()));
    // A chunk reaches the output only once it has been read whole, so the bytes of a chunk cut off
    // by the end of the old file are not written.
    if (Error err = ReadFull(old_file, copy_buf.first(take)); err) {
      return errors::Wrap(std::move(err), "read original failed");
    }
    if (Error err = out.Put(copy_buf.data(), take); err) {
      return errors::Wrap(std::move(err), "write output failed");
    }
    count -= static_cast<std::int64_t>(take);
  }
  return nullptr;
}

Error Seek(SeekableReader& old_file, std::int64_t offset, std::string_view what) {
  return errors::Wrapf(old_file.SeekCurrent(offset), "seek original failed ({})", what);
}

Error Run(SeekableReader& old_file, PatchIn& in, OutBuf& out) {
  std::uint8_t copy_buf[kCopyBufferSize];
  std::uint8_t op = kEsc;    // the current command; ESC stands for none yet
  std::int64_t pending = 0;  // old bytes replaced by MOD data, not yet skipped
  for (;;) {
    std::uint8_t b;
    if (!in.Next(b)) return in.err();  // the end of the patch is success
    std::uint8_t data[2] = {b, 0};
    std::size_t n = 1;
    if (b == kEsc) {
      std::uint8_t c;
      if (!in.Next(c)) return in.NeededMore();
      switch (c) {
        case kBkt: {
          ASSIGN_OR_RETURN(std::int64_t len, UfGetInt(in));
          // Both moves become one seek: after two MOD bytes, BKT 2 seeks by 2 - 2 = 0. The
          // subtraction cannot overflow because neither value is negative.
          RETURN_IF_ERROR(Seek(old_file, pending - len, "bkt"));
          pending = 0;
          op = kBkt;
          continue;
        }
        case kEql: {
          ASSIGN_OR_RETURN(std::int64_t len, UfGetInt(in));
          if (pending > 0) {
            // The copy reads from the old file's real position, so the replaced bytes must be
            // passed before it starts.
            RETURN_IF_ERROR(Seek(old_file, pending, "mod-skip"));
            pending = 0;
          }
          RETURN_IF_ERROR(CopyN(old_file, out, copy_buf, len));
          op = kEql;
          continue;
        }
        case kDel: {
          ASSIGN_OR_RETURN(std::int64_t len, UfGetInt(in));
          std::int64_t skip;
          // DEL adds two non-negative values, so unlike BKT it can exceed int64; the check comes
          // before any seek.
          if (__builtin_add_overflow(pending, len, &skip)) {
            // No file position can be that far; report it as the move would.
            return errors::Wrap(errors::FromErrno(EOVERFLOW), "seek original failed (del)");
          }
          RETURN_IF_ERROR(Seek(old_file, skip, "del"));
          pending = 0;
          op = kDel;
          continue;
        }
        // Switching runs leaves pending as it is: INS data uses up no old bytes, and an earlier
        // MOD count waits for the next BKT, EQL or DEL.
        case kIns:
        case kMod: op = c; continue;
        case kEsc: break;  // one data byte ESC
        default:
          data[1] = c;  // ESC and c are both data
          n = 2;
          break;
      }
    }
    switch (op) {
      case kIns:
      case kMod:
        RETURN_IF_ERROR(out.Put(data, n));
        // Counts data bytes after unescaping: ESC ESC adds 1, while ESC and an ordinary byte add
        // 2.
        if (op == kMod) pending += static_cast<std::int64_t>(n);
        break;
      case kBkt:
      case kEql:
      case kDel: break;  // data outside a run is dropped
      default: return errors::Newf("unknown op: {}", static_cast<int>(op));
    }
  }
}

// An open file descriptor, closed once.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now; the close's error number, or 0.
  int Close() {
    // The descriptor is given up before the close, so the destructor will not close the same
    // number a second time, even when this close fails.
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

Result<std::size_t> ReadFd(int fd, const std::string& path, std::span<std::uint8_t> buf) {
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // A signal that interrupts the call before any data arrives is no failure; the read is simply
    // issued again.
    if (errno != EINTR) return Fail(errors::PathErrorFromErrno("read", path, errno));
  }
}

class FileReader final : public SeekableReader {
 public:
  FileReader(int fd, const std::string& path) : fd_(fd), path_(path) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override { return ReadFd(fd_, path_, buf); }
  Error SeekCurrent(std::int64_t offset) override {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_CUR) < 0) {
      return errors::PathErrorFromErrno("seek", path_, errno);
    }
    return nullptr;
  }

 private:
  int fd_;
  // Held by reference for error texts, so the string must outlive the reader.
  const std::string& path_;
};

class FileWriter final : public Writer {
 public:
  FileWriter(int fd, const std::string& path) : fd_(fd), path_(path) {}
  Error Write(std::span<const std::uint8_t> data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errors::PathErrorFromErrno("write", path_, errno);
      }
      // The system may accept only part of the data; the rest is offered again until nothing is
      // left.
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return nullptr;
  }

 private:
  int fd_;
  const std::string& path_;
};

Result<std::unique_ptr<Fd>> Open(const std::string& path, int flags, mode_t mode = 0) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return std::make_unique<Fd>(fd);
    if (errno != EINTR) return Fail(errors::PathErrorFromErrno("open", path, errno));
  }
}

}  // namespace

Error Apply(SeekableReader& old_file, Reader& patch, Writer& out) {
  PatchIn in(patch);
  OutBuf buffered(out);
  Error err = Run(old_file, in, buffered);
  // Flushed before err is looked at, so the output made ahead of a failure still gets out. If the
  // failure was a write error, OutBuf returns the one it kept and writes nothing more.
  Error flushed = buffered.Flush();
  if (err) return err;
  return flushed;
}

Error Apply(const std::string& old_path, const std::string& patch_path,
            const std::string& new_path) {
  ASSIGN_OR_RETURN(std::unique_ptr<Fd> old_fd, Open(old_path, O_RDONLY));
  ASSIGN_OR_RETURN(std::unique_ptr<Fd> patch_fd, Open(patch_path, O_RDONLY));
  // Opened last because O_TRUNC empties an existing file: a missing old file or patch returns
  // earlier and leaves it untouched.
  ASSIGN_OR_RETURN(std::unique_ptr<Fd> new_fd, Open(new_path, O_RDWR | O_CREAT | O_TRUNC, 0666));

  FileReader old_file(old_fd->get(), old_path);
  FileReader patch(patch_fd->get(), patch_path);
  FileWriter out(new_fd->get(), new_path);
  if (Error err = Apply(old_file, patch, out); err) return err;
  // Closed by hand rather than by the destructor, which would drop the error; some file systems
  // report a failed write only at close.
  if (const int e = new_fd->Close(); e != 0)
    return errors::PathErrorFromErrno("close", new_path, e);
  return nullptr;
}

}  // namespace lumora::platform::jpatch
