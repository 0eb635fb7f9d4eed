// Little- and big-endian byte writers and a bounds-checked reader for the
// wire formats. Datagram fields are little-endian, ports and STUN big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace varnel::core {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Appends to a caller-owned buffer, so encoders can build a datagram in place.
class ByteWriter {
 public:
  explicit ByteWriter(Bytes& out) : out_(out) {}

  ByteWriter& u8(uint8_t v) { out_.push_back(v); return *this; }
  ByteWriter& u16le(uint16_t v) { return le(v, 2); }
  ByteWriter& u32le(uint32_t v) { return le(v, 4); }
  ByteWriter& u64le(uint64_t v) { return le(v, 8); }
  ByteWriter& i16le(int16_t v) { return le(static_cast<uint16_t>(v), 2); }
  ByteWriter& i32le(int32_t v) { return le(static_cast<uint32_t>(v), 4); }
  ByteWriter& i64le(int64_t v) { return le(static_cast<uint64_t>(v), 8); }
  ByteWriter& f32le(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return le(bits, 4);
  }
  ByteWriter& u16be(uint16_t v) { return be(v, 2); }
  ByteWriter& u32be(uint32_t v) { return be(v, 4); }
  ByteWriter& u64be(uint64_t v) { return be(v, 8); }
  ByteWriter& bytes(ByteView v) { out_.insert(out_.end(), v.begin(), v.end()); return *this; }
  ByteWriter& zeros(size_t n) { out_.insert(out_.end(), n, 0); return *this; }

  size_t size() const { return out_.size(); }

 private:
  ByteWriter& le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  ByteWriter& be(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes& out_;
};

// Reads fixed offsets of a view; every read names the bytes it needed, so a
// decoder can report a shortfall as "needed n, had m".
struct Shortfall {
  size_t need;
  size_t have;
  friend bool operator==(const Shortfall&, const Shortfall&) = default;
};

inline uint16_t load_u16le(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t load_u32le(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t load_u64le(const uint8_t* p) {
  return uint64_t(load_u32le(p)) | (uint64_t(load_u32le(p + 4)) << 32);
}
inline uint16_t load_u16be(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t load_u32be(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void store_u16le(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void store_u32le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void store_u64le(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Sequential reader: each read either succeeds or leaves the reader as it was
// and reports the shortfall counted from the reader's start.
class ByteReader {
 public:
  explicit ByteReader(ByteView data) : data_(data) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  ByteView rest() const { return data_.subspan(pos_); }

  // The shortfall a read of n more bytes would meet, or none if it fits.
  // An absurd n saturates instead of wrapping round to a small "need".
  std::optional<Shortfall> lacks(size_t n) const {
    if (remaining() >= n) return std::nullopt;
    size_t need = n > SIZE_MAX - pos_ ? SIZE_MAX : pos_ + n;
    return Shortfall{need, data_.size()};
  }

  std::optional<uint8_t> u8() { return take<uint8_t>(1, [](const uint8_t* p) { return p[0]; }); }
  std::optional<uint16_t> u16le() { return take<uint16_t>(2, load_u16le); }
  std::optional<uint32_t> u32le() { return take<uint32_t>(4, load_u32le); }
  std::optional<uint64_t> u64le() { return take<uint64_t>(8, load_u64le); }
  std::optional<uint16_t> u16be() { return take<uint16_t>(2, load_u16be); }
  std::optional<uint32_t> u32be() { return take<uint32_t>(4, load_u32be); }
  std::optional<int16_t> i16le() {
    auto v = u16le();
    return v ? std::optional<int16_t>(static_cast<int16_t>(*v)) : std::nullopt;
  }
  std::optional<int32_t> i32le() {
    auto v = u32le();
    return v ? std::optional<int32_t>(static_cast<int32_t>(*v)) : std::nullopt;
  }
  std::optional<float> f32le() {
    auto v = u32le();
    if (!v) return std::nullopt;
    float f;
    std::memcpy(&f, &*v, 4);
    return f;
  }
  std::optional<ByteView> bytes(size_t n) {
    if (remaining() < n) return std::nullopt;
    ByteView v = data_.subspan(pos_, n);
    pos_ += n;
    return v;
  }
  bool skip(size_t n) {
    if (remaining() < n) return false;
    pos_ += n;
    return true;
  }

 private:
  template <class T, class F>
  std::optional<T> take(size_t n, F load) {
    if (remaining() < n) return std::nullopt;
    T v = static_cast<T>(load(data_.data() + pos_));
    pos_ += n;
    return v;
  }
  ByteView data_;
  size_t pos_ = 0;
};

}  // namespace varnel::core
