/*
 * Checks inflate_raw against streams that zlib itself packs. The pixels go through deflate_raw and
 * back, and the result must have exactly the declared size: one byte more or less, a cut stream or
 * a foreign format is an error. A last round feeds random and damaged streams, where either
 * outcome is accepted but a success must still have the declared size.
 */
#include "core/inflate.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <random>

namespace varnel::core {
namespace {

// Raw DEFLATE as a host would send it.
Bytes deflate_raw(const Bytes& data, int level = Z_DEFAULT_COMPRESSION) {
  z_stream s{};
  // A negative window size asks zlib for raw DEFLATE, with no header and no checksum.
  EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The bound depends on the settings given to deflateInit2, so it comes after it. With that much
  // room, a single Z_FINISH call ends the stream.
  Bytes out(deflateBound(&s, data.size()));
  s.next_in = const_cast<Bytef*>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - s.avail_out);
  deflateEnd(&s);
  return out;
}

Bytes cursor_pixels(size_t size) {
  Bytes px(size);
  for (size_t i = 0; i < size; ++i) px[i] = static_cast<uint8_t>((i / 4) * 7 + i % 4);
  return px;
}

TEST(InflateRaw, GivesTheDataBackWhenItIsExactlyTheDeclaredSize) {
  // Size 0 still packs to a non-empty stream, the one for an empty block.
  for (size_t size : {size_t(0), size_t(1), size_t(32 * 32 * 4), size_t(256 * 256 * 4)}) {
    Bytes px = cursor_pixels(size);
    auto out = inflate_raw(deflate_raw(px), size);
    ASSERT_TRUE(out) << size << ": " << out.error().one_line();
    EXPECT_EQ(*out, px);
  }
}

TEST(InflateRaw, StoredBlocksInflateToo) {
  Bytes px = cursor_pixels(1000);
  // Level 0 makes zlib store the bytes instead of compressing them.
  auto out = inflate_raw(deflate_raw(px, 0), px.size());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, px);
}

TEST(InflateRaw, MoreOutputThanDeclaredIsAnError) {
  Bytes px = cursor_pixels(64 * 4);
  EXPECT_FALSE(inflate_raw(deflate_raw(px), px.size() - 1));
  EXPECT_FALSE(inflate_raw(deflate_raw(px), 0));
}

TEST(InflateRaw, LessOutputThanDeclaredIsAnError) {
  Bytes px = cursor_pixels(64 * 4);
  auto out = inflate_raw(deflate_raw(px), px.size() + 1);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().one_line(), "inflate : 256 octets obtenus, 257 annoncés");
}

TEST(InflateRaw, TruncatedStreamIsAnError) {
  Bytes packed = deflate_raw(cursor_pixels(4096));
  // One byte short is enough to fail, since the last byte holds the end of the final block.
  for (size_t cut : {size_t(0), size_t(1), packed.size() / 2, packed.size() - 1}) {
    EXPECT_FALSE(inflate_raw(ByteView(packed).first(cut), 4096)) << cut;
  }
}

TEST(InflateRaw, GarbageIsAnError) {
  // 0xFF: final block of the reserved type 3.
  EXPECT_FALSE(inflate_raw(Bytes{0xFF, 0xFF, 0xFF, 0xFF}, 16));
  // A zlib-wrapped stream is not raw DEFLATE.
  Bytes data = cursor_pixels(100);
  // In and out: the room available before compress, the length written after it.
  uLongf len = compressBound(data.size());
  Bytes wrapped(len);
  ASSERT_EQ(compress(wrapped.data(), &len, data.data(), data.size()), Z_OK);
  wrapped.resize(len);
  EXPECT_FALSE(inflate_raw(wrapped, data.size()));
}

TEST(InflateRaw, RandomAndMutatedStreamsNeverCrash) {
  std::mt19937 rng(7);
  Bytes good = deflate_raw(cursor_pixels(2048));
  for (int i = 0; i < 3000; ++i) {
    Bytes input;
    if (i % 2 == 0) {
      input.resize(rng() % 64);
      for (auto& b : input) b = static_cast<uint8_t>(rng());
    } else {
      input = good;
      // One to four single-bit flips; two may hit the same bit and cancel out.
      for (int flips = 1 + rng() % 4; flips > 0; --flips) input[rng() % input.size()] ^= uint8_t(1 << (rng() % 8));
      if (rng() % 3 == 0) input.resize(rng() % input.size());
    }
    auto out = inflate_raw(input, 2048);
    if (out) {
      EXPECT_EQ(out->size(), 2048u);
    }
  }
}

}  // namespace
}  // namespace varnel::core
