// A growable, move-only byte buffer for chunk and manifest bodies.
//
// Unlike std::string and std::vector, growing a Buffer never fills the new
// bytes: the envelope codec writes every byte it hands out, so a 1 MiB chunk is
// not cleared first. A Buffer keeps its capacity across Clear and Resize, so a
// worker that opens chunk after chunk into one Buffer allocates only when a
// larger chunk comes. Move-only, so that a chunk body passes between the
// engine's stages without being copied.
//
// Not thread-safe; one owner at a time. Allocation failure throws
// std::bad_alloc, as the standard containers do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace lumora::composer::zseal {

class Buffer {
 public:
  Buffer() noexcept = default;
  // A buffer of `size` bytes whose contents are not initialised.
  explicit Buffer(std::size_t size) { Resize(size); }
  // A buffer holding a copy of `bytes`.
  static Buffer CopyOf(std::string_view bytes);

  Buffer(Buffer&& other) noexcept
      : data_(std::move(other.data_)), size_(other.size_), capacity_(other.capacity_) {
    other.size_ = other.capacity_ = 0;
  }
  Buffer& operator=(Buffer&& other) noexcept {
    data_ = std::move(other.data_);
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.size_ = other.capacity_ = 0;
    return *this;
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  std::uint8_t* data() noexcept { return data_.get(); }
  const std::uint8_t* data() const noexcept { return data_.get(); }
  char* chars() noexcept { return reinterpret_cast<char*>(data_.get()); }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }

  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(data_.get()), size_};
  }
  std::span<const std::uint8_t> span() const noexcept { return {data_.get(), size_}; }

  // Sets the size. The first min(old size, n) bytes are kept; bytes beyond the
  // old size are not initialised.
  void Resize(std::size_t n) {
    if (n > capacity_) Grow(n, /*keep=*/size_);
    size_ = n;
  }
  // Sets the size without keeping the contents: all n bytes are unspecified.
  // Cheaper than Resize when the buffer must grow, since nothing is copied.
  void ResizeDiscarding(std::size_t n) {
    if (n > capacity_) Grow(n, /*keep=*/0);
    size_ = n;
  }
  // Makes room for n bytes in all, keeping the contents.
  void Reserve(std::size_t n) {
    if (n > capacity_) Grow(n, size_);
  }
  // Size 0; the capacity stays.
  void Clear() noexcept { size_ = 0; }
  // Size and capacity 0; the memory is freed.
  void Release() noexcept {
    data_.reset();
    size_ = capacity_ = 0;
  }

 private:
  void Grow(std::size_t n, std::size_t keep);

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace lumora::composer::zseal
