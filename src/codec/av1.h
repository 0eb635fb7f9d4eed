// AV1 access units are temporal units: a run of OBUs, each with a size
// field. The decoder wants them without temporal delimiters, and describes
// the stream's format with an av1C record (the AV1 codec configuration box's
// contents) made from the sequence header. Nothing here keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/bytes.h"

namespace varnel::codec::av1 {

inline constexpr uint8_t kObuSequenceHeader = 1;
inline constexpr uint8_t kObuTemporalDelimiter = 2;

// One OBU inside a buffer, as offsets into that buffer.
struct Obu {
  size_t start = 0;         // its header byte
  size_t length = 0;        // header, extension byte, size field and payload
  size_t payload = 0;       // first payload byte
  size_t payload_size = 0;
  uint8_t type = 0;         // 4 bits
  friend bool operator==(const Obu&, const Obu&) = default;
};

// Most-significant-bit-first reader; a read past the end fails.
class Bits {
 public:
  explicit Bits(core::ByteView data) : data_(data) {}

  // n bits (n at most 32) as an unsigned number; 0 bits read as 0.
  [[nodiscard]] std::optional<uint32_t> f(unsigned n);
  // Skips one uvlc() value; 32 or more leading zero bits count as a failure.
  [[nodiscard]] bool uvlc();

  size_t position() const { return pos_; }

 private:
  core::ByteView data_;
  size_t pos_ = 0;  // in bits
};

// The sequence header fields that av1C repeats; 0 wherever not read.
struct SequenceFacts {
  uint8_t high_bitdepth = 0;
  uint8_t twelve_bit = 0;
  uint8_t mono_chrome = 0;
  uint8_t subsampling_x = 0;
  uint8_t subsampling_y = 0;
  uint8_t seq_profile = 0;
  uint8_t seq_level_idx = 0;  // of operating point 0
  uint8_t seq_tier = 0;       // of operating point 0
  uint8_t chroma_sample_position = 0;
  friend bool operator==(const SequenceFacts&, const SequenceFacts&) = default;
};

// The OBUs of a buffer, in order. Parsing stops at the first malformed OBU
// (truncated header, size field longer than 8 bytes, size past the end); the
// OBUs before it are kept. An OBU without a size field takes the rest.
[[nodiscard]] std::vector<Obu> obus(core::ByteView buffer);

// The whole bytes of every OBU but temporal delimiters, in order; bytes from
// the first malformed OBU on are not copied.
[[nodiscard]] core::Bytes without_temporal_delimiters(core::ByteView buffer);

// Reads a sequence header OBU's payload as far as chroma_sample_position;
// none when it runs out of bits.
[[nodiscard]] std::optional<SequenceFacts> parse_sequence_header(core::ByteView payload);

// The av1C record for a sequence header OBU of `buffer`: 4 bytes of facts,
// then the whole OBU as its configuration OBUs. None when the header does
// not parse (or the OBU does not lie inside the buffer).
[[nodiscard]] std::optional<core::Bytes> av1c(core::ByteView buffer, const Obu& sequence_header);

}  // namespace varnel::codec::av1
