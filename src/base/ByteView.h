// ByteView: a read-only, bounds-checked window over bytes that came from a
// disk, an image or a file. Every on-disk field is read through it; a read
// that would leave the window answers "out of range" instead of reading on.
// Cheap to copy; never owns the bytes. Safe to use from any thread as long as
// the bytes it points at stay alive and unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace kestrun {

class ByteView {
 public:
  ByteView() = default;
  ByteView(const uint8_t* data, size_t size, uint64_t origin = 0)
      : data_(data), size_(data ? size : 0), origin_(origin) {}
  explicit ByteView(std::span<const uint8_t> s, uint64_t origin = 0)
      : ByteView(s.data(), s.size(), origin) {}

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* data() const { return data_; }
  // Where the first byte came from (an LBA or a byte offset; the caller's choice).
  uint64_t origin() const { return origin_; }

  bool has(size_t at, size_t len) const { return at <= size_ && len <= size_ - at; }

  std::optional<uint8_t> u8(size_t at) const {
    if (!has(at, 1)) return std::nullopt;
    return data_[at];
  }
  std::optional<uint16_t> u16(size_t at) const { return le<uint16_t>(at); }
  std::optional<uint32_t> u32(size_t at) const { return le<uint32_t>(at); }
  std::optional<uint64_t> u64(size_t at) const { return le<uint64_t>(at); }
  std::optional<uint16_t> be16(size_t at) const { return be<uint16_t>(at); }
  std::optional<uint32_t> be32(size_t at) const { return be<uint32_t>(at); }
  std::optional<uint64_t> be64(size_t at) const { return be<uint64_t>(at); }

  // Sub-window; empty optional when [at, at+len) is not inside this one.
  std::optional<ByteView> sub(size_t at, size_t len) const {
    if (!has(at, len)) return std::nullopt;
    return ByteView(data_ + at, len, origin_ + at);
  }
  // Tail from `at`; empty view when at is past the end.
  ByteView from(size_t at) const {
    if (at >= size_) return ByteView(nullptr, 0, origin_ + at);
    return ByteView(data_ + at, size_ - at, origin_ + at);
  }
  bool startsWith(std::string_view magic, size_t at = 0) const {
    return has(at, magic.size()) && std::memcmp(data_ + at, magic.data(), magic.size()) == 0;
  }

  // Unchecked twins, for loops whose whole range was checked once with has().
  uint16_t u16Unchecked(size_t at) const { return rawLe<uint16_t>(at); }
  uint32_t u32Unchecked(size_t at) const { return rawLe<uint32_t>(at); }

 private:
  template <typename T>
  T rawLe(size_t at) const {
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(data_[at + i]) << (8 * i));
    return v;
  }
  template <typename T>
  std::optional<T> le(size_t at) const {
    if (!has(at, sizeof(T))) return std::nullopt;
    return rawLe<T>(at);
  }
  template <typename T>
  std::optional<T> be(size_t at) const {
    if (!has(at, sizeof(T))) return std::nullopt;
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | data_[at + i]);
    return v;
  }

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  uint64_t origin_ = 0;
};

// Little-endian stores for our own file formats and test fixtures.
inline void PutU16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace kestrun
