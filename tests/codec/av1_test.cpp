/*
 * Checks OBU splitting, bit reading, sequence header parsing and av1C record building against
 * hand-made input. Small cases are hex strings; sequence headers start as a Header of choices,
 * which payload() turns into bits through BitWriter. The parsed result is compared with a
 * SequenceFacts built by facts(), and for av1C the same payload is wrapped by obu(), placed in a
 * temporal unit and found again through obus(). The writer has to follow the header syntax branch
 * by branch, because one bit too many or too few shifts everything after it.
 */
#include "codec/av1.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codec/test_bytes.h"

namespace varnel::codec::av1 {

// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads stay in the namespace
// of their types. Inside the unnamed namespace below they would not be found, and failures would
// fall back to a generic dump.
void PrintTo(const Obu& o, std::ostream* os) {
  *os << fmt::format("Obu(type {}, at {}, length {}, payload {}+{})", o.type, o.start, o.length, o.payload,
                     o.payload_size);
}
void PrintTo(const SequenceFacts& f, std::ostream* os) {
  *os << fmt::format(
      "profile {} level {} tier {} high_bitdepth {} twelve_bit {} mono {} subsampling {}/{} chroma position {}",
      f.seq_profile, f.seq_level_idx, f.seq_tier, f.high_bitdepth, f.twelve_bit, f.mono_chrome, f.subsampling_x,
      f.subsampling_y, f.chroma_sample_position);
}

namespace {

using core::Bytes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Most-significant-bit-first writer for hand-made headers.
class BitWriter {
 public:
  // Appends the low n bits of value, highest first; n = 0 appends nothing, which uvlc(0) relies
  // on. Higher bits of value are dropped silently, so a field too narrow for its value gives a
  // wrong header rather than an error. n must not exceed 64, the width of the shifted value.
  BitWriter& put(uint32_t n, uint64_t value) {
    for (uint32_t i = n; i-- > 0;) bits_.push_back((value >> i) & 1);
    return *this;
  }
  BitWriter& flag(bool v) { return put(1, v); }
  // uvlc(): leading zeros, a one, then the remainder.
  BitWriter& uvlc(uint32_t value) {
    // Widened before adding one, so the largest uint32_t does not wrap to 0. For value 5, v is 6
    // (binary 110) and bits ends at 2, giving two zeros and then 110: five bits in all.
    uint64_t v = uint64_t(value) + 1;
    int bits = 0;
    while ((v >> bits) > 1) ++bits;
    put(bits, 0);
    return put(bits + 1, v);
  }
  // Rounds up to whole bytes and leaves unused low bits of the last byte zero. A reader can
  // therefore take up to seven padding bits beyond what was written, which matters when testing
  // truncated input.
  Bytes bytes() const {
    Bytes out((bits_.size() + 7) / 8, 0);
    // Bit 0 lands in the top bit of byte 0; bit 9, for example, goes to byte 1 with mask 0x40.
    for (size_t i = 0; i < bits_.size(); ++i)
      if (bits_[i]) out[i / 8] |= uint8_t(0x80 >> (i % 8));
    return out;
  }

 private:
  std::vector<bool> bits_;
};

// An OBU with a size field (payloads under 128 bytes).
Bytes obu(uint8_t type, const Bytes& payload) {
  // The type sits above the low three bits, and 0x02 says that a size field follows: type 1 gives
  // 0x0A, type 6 gives 0x32. The size is written as one byte, so from 128 on its top bit would be
  // read as a continuation mark.
  Bytes out = {static_cast<uint8_t>(type << 3 | 0x02), static_cast<uint8_t>(payload.size())};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// ---- OBU lists -------------------------------------------------------------

TEST(Obus, SplitsATemporalUnitAndDropsOnlyTheDelimiter) {
  // Expected Obu values list start, length, payload offset, payload size and type. Offsets count
  // from the start of the buffer, not of the OBU: the second OBU starts at 2, and its two header
  // bytes put its payload at 4.
  const Bytes unit = hex("12 00  0A 03 AA BB CC  32 02 DD EE");
  EXPECT_THAT(obus(unit), ElementsAre(Obu{0, 2, 2, 0, 2}, Obu{2, 5, 4, 3, 1}, Obu{7, 4, 9, 2, 6}));
  EXPECT_EQ(to_hex(without_temporal_delimiters(unit)), "0A 03 AA BB CC 32 02 DD EE");
}

// A malformed OBU is no error for the caller: the list simply ends before it.
// without_temporal_delimiters() has to agree with that, dropping the broken tail as well as the
// delimiters.
TEST(Obus, StopAtTheFirstMalformedObuAndKeepWhatCameBefore) {
  struct Case {
    const char* name;
    const char* buffer;
    std::vector<Obu> list;
    const char* kept;  // without temporal delimiters
  };
  // Size bytes carry seven bits each, lowest group first. "82 01" is 2 + 128 = 130, far more than
  // the single byte left, so that list is empty. "81" with six "80" and a "00" is still 1, but
  // spread over eight bytes, which moves the payload to offset 9.
  const Case cases[] = {
      {"no size field takes the rest and ends the list", "12 00  30 AA BB 32 01 CC",
       {{0, 2, 2, 0, 2}, {2, 6, 3, 5, 6}}, "30 AA BB 32 01 CC"},
      {"size past the end", "0A 01 AA  32 05 DD EE", {{0, 3, 2, 1, 1}}, "0A 01 AA"},
      {"eighth size byte still continues", "0A 01 AA  32 80 80 80 80 80 80 80 80 00", {{0, 3, 2, 1, 1}}, "0A 01 AA"},
      {"size field cut by the end", "0A 01 AA  32 80", {{0, 3, 2, 1, 1}}, "0A 01 AA"},
      {"size field missing at the end", "0A 01 AA  32", {{0, 3, 2, 1, 1}}, "0A 01 AA"},
      {"extension header cut by the end", "0A 01 AA  36", {{0, 3, 2, 1, 1}}, "0A 01 AA"},
      {"extension flag: 2-byte header", "36 48 02 DD EE  12 00", {{0, 5, 3, 2, 6}, {5, 2, 7, 0, 2}}, "36 48 02 DD EE"},
      {"two-byte size", "32 82 01 00", {}, ""},
      {"size in eight bytes", "32 81 80 80 80 80 80 80 00 EE", {{0, 10, 9, 1, 6}}, "32 81 80 80 80 80 80 80 00 EE"},
      {"empty", "", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes buffer = hex(c.buffer);
    EXPECT_THAT(obus(buffer), ::testing::ElementsAreArray(c.list));
    EXPECT_EQ(to_hex(without_temporal_delimiters(buffer)), c.kept);
  }
}

TEST(Obus, LongSizeFieldCoversItsPayload) {
  // The payload size is 0x02 + (0x01 << 7) = 130; one header byte and two size bytes bring the
  // length to 133.
  Bytes buffer = {0x32, 0x82, 0x01};  // a frame OBU of 130 bytes
  buffer.resize(3 + 130, 0xAB);
  EXPECT_THAT(obus(buffer), ElementsAre(Obu{0, 133, 3, 130, 6}));
}

// ---- Bit reader ------------------------------------------------------------

TEST(Bits, ReadsMostSignificantBitFirstAndFailsPastTheEnd) {
  // Five bytes are 40 bits, and the reads of 3, 9 and 28 use them up exactly. After that one more
  // bit fails, while a read of zero bits still succeeds.
  const Bytes data = hex("A5 0F 80 00 01");
  Bits bits(data);
  EXPECT_EQ(bits.f(0), 0u);
  EXPECT_EQ(bits.f(3), 0b101u);
  EXPECT_EQ(bits.f(9), 0b0'0101'0000u);  // spans two bytes
  EXPECT_EQ(bits.f(28), 0b1111'1000'0000'0000'0000'0000'0001u);
  EXPECT_EQ(bits.f(1), std::nullopt);
  EXPECT_EQ(bits.f(0), 0u);

  const Bytes ones = hex("FF FF FF FF FF");
  Bits wide(ones);
  EXPECT_EQ(wide.f(32), 0xFFFFFFFFu);
  // A failed read must not consume anything: the eight bits left after the 32-bit read are still
  // there for the next call.
  EXPECT_EQ(wide.f(9), std::nullopt);
  EXPECT_EQ(wide.f(8), 0xFFu);
}

// uvlc() reports only whether a value could be skipped, so the position shows that the right
// number of bits went by. It is checked on success only; where the reader stands after a failure
// is left open.
TEST(Bits, UvlcSkipsOneValueAndRefusesThirtyTwoLeadingZeros) {
  struct Case {
    const char* name;
    Bytes data;
    bool ok;
    size_t position;
  };
  // A value with k leading zeros takes 2k + 1 bits, so 31 zeros end at position 63. In the last
  // case the byte is 0000 1100: after four zeros and the one, four more bits are needed but only
  // three remain.
  const Case cases[] = {
      {"value 0", BitWriter().uvlc(0).bytes(), true, 1},
      {"value 5", BitWriter().uvlc(5).bytes(), true, 5},
      {"31 leading zeros", BitWriter().put(31, 0).put(32, 0x80000001).bytes(), true, 63},
      {"32 leading zeros", BitWriter().put(32, 0).put(33, 1).bytes(), false, 0},
      {"runs out in the zeros", hex("00"), false, 0},
      {"runs out in the value", BitWriter().put(4, 0).put(2, 0b11).bytes(), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bits bits(c.data);
    EXPECT_EQ(bits.uvlc(), c.ok);
    if (c.ok) {
      EXPECT_EQ(bits.position(), c.position);
    }
  }
}

// ---- Sequence headers ------------------------------------------------------

// The choices of a hand-made sequence_header_obu(); what is not listed is 0.
struct Header {
  uint8_t profile = 0;
  bool reduced = false;
  uint8_t reduced_level = 0;
  bool timing_info = false;
  bool equal_picture_interval = false;
  bool decoder_model = false;
  // Written minus one in five bits, so it must lie between 1 and 32. It is also the width of both
  // delay fields of a point that has a decoder model.
  uint8_t buffer_delay_length = 10;
  bool initial_display_delay = false;
  // (level, tier, decoder model present, initial display delay present)
  struct Point {
    uint8_t level = 0;
    uint8_t tier = 0;
    bool model = false;
    bool delay = false;
  };
  // Never leave this empty: the count is written as size minus one. Five bits allow up to 32
  // points.
  std::vector<Point> points = {{}};
  bool frame_ids = false;
  bool order_hint = false;
  bool choose_screen_content_tools = true;
  bool force_screen_content_tools = false;
  bool choose_integer_mv = false;
  bool high_bitdepth = false;
  bool twelve_bit = false;
  bool mono = false;
  bool description = false;
  uint8_t primaries = 1, transfer = 1, matrix = 1;
  uint8_t subsampling_x = 1, subsampling_y = 1;  // written only where the syntax reads them
  uint8_t chroma_position = 0;
  bool trailing = true;  // a trailing one bit, as encoders end the OBU
};

// Writes the header fields in syntax order, stopping after the chroma position. The parser must
// therefore succeed without the fields the full syntax has beyond that point.
Bytes payload(const Header& h) {
  BitWriter w;
  w.put(3, h.profile).flag(false).flag(h.reduced);
  if (h.reduced) {
    w.put(5, h.reduced_level);
  } else {
    w.flag(h.timing_info);
    if (h.timing_info) {
      w.put(32, 1001).put(32, 60000).flag(h.equal_picture_interval);
      if (h.equal_picture_interval) w.uvlc(0);
      w.flag(h.decoder_model);
      if (h.decoder_model) w.put(5, h.buffer_delay_length - 1).put(32, 90000).put(5, 31).put(5, 31);
    }
    w.flag(h.initial_display_delay).put(5, h.points.size() - 1);
    for (const auto& p : h.points) {
      w.put(12, 0).put(5, p.level);
      // The tier bit exists only for levels above 7; for lower levels a tier set in the point is
      // ignored.
      if (p.level > 7) w.put(1, p.tier);
      if (h.decoder_model) {
        w.flag(p.model);
        if (p.model) w.put(h.buffer_delay_length, 1).put(h.buffer_delay_length, 2).flag(true);
      }
      if (h.initial_display_delay) {
        w.flag(p.delay);
        if (p.delay) w.put(4, 9);
      }
    }
  }
  // Both size widths are stored minus one, so 10 announces the 11-bit fields that carry 1919 and
  // 1079. Change the widths and the fields together.
  w.put(4, 10).put(4, 10).put(11, 1919).put(11, 1079);
  if (!h.reduced) {
    w.flag(h.frame_ids);
    if (h.frame_ids) w.put(4, 12).put(3, 5);
  }
  w.put(3, 0b011);
  if (!h.reduced) {
    w.put(4, 0b1111).flag(h.order_hint);
    if (h.order_hint) w.put(2, 0b11);
    w.flag(h.choose_screen_content_tools);
    if (!h.choose_screen_content_tools) w.flag(h.force_screen_content_tools);
    // The integer motion vector choice is present only when screen content tools are chosen per
    // frame or forced on. With both off, neither of its bits is written.
    if (h.choose_screen_content_tools || h.force_screen_content_tools) {
      w.flag(h.choose_integer_mv);
      if (!h.choose_integer_mv) w.flag(false);
    }
    // The order hint width is separated from its enabling flag by the screen content fields, hence
    // the second test of order_hint.
    if (h.order_hint) w.put(3, 6);
  }
  w.put(3, 0b011);
  w.flag(h.high_bitdepth);
  if (h.profile == 2 && h.high_bitdepth) w.flag(h.twelve_bit);
  if (h.profile != 1) w.flag(h.mono);
  w.flag(h.description);
  if (h.description) w.put(8, h.primaries).put(8, h.transfer).put(8, h.matrix);
  // This exact combination implies full 4:4:4 sampling, so range, subsampling and chroma position
  // are all left out.
  const bool srgb = h.description && h.primaries == 1 && h.transfer == 13 && h.matrix == 0;
  if (h.mono) {
    w.flag(false);  // color_range, never reached by the parse
  } else if (!srgb) {
    w.flag(false);  // color_range
    if (h.profile == 2 && h.twelve_bit) {
      w.put(1, h.subsampling_x);
      if (h.subsampling_x) w.put(1, h.subsampling_y);
    }
    // The position is written only for 4:2:0. Profile 0 is always that; in profile 2 it takes
    // 12-bit with both subsampling flags set, since 10-bit there is fixed at 4:2:2.
    const bool both = (h.profile == 0) || (h.profile == 2 && h.twelve_bit && h.subsampling_x && h.subsampling_y);
    if (both) w.put(2, h.chroma_position);
  }
  if (h.trailing) w.flag(true);
  return w.bytes();
}

struct Facts {
  uint8_t profile, level, tier, hbd, twelve, mono, ssx, ssy, csp;
};
// Lets a table row give the expected facts by position. All nine values share one type, so a
// swapped pair still compiles; keep to the order of Facts.
SequenceFacts facts(Facts f) {
  SequenceFacts s;
  s.seq_profile = f.profile;
  s.seq_level_idx = f.level;
  s.seq_tier = f.tier;
  s.high_bitdepth = f.hbd;
  s.twelve_bit = f.twelve;
  s.mono_chrome = f.mono;
  s.subsampling_x = f.ssx;
  s.subsampling_y = f.ssy;
  s.chroma_sample_position = f.csp;
  return s;
}

// Starts from the defaults and applies one change. The lambda must take the Header by reference,
// or its edits are lost with the copy.
Header with(auto change) {
  Header h;
  change(h);
  return h;
}

// The chroma position is the last fact read, so a nonzero expected position also shows that every
// optional field before it was skipped with the right width. Level and tier must come from
// operating point 0, even when later points differ.
TEST(SequenceHeader, ReadsWhatAv1cNeedsAcrossTheSyntaxBranches) {
  using P = Header::Point;
  struct Case {
    const char* name;
    Header header;
    SequenceFacts expected;
  };
  const Case cases[] = {
      {"plain 4:2:0 8-bit, level 8 tier 1",
       with([](Header& h) { h.points = {P{8, 1}}; h.chroma_position = 1; }),
       facts({0, 8, 1, 0, 0, 0, 1, 1, 1})},
      {"level 7 has no tier bit", with([](Header& h) { h.points = {P{7}}; h.chroma_position = 2; }),
       facts({0, 7, 0, 0, 0, 0, 1, 1, 2})},
      {"reduced still picture: level from 5 bits, tier 0",
       with([](Header& h) { h.reduced = true; h.reduced_level = 31; }), facts({0, 31, 0, 0, 0, 0, 1, 1, 0})},
      {"timing info without decoder model",
       with([](Header& h) { h.timing_info = true; h.equal_picture_interval = true; h.points = {P{9, 1}}; }),
       facts({0, 9, 1, 0, 0, 0, 1, 1, 0})},
      {"decoder model with per-point parameters",
       with([](Header& h) {
         h.timing_info = true;
         h.decoder_model = true;
         // Differs from the default of 10, so the parser has to use the announced length. Point 0
         // then holds 17 + 17 + 1 = 35 bits to skip, and point 1 only its cleared flag.
         h.buffer_delay_length = 17;
         h.points = {P{12, 1, true}, P{4, 0, false}};
         h.chroma_position = 1;
       }),
       facts({0, 12, 1, 0, 0, 0, 1, 1, 1})},
      {"initial display delay, operating point 0 kept",
       with([](Header& h) {
         h.initial_display_delay = true;
         h.points = {P{5, 0, false, true}, P{13, 1, false, true}, P{2}};
       }),
       facts({0, 5, 0, 0, 0, 0, 1, 1, 0})},
      {"frame ids, order hint, screen content forced with integer mv",
       with([](Header& h) {
         h.frame_ids = true;
         h.order_hint = true;
         h.choose_screen_content_tools = false;
         h.force_screen_content_tools = true;
         h.points = {P{10, 1}};
         h.chroma_position = 3;
       }),
       facts({0, 10, 1, 0, 0, 0, 1, 1, 3})},
      {"screen content off", with([](Header& h) { h.choose_screen_content_tools = false; h.points = {P{6}}; }),
       facts({0, 6, 0, 0, 0, 0, 1, 1, 0})},
      {"profile 0 10-bit", with([](Header& h) { h.high_bitdepth = true; h.points = {P{8}}; }),
       facts({0, 8, 0, 1, 0, 0, 1, 1, 0})},
      {"profile 1 4:4:4 reads no mono bit", with([](Header& h) { h.profile = 1; h.points = {P{8}}; }),
       facts({1, 8, 0, 0, 0, 0, 0, 0, 0})},
      {"profile 2 10-bit is 4:2:2", with([](Header& h) { h.profile = 2; h.high_bitdepth = true; }),
       facts({2, 0, 0, 1, 0, 0, 1, 0, 0})},
      {"profile 2 12-bit 4:2:0 reads the position",
       with([](Header& h) {
         h.profile = 2;
         h.high_bitdepth = true;
         h.twelve_bit = true;
         h.chroma_position = 1;
       }),
       facts({2, 0, 0, 1, 1, 0, 1, 1, 1})},
      {"profile 2 12-bit 4:4:4",
       with([](Header& h) {
         h.profile = 2;
         h.high_bitdepth = true;
         h.twelve_bit = true;
         // With no horizontal subsampling the vertical bit is not written, so subsampling_y may
         // stay 1 here while the expected fact is 0.
         h.subsampling_x = 0;
       }),
       facts({2, 0, 0, 1, 1, 0, 0, 0, 0})},
      {"profile 2 12-bit 4:2:2",
       with([](Header& h) {
         h.profile = 2;
         h.high_bitdepth = true;
         h.twelve_bit = true;
         h.subsampling_y = 0;
       }),
       facts({2, 0, 0, 1, 1, 0, 1, 0, 0})},
      {"monochrome", with([](Header& h) { h.mono = true; h.points = {P{8}}; }), facts({0, 8, 0, 0, 0, 1, 1, 1, 0})},
      {"BT.709 description keeps the range bit",
       with([](Header& h) { h.description = true; h.chroma_position = 2; }), facts({0, 0, 0, 0, 0, 0, 1, 1, 2})},
      {"sRGB identity is 4:4:4 without a range bit",
       with([](Header& h) {
         h.profile = 1;
         h.description = true;
         h.primaries = 1;
         h.transfer = 13;
         h.matrix = 0;
         h.trailing = false;
       }),
       facts({1, 0, 0, 0, 0, 0, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_sequence_header(payload(c.header)), c.expected);
  }
}

TEST(SequenceHeader, DecoderModelFlagIsReadOnlyWithTimingInfo) {
  // No timing info, then initial_display_delay_present_flag = 1: a reader
  // that took that bit for decoder_model_info_present_flag would read the
  // operating point from the wrong place.
  BitWriter w;
  w.put(3, 0).flag(false).flag(false);  // profile, still, reduced
  w.flag(false);                        // timing_info_present_flag
  w.flag(true);                         // initial_display_delay_present_flag
  w.put(5, 0);                          // one operating point
  w.put(12, 0).put(5, 9).put(1, 1);     // idc, level 9, tier 1
  w.flag(true).put(4, 3);               // its initial display delay
  w.put(4, 10).put(4, 10).put(11, 1919).put(11, 1079);
  w.flag(false);                        // frame_id_numbers_present_flag
  w.put(3, 0).put(4, 0).flag(false);    // tools, enable_order_hint
  w.flag(true).flag(false).flag(false);  // screen content chosen, integer mv forced off
  w.put(3, 0);                          // superres, cdef, restoration
  w.flag(false).flag(false).flag(false).flag(false).put(2, 1).flag(true);  // 8-bit 4:2:0, position 1
  EXPECT_EQ(parse_sequence_header(w.bytes()), facts({0, 9, 1, 0, 0, 0, 1, 1, 1}));
}

TEST(SequenceHeader, FailsWhenItRunsOutOfBits) {
  Header full = with([](Header& h) {
    h.timing_info = true;
    h.equal_picture_interval = true;
    h.decoder_model = true;
    h.points = {Header::Point{12, 1, true}};
    h.trailing = false;
  });
  const Bytes bytes = payload(full);
  ASSERT_TRUE(parse_sequence_header(bytes));
  // The header takes 217 bits, or 28 bytes, so prefixes from empty up to 26 bytes are tried.
  // Leaving out the trailing bit keeps the last byte needed: it holds the final bit of the chroma
  // position.
  for (size_t n = 0; n + 1 < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(parse_sequence_header(core::ByteView(bytes).first(n)), std::nullopt);
  }
}

TEST(SequenceHeader, UvlcWithThirtyTwoLeadingZerosFails) {
  BitWriter w;
  w.put(3, 0).flag(false).flag(false).flag(true).put(32, 1).put(32, 1).flag(true);
  w.put(32, 0).put(33, 1);  // num_ticks_per_picture_minus_1 with 32 leading zeros
  // Plenty of bits follow, so the uvlc value itself has to be refused rather than the read failing
  // for lack of data.
  for (int i = 0; i < 16; ++i) w.put(8, 0xFF);
  EXPECT_EQ(parse_sequence_header(w.bytes()), std::nullopt);
}

// ---- av1C ------------------------------------------------------------------

TEST(Av1c, RecordIsFourBytesOfFactsThenTheWholeSequenceHeaderObu) {
  struct Case {
    const char* name;
    Header header;
    const char* record_start;
  };
  const Case cases[] = {
      {"profile 0 4:2:0 8-bit, position 1, level 8",
       with([](Header& h) { h.points = {Header::Point{8}}; h.chroma_position = 1; }), "81 08 0D 00"},
      {"tier 1 level 13, 10-bit",
       with([](Header& h) { h.points = {Header::Point{13, 1}}; h.high_bitdepth = true; }), "81 0D CC 00"},
      {"profile 1 4:4:4", with([](Header& h) { h.profile = 1; h.points = {Header::Point{8}}; }), "81 28 00 00"},
      {"profile 2 12-bit monochrome",
       with([](Header& h) {
         h.profile = 2;
         h.high_bitdepth = true;
         h.twelve_bit = true;
         h.mono = true;
       }),
       "81 40 7C 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes sequence = obu(1, payload(c.header));
    // The delimiter in front gives the sequence header a nonzero start, and the frame behind it
    // shows that the record ends with the header OBU instead of running on to the end of the unit.
    const Bytes unit = [&] {
      Bytes u = hex("12 00");
      u.insert(u.end(), sequence.begin(), sequence.end());
      u.insert(u.end(), {0x32, 0x01, 0xAA});
      return u;
    }();
    auto list = obus(unit);
    ASSERT_EQ(list.size(), 3u);
    auto record = av1c(unit, list[1]);
    ASSERT_TRUE(record);
    Bytes expected = hex(c.record_start);
    expected.insert(expected.end(), sequence.begin(), sequence.end());
    EXPECT_EQ(to_hex(*record), to_hex(expected));
  }
}

TEST(Av1c, NoRecordForAHeaderThatDoesNotParseOrAnObuOutsideTheBuffer) {
  // Splits as a well-formed OBU, but its 16 payload bits run out inside the first operating point,
  // so only the header parse fails.
  const Bytes unit = hex("0A 02 00 00");
  auto list = obus(unit);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(av1c(unit, list[0]), std::nullopt);

  const Bytes good = obu(1, payload(Header{}));
  const Obu whole = obus(good).at(0);
  EXPECT_TRUE(av1c(good, whole));
  // Each copy breaks one bound by a single byte, the whole OBU and then its payload alone, so
  // av1c() has to check both. The last call keeps the valid Obu and shortens the buffer instead.
  Obu beyond = whole;
  beyond.length += 1;
  EXPECT_EQ(av1c(good, beyond), std::nullopt);
  Obu payload_beyond = whole;
  payload_beyond.payload_size += 1;
  EXPECT_EQ(av1c(good, payload_beyond), std::nullopt);
  EXPECT_EQ(av1c(core::ByteView(good).first(3), whole), std::nullopt);
}

}  // namespace
}  // namespace varnel::codec::av1
