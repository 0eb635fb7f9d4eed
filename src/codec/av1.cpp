/*
 * Splits a buffer of AV1 data into its OBUs and builds a configuration record from a sequence
 * header. obus() walks the buffer and gives offsets into it, which without_temporal_delimiters()
 * uses to copy what is kept and av1c() to find the payload it parses. The sequence header is read
 * bit by bit through Reader, which wraps Bits and remembers a failed read. Fields that are not
 * kept must still be read at their exact width, since each later field is found only by the bits
 * consumed before it.
 */
#include "codec/av1.h"

namespace varnel::codec::av1 {

// Takes bits from the highest of each byte down. Both checks come before the loop, so a refused
// read leaves the position where it was; n = 0 gives 0 and consumes nothing.
std::optional<uint32_t> Bits::f(unsigned n) {
  if (n > 32) return std::nullopt;
  if (n > data_.size() * 8 - pos_) return std::nullopt;
  uint32_t value = 0;
  for (unsigned i = 0; i < n; ++i) {
    uint8_t byte = data_[pos_ >> 3];
    uint32_t bit = (byte >> (7 - (pos_ & 7))) & 1u;
    value = (value << 1) | bit;
    ++pos_;
  }
  return value;
}

// Skips a variable-length number without giving its value: the zeros before the first 1 tell how
// many bits follow it. For 00101, two zeros and the 1 are read, then the two bits 01. A run of 32
// zeros fails.
bool Bits::uvlc() {
  unsigned leading_zeros = 0;
  while (true) {
    auto done = f(1);
    if (!done) return false;
    if (*done) break;
    if (++leading_zeros >= 32) return false;
  }
  return f(leading_zeros).has_value();
}

// Stops at the first OBU that is cut short or claims too much, and still returns those before it.
// Each entry is at least its header long, so the walk always advances.
std::vector<Obu> obus(core::ByteView buffer) {
  std::vector<Obu> list;
  size_t pos = 0;
  while (pos < buffer.size()) {
    const size_t remaining = buffer.size() - pos;
    const uint8_t h = buffer[pos];
    const uint8_t type = (h >> 3) & 0x0F;
    const bool extension = h & 0x04;
    const bool has_size = h & 0x02;
    const size_t header = extension ? 2 : 1;
    if (remaining < header) break;

    size_t field = 0;
    uint64_t size = 0;
    if (has_size) {
      bool complete = false;
      // The size comes seven bits a byte, lowest first, with the top bit set while more follow:
      // 0x96 0x01 gives 22 + (1 << 7) = 150. Eight bytes without an end, or the end of the buffer,
      // leave it incomplete.
      for (size_t i = 0; i < 8 && header + i < remaining; ++i) {
        uint8_t b = buffer[pos + header + i];
        size |= uint64_t(b & 0x7F) << (7 * i);
        field = i + 1;
        if (!(b & 0x80)) {
          complete = true;
          break;
        }
      }
      if (!complete) break;
    } else {
      // Without a size field the OBU takes all that is left, so it is the last one in the list.
      size = remaining - header;
    }
    // header + field never overflows; the payload size may claim anything.
    const size_t before_payload = header + field;
    // Compared by subtraction because pos + size could wrap; header and field were both read
    // within remaining, so the right side cannot go below zero.
    if (size > remaining - before_payload) break;

    Obu obu;
    obu.start = pos;
    obu.payload = pos + before_payload;
    obu.payload_size = static_cast<size_t>(size);
    obu.length = before_payload + obu.payload_size;
    obu.type = type;
    list.push_back(obu);
    pos += obu.length;
  }
  return list;
}

// Keeps the other OBUs byte for byte, headers and size fields included. A malformed tail that
// obus() does not list is left out as well.
core::Bytes without_temporal_delimiters(core::ByteView buffer) {
  core::Bytes out;
  out.reserve(buffer.size());
  for (const Obu& obu : obus(buffer)) {
    if (obu.type == kObuTemporalDelimiter) continue;
    auto whole = buffer.subspan(obu.start, obu.length);
    out.insert(out.end(), whole.begin(), whole.end());
  }
  return out;
}

namespace {

// A bit reader whose failure sticks: once a read runs out, every later read
// gives 0 and the parse is judged at the end. The syntax below has no loop
// that a stream of zeros could keep going.
class Reader {
 public:
  explicit Reader(core::ByteView data) : bits_(data) {}

  uint32_t f(uint32_t n) {
    if (failed_) return 0;
    auto v = bits_.f(n);
    if (!v) failed_ = true;
    return v.value_or(0);
  }
  bool flag() { return f(1) != 0; }
  void uvlc() {
    if (!failed_ && !bits_.uvlc()) failed_ = true;
  }
  bool failed() const { return failed_; }

 private:
  Bits bits_;
  bool failed_ = false;
};

// sequence_header_obu() and color_config() of the AV1 syntax, as far as
// chroma_sample_position.
std::optional<SequenceFacts> read_sequence_header(core::ByteView payload) {
  Reader r(payload);
  SequenceFacts facts;
  auto byte = [](uint32_t v) { return static_cast<uint8_t>(v); };

  facts.seq_profile = byte(r.f(3));
  r.f(1);  // still_picture
  const bool reduced = r.flag();

  if (reduced) {
    facts.seq_level_idx = byte(r.f(5));
    facts.seq_tier = 0;
  } else {
    bool decoder_model_info = false;
    uint32_t buffer_delay_length = 0;
    if (r.flag()) {  // timing_info_present_flag
      r.f(32);       // num_units_in_display_tick
      r.f(32);       // time_scale
      if (r.flag()) r.uvlc();  // equal_picture_interval, num_ticks_per_picture_minus_1
      // The decoder model can only be described along with timing info.
      decoder_model_info = r.flag();
      if (decoder_model_info) {
        // Gives 1 to 32, which stays within what a single Bits::f call accepts.
        buffer_delay_length = r.f(5) + 1;
        r.f(32);  // num_units_in_decoding_tick
        r.f(5);   // buffer_removal_time_length_minus_1
        r.f(5);   // frame_presentation_time_length_minus_1
      }
    }
    const bool initial_display_delay = r.flag();
    const uint32_t operating_points = r.f(5) + 1;
    // At most 32 rounds; the failure check ends them early once the data has run out.
    for (uint32_t i = 0; i < operating_points && !r.failed(); ++i) {
      r.f(12);  // operating_point_idc
      const uint8_t level = byte(r.f(5));
      // The tier bit is in the stream only for levels above 7; reading it for a lower one would
      // shift every later field.
      const uint8_t tier = level > 7 ? byte(r.f(1)) : 0;
      if (decoder_model_info && r.flag()) {
        r.f(buffer_delay_length);  // decoder_buffer_delay
        r.f(buffer_delay_length);  // encoder_buffer_delay
        r.f(1);                    // low_delay_mode_flag
      }
      if (initial_display_delay && r.flag()) r.f(4);
      // Only the first operating point gives the level and tier, but the others must be read
      // through to reach the frame size.
      if (i == 0) {
        facts.seq_level_idx = level;
        facts.seq_tier = tier;
      }
    }
  }

  const uint32_t width_bits = r.f(4) + 1;
  const uint32_t height_bits = r.f(4) + 1;
  r.f(width_bits);   // max_frame_width_minus_1
  r.f(height_bits);  // max_frame_height_minus_1

  if (!reduced && r.flag()) {  // frame_id_numbers_present_flag
    r.f(4);                    // delta_frame_id_length_minus_2
    r.f(3);                    // additional_frame_id_length_minus_1
  }
  r.f(3);  // use_128x128_superblock, enable_filter_intra, enable_intra_edge_filter
  if (!reduced) {
    r.f(4);  // interintra compound, masked compound, warped motion, dual filter
    const bool order_hint = r.flag();
    if (order_hint) r.f(2);  // enable_jnt_comp, enable_ref_frame_mvs
    // Stays true when the choice is left to each frame; otherwise the next bit decides. The
    // integer motion vector bits exist only if these tools may be on, and the second of them only
    // if the first is 0.
    bool screen_content_tools = true;  // seq_choose_screen_content_tools
    if (!r.flag()) screen_content_tools = r.flag();
    if (screen_content_tools && !r.flag()) r.f(1);  // seq_choose_integer_mv, seq_force_integer_mv
    if (order_hint) r.f(3);                         // order_hint_bits_minus_1
  }
  r.f(3);  // enable_superres, enable_cdef, enable_restoration

  // color_config()
  facts.high_bitdepth = byte(r.f(1));
  if (facts.seq_profile == 2 && facts.high_bitdepth) facts.twelve_bit = byte(r.f(1));
  if (facts.seq_profile != 1) facts.mono_chrome = byte(r.f(1));
  uint32_t primaries = 2, transfer = 2, matrix = 2;  // unspecified
  if (r.flag()) {
    primaries = r.f(8);
    transfer = r.f(8);
    matrix = r.f(8);
  }
  if (facts.mono_chrome) {
    facts.subsampling_x = facts.subsampling_y = 1;
    facts.chroma_sample_position = 0;
  } else if (primaries == 1 && transfer == 13 && matrix == 0) {
    // sRGB: 4:4:4 with no range bit.
    facts.subsampling_x = facts.subsampling_y = 0;
  } else {
    r.f(1);  // color_range
    if (facts.seq_profile == 0) {
      facts.subsampling_x = facts.subsampling_y = 1;
    } else if (facts.seq_profile == 1) {
      facts.subsampling_x = facts.subsampling_y = 0;
    } else if (facts.twelve_bit) {
      // Only 12-bit profile 2 spells out its subsampling, and the vertical bit follows only if the
      // horizontal one is set. Profile 2 at lower depths is always 4:2:2, as set below.
      facts.subsampling_x = byte(r.f(1));
      if (facts.subsampling_x) facts.subsampling_y = byte(r.f(1));
    } else {
      facts.subsampling_x = 1;
      facts.subsampling_y = 0;
    }
    if (facts.subsampling_x && facts.subsampling_y) facts.chroma_sample_position = byte(r.f(2));
  }
  // The facts may hold zeros from reads past the end, so they are given out only if no read
  // failed.
  if (r.failed()) return std::nullopt;
  return facts;
}

}  // namespace

std::optional<SequenceFacts> parse_sequence_header(core::ByteView payload) {
  return read_sequence_header(payload);
}

// Gives four bytes followed by the whole sequence header OBU, or nothing if the OBU does not fit
// the buffer or its header cannot be parsed.
std::optional<core::Bytes> av1c(core::ByteView buffer, const Obu& sequence_header) {
  const Obu& obu = sequence_header;
  // The OBU may come from another buffer: check that it lies inside this one.
  if (obu.start > buffer.size() || obu.length > buffer.size() - obu.start) return std::nullopt;
  const size_t end = obu.start + obu.length;
  // The payload must lie inside its own OBU too; testing its start first keeps end - obu.payload
  // from wrapping.
  if (obu.payload < obu.start || obu.payload > end || obu.payload_size > end - obu.payload) return std::nullopt;
  auto facts = parse_sequence_header(buffer.subspan(obu.payload, obu.payload_size));
  if (!facts) return std::nullopt;
  core::Bytes record;
  record.reserve(4 + obu.length);
  record.push_back(0x81);
  // Profile in the top three bits, level in the low five: profile 1 at level index 8 gives 0x28.
  record.push_back(static_cast<uint8_t>(facts->seq_profile << 5 | (facts->seq_level_idx & 0x1F)));
  // One bit each from the tier down to the vertical subsampling, then two for the chroma position:
  // tier 0, 10-bit 4:2:0 with position 0 gives 0x40 | 0x08 | 0x04 = 0x4C.
  record.push_back(static_cast<uint8_t>(facts->seq_tier << 7 | facts->high_bitdepth << 6 | facts->twelve_bit << 5 |
                                        facts->mono_chrome << 4 | facts->subsampling_x << 3 |
                                        facts->subsampling_y << 2 | (facts->chroma_sample_position & 0x03)));
  record.push_back(0);
  auto whole = buffer.subspan(obu.start, obu.length);
  record.insert(record.end(), whole.begin(), whole.end());
  return record;
}

}  // namespace varnel::codec::av1
