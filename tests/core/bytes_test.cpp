/*
 * Checks the byte writer, which appends fields to a vector through chained calls, and the reader,
 * which walks over a view of bytes. A read that does not fit returns nullopt and moves nothing, so
 * a caller can try again with a smaller one.
 */
#include "core/bytes.h"

#include <gtest/gtest.h>

#include <limits>

namespace varnel::core {
namespace {

TEST(ByteWriter, WritesLittleAndBigEndianFieldsInOrder) {
  Bytes out;
  ByteWriter(out).u8(0x01).u16le(0x0302).u32le(0x07060504).u16be(0x0809).u32be(0x0a0b0c0d).i16le(-2).zeros(2);
  EXPECT_EQ(out, (Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0xfe, 0xff, 0, 0}));
}

TEST(ByteReader, ReadsBackWhatTheWriterWrote) {
  Bytes buf;
  // The big-endian u64 is read back below as two u32be halves, high half first, and 1.5 is exact
  // in binary, so comparing floats with == is sound.
  ByteWriter(buf).u64le(0x1122334455667788).i32le(-5).f32le(1.5f).u64be(0x0102030405060708).bytes(Bytes{9, 8});
  ByteReader r(buf);
  EXPECT_EQ(r.u64le(), 0x1122334455667788u);
  EXPECT_EQ(r.i32le(), -5);
  EXPECT_EQ(r.f32le(), 1.5f);
  EXPECT_EQ(r.u32be(), 0x01020304u);
  EXPECT_EQ(r.u32be(), 0x05060708u);
  auto tail = r.bytes(2);
  ASSERT_TRUE(tail);
  EXPECT_EQ(Bytes(tail->begin(), tail->end()), (Bytes{9, 8}));
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(ByteReader, ShortReadFailsAndLeavesThePositionWhereItWas) {
  const Bytes buf{1, 2, 3};
  ByteReader r(buf);
  // Position 1 leaves two bytes: each larger read must fail without consuming them, so that u16be
  // still finds 02 03.
  ASSERT_EQ(r.u8(), 1);
  EXPECT_EQ(r.u32le(), std::nullopt);
  EXPECT_EQ(r.u64le(), std::nullopt);
  EXPECT_EQ(r.i32le(), std::nullopt);
  EXPECT_EQ(r.f32le(), std::nullopt);
  EXPECT_EQ(r.bytes(3), std::nullopt);
  EXPECT_FALSE(r.skip(3));
  EXPECT_EQ(r.position(), 1u);
  EXPECT_EQ(r.u16be(), 0x0203);
  EXPECT_EQ(r.u8(), std::nullopt);
}

TEST(ByteReader, ShortfallCountsFromTheStartOfTheReader) {
  const Bytes buf(10, 0);
  ByteReader r(buf);
  ASSERT_TRUE(r.skip(6));
  EXPECT_EQ(r.lacks(4), std::nullopt);
  // Six bytes are consumed and five more wanted: 6 + 5 = 11 needed in all, against 10 held.
  EXPECT_EQ(r.lacks(5), (Shortfall{11, 10}));
  EXPECT_EQ(r.lacks(20), (Shortfall{26, 10}));
}

TEST(ByteReader, ShortfallOfAnAbsurdLengthDoesNotWrapAround) {
  const Bytes buf(10, 0);
  ByteReader r(buf);
  ASSERT_TRUE(r.skip(4));
  // Added plainly, 4 plus the largest size_t wraps to 3, which would seem to fit in 10 bytes.
  auto lack = r.lacks(std::numeric_limits<size_t>::max());
  ASSERT_TRUE(lack);
  EXPECT_GT(lack->need, lack->have);
  EXPECT_EQ(r.bytes(std::numeric_limits<size_t>::max()), std::nullopt);
  EXPECT_FALSE(r.skip(std::numeric_limits<size_t>::max()));
}

TEST(ByteReader, EmptyInputHasNothingToGive) {
  ByteReader r{ByteView{}};
  EXPECT_EQ(r.u8(), std::nullopt);
  EXPECT_EQ(r.lacks(1), (Shortfall{1, 0}));
  auto none = r.bytes(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace varnel::core
