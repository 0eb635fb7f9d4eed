/*
 * Checks the start-code search, the splitting into units and the slice test on small hand-written
 * buffers. Each table row holds its bytes as hex text, which is turned into a buffer just before
 * the call, and a trace names the row if it fails. The search is compared by offsets, the splitter
 * by the hex text of its units, and the slice test by a plain yes or no for each codec.
 */
#include "codec/nal.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codec/test_bytes.h"

namespace varnel::codec::nal {

// Has to stay outside the unnamed namespace: GoogleTest finds it by argument-dependent lookup in
// the namespace of StartCode.
void PrintTo(const StartCode& c, std::ostream* os) { *os << fmt::format("({}, {})", c.start, c.payload); }

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The units are views into the buffer, so they are turned into text while it is still alive.
std::vector<std::string> units_of(const core::Bytes& buffer) {
  std::vector<std::string> out;
  for (core::ByteView u : nal_units(buffer)) out.push_back(to_hex(u));
  return out;
}

TEST(StartCodes, FindsThreeAndFourByteCodesCountingOneLeadingZero) {
  struct Case {
    const char* buffer;
    std::vector<StartCode> codes;
  };
  // Each pair is the offset of the code and the offset of the byte after its 01. In AA 00 00 01 BB
  // the code starts at 1 and its payload at 4. A code that ends the buffer has a payload offset
  // equal to the size.
  const Case cases[] = {
      {"", {}},
      {"00 00", {}},
      {"00 00 01", {{0, 3}}},
      {"00 00 00 01", {{0, 4}}},
      {"00 00 00 00 01", {{1, 5}}},  // only one leading zero belongs to the code
      {"AA 00 00 01 BB", {{1, 4}}},
      {"00 00 01 67 00 00 00 01 68", {{0, 3}, {4, 8}}},
      {"00 00 01 00 00 01", {{0, 3}, {3, 6}}},
      {"00 00 01 01", {{0, 3}}},
      {"00 01 00 00 02 00 00 03", {}},
      {"00 00 01 65 00 00 01", {{0, 3}, {4, 7}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buffer);
    EXPECT_THAT(start_codes(hex(c.buffer)), ElementsAreArray(c.codes));
  }
}

TEST(NalUnits, SplitsAtStartCodesAndCutsTrailingZeros) {
  struct Case {
    const char* name;
    const char* buffer;
    std::vector<std::string> units;
  };
  // In the row of only zeros, five zeros stand between the first code and the next 01. The second
  // code takes three of them, the other two are cut as trailing zeros, and the unit left empty is
  // dropped.
  const Case cases[] = {
      {"4-byte codes", "00 00 00 01 67 42 00 00 00 01 68 CE", {"67 42", "68 CE"}},
      {"3-byte codes", "00 00 01 67 42 00 00 01 68 CE", {"67 42", "68 CE"}},
      {"mixed codes", "00 00 01 67 42 00 00 00 01 68 CE 00 00 01 65", {"67 42", "68 CE", "65"}},
      {"trailing zeros between units", "00 00 01 67 42 00 00 00 00 01 68 00 00", {"67 42", "68"}},
      {"zero inside a unit stays", "00 00 01 65 00 03 00 88", {"65 00 03 00 88"}},
      {"bytes before the first code", "AA BB 00 00 01 65 88", {"65 88"}},
      {"unit of only zeros", "00 00 01 00 00 00 00 00 01 68", {"68"}},
      {"empty unit between codes", "00 00 01 00 00 01 65", {"65"}},
      {"code at the very end", "00 00 01 65 00 00 01", {"65"}},
      {"no start code", "65 88 84", {}},
      {"empty buffer", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(units_of(hex(c.buffer)), ElementsAreArray(c.units));
  }
}

TEST(NalUnits, ThreeAndFourByteCodesGiveTheSameUnits) {
  EXPECT_EQ(units_of(hex("00 00 01 09 F0 00 00 01 67 42 00 00 01 65 88")),
            units_of(hex("00 00 00 01 09 F0 00 00 00 01 67 42 00 00 00 01 65 88")));
}

TEST(HasSlice, LooksForCodedSlicesPerCodec) {
  struct Case {
    const char* name;
    Codec codec;
    const char* unit;
    bool slice;
  };
  // H.264 keeps the type in the low five bits of the first byte, so 65 is type 5 and 67 is type 7;
  // slices are 1 to 5. H.265 keeps it in the six bits above the lowest, so 26 is type 19 and 40 is
  // type 32, the first that is not a slice.
  const Case cases[] = {
      {"H.264 IDR slice", Codec::H264, "00 00 00 01 65 88", true},
      {"H.264 non-IDR slice", Codec::H264, "00 00 01 41 9A", true},
      {"H.264 slice, ref idc 0", Codec::H264, "00 00 01 01 9A", true},
      {"H.264 partitions A to C", Codec::H264, "00 00 01 02 00 00 01 03 00 00 01 04", true},
      {"H.264 parameter sets and SEI only", Codec::H264, "00 00 01 67 42 00 00 01 68 CE 00 00 01 06 05", false},
      {"H.264 delimiter and filler", Codec::H264, "00 00 01 09 F0 00 00 01 0C FF", false},
      {"H.264 slice after parameter sets", Codec::H264, "00 00 01 67 42 00 00 01 68 CE 00 00 01 65 88", true},
      {"H.264 start code at the very end", Codec::H264, "65 88 00 00 01", false},
      {"H.264 slice byte before any start code", Codec::H264, "65 88 84", false},
      {"H.265 trailing picture", Codec::H265, "00 00 00 01 02 01 D0", true},
      {"H.265 IDR", Codec::H265, "00 00 01 26 01 AF", true},
      {"H.265 CRA", Codec::H265, "00 00 01 2A 01 AF", true},
      {"H.265 reserved VCL type 31", Codec::H265, "00 00 01 3E 01", true},
      {"H.265 VPS, SPS, PPS, SEI, delimiter", Codec::H265,
       "00 00 01 40 01 00 00 01 42 01 00 00 01 44 01 00 00 01 4E 01 00 00 01 46 01", false},
      {"H.265 start code at the very end", Codec::H265, "02 01 00 00 01", false},
      {"AV1 is never judged", Codec::Av1, "00 00 01 65 88 00 00 01 02 01", false},
      {"empty", Codec::H264, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_slice(c.codec, hex(c.unit)), c.slice);
  }
}

}  // namespace
}  // namespace varnel::codec::nal
