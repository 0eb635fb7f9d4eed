// Random and mutated bytes through every parser of the decoder front, with
// a fixed seed: nothing may crash or read out of bounds (the sanitizer
// build checks that), and what comes out must lie inside the input.
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "codec/av1.h"
#include "codec/fake_backend.h"
#include "codec/nal.h"
#include "codec/test_bytes.h"
#include "codec/vt_decoder.h"

namespace varnel::codec {
namespace {

using core::Bytes;
using core::ByteView;

// Every draw comes from one generator, so adding or removing a pick changes all the inputs after
// it.
class Inputs {
 public:
  explicit Inputs(uint32_t seed) : rng_(seed) {}

  // Random bytes, biased towards zeros and ones so that start codes and
  // small OBU headers turn up often.
  Bytes random(size_t max_size) {
    Bytes out(pick(0, max_size));
    for (auto& b : out) {
      switch (pick(0, 3)) {
        case 0: b = 0; break;
        case 1: b = 1; break;
        default: b = static_cast<uint8_t>(pick(0, 255));
      }
    }
    return out;
  }

  // A valid input with bit flips, a cut, or a copied run.
  Bytes mutate(Bytes in) {
    const size_t edits = pick(1, 4);
    // A cut can leave nothing, and then size() - 1 in the edits below would wrap around, so the
    // loop stops at an empty buffer.
    for (size_t e = 0; e < edits && !in.empty(); ++e) {
      switch (pick(0, 3)) {
        case 0: in[pick(0, in.size() - 1)] ^= static_cast<uint8_t>(1u << pick(0, 7)); break;
        case 1: in.resize(pick(0, in.size())); break;
        case 2: in[pick(0, in.size() - 1)] = static_cast<uint8_t>(pick(0, 255)); break;
        default: {
          size_t from = pick(0, in.size() - 1);
          size_t n = pick(0, in.size() - from);
          // Copied out first, because insert must not be given iterators into the vector it is
          // changing. From offset 7 of 10 bytes the run is at most 3 long.
          Bytes run(in.begin() + from, in.begin() + from + n);
          in.insert(in.begin() + pick(0, in.size()), run.begin(), run.end());
        }
      }
    }
    return in;
  }

  // Both ends are included, and lo must not exceed hi.
  size_t pick(size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng_); }

 private:
  std::mt19937 rng_;
};

bool inside(ByteView part, ByteView whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// The ASSERT macros return only from this function, so callers must look at HasFatalFailure
// themselves.
void check_nal(ByteView buffer) {
  auto codes = nal::start_codes(buffer);
  for (size_t i = 0; i < codes.size(); ++i) {
    ASSERT_LT(codes[i].start, codes[i].payload);
    ASSERT_LE(codes[i].payload, buffer.size());
    if (i > 0) {
      // Equal offsets are allowed: in 00 00 01 00 00 01 the second code starts where the first
      // one's payload would.
      ASSERT_GE(codes[i].start, codes[i - 1].payload);
    }
  }
  for (ByteView unit : nal::nal_units(buffer)) {
    ASSERT_FALSE(unit.empty());
    ASSERT_TRUE(inside(unit, buffer));
    ASSERT_NE(unit.back(), 0);
  }
  for (Codec codec : {Codec::H264, Codec::H265, Codec::Av1}) (void)nal::has_slice(codec, buffer);
}

void check_av1(ByteView buffer) {
  auto list = av1::obus(buffer);
  size_t next = 0;
  size_t kept = 0;
  for (const av1::Obu& o : list) {
    // The OBUs must follow each other without gaps from offset 0. Nothing demands that they reach
    // the end, since broken input may stop the list early.
    ASSERT_EQ(o.start, next);
    // Written as a subtraction so that a huge length cannot wrap. The start is never past the end,
    // as the previous round checked.
    ASSERT_LE(o.length, buffer.size() - o.start);
    ASSERT_GT(o.payload, o.start);
    ASSERT_EQ(o.payload + o.payload_size, o.start + o.length);
    ASSERT_LT(o.type, 16);
    next = o.start + o.length;
    if (o.type != av1::kObuTemporalDelimiter) kept += o.length;
    if (o.type == av1::kObuSequenceHeader) {
      if (auto record = av1::av1c(buffer, o)) {
        // Four bytes of its own, then the whole OBU with its header.
        ASSERT_EQ(record->size(), 4 + o.length);
        ASSERT_EQ((*record)[0], 0x81);
      }
    }
    (void)av1::parse_sequence_header(buffer.subspan(o.payload, o.payload_size));
  }
  // Removing the delimiters must drop their headers as well and keep every other listed OBU whole.
  ASSERT_EQ(av1::without_temporal_delimiters(buffer).size(), kept);
  (void)av1::parse_sequence_header(buffer);
}

// Valid starting points for the mutations.
const Bytes kAnnexB = hex(
    "00 00 00 01 09 F0 00 00 00 01 67 42 C0 1E 8C 8D 40 00 00 01 68 CE 3C 80 00 00 01 06 05 FF "
    "00 00 01 65 88 84 00 21 FF 00 00 03 01 00 00 00 01 41 9A 00");
// VPS, SPS and PPS, then an IDR picture and a trailing picture.
const Bytes kHevc = hex(
    "00 00 00 01 40 01 0C 01 FF FF 00 00 00 01 42 01 01 01 60 00 00 00 01 44 01 C1 72 "
    "00 00 01 26 01 AF 09 40 00 00 01 02 01 D0 21");
// A delimiter, an encoder's sequence header, a frame, and an OBU with an
// extension header.
const Bytes kTemporalUnit = hex(
    "12 00  0A 0D 00 00 00 02 AF F7 9B 5F 22 02 02 02 08  32 0A 10 00 00 00 00 AA BB CC DD EE  "
    "36 48 03 01 02 03");

TEST(Robustness, NalFunctionsOnRandomAndMutatedBytes) {
  Inputs in(20240611);
  for (int i = 0; i < 4000; ++i) {
    SCOPED_TRACE(i);
    Bytes data = (i % 3 == 0) ? in.random(64) : in.mutate(i % 3 == 1 ? kAnnexB : kHevc);
    check_nal(data);
    if (HasFatalFailure()) return;
  }
}

TEST(Robustness, Av1FunctionsOnRandomAndMutatedBytes) {
  // Proves that the unmutated unit parses, with the sequence header second after the delimiter;
  // otherwise the mutations would start from rubbish.
  ASSERT_TRUE(av1::av1c(kTemporalUnit, av1::obus(kTemporalUnit).at(1)));
  Inputs in(424242);
  for (int i = 0; i < 4000; ++i) {
    SCOPED_TRACE(i);
    Bytes data = (i % 2 == 0) ? in.random(64) : in.mutate(kTemporalUnit);
    check_av1(data);
    if (HasFatalFailure()) return;
  }
}

// One decoder takes all 1500 units of a codec, so the state left by a bad unit meets the next one.
TEST(Robustness, DecoderFrontOnRandomAndMutatedUnits) {
  Inputs in(7);
  for (Codec codec : {Codec::H264, Codec::H265, Codec::Av1}) {
    auto backend = std::make_shared<fake::FakeBackend>();
    backend->script->accept = fake::Accept::SameFirstSet;
    auto decoder = VtDecoder::with_options(codec, 64, 64, backend);
    ASSERT_TRUE(decoder);
    const Bytes& valid = codec == Codec::H264 ? kAnnexB : codec == Codec::H265 ? kHevc : kTemporalUnit;
    for (int i = 0; i < 1500; ++i) {
      Bytes unit = (i % 4 == 0) ? in.random(96) : in.mutate(valid);
      DecodeResult r = decoder->decode(unit);
      // A unit may fail or give no picture; any picture that does come must have the fake
      // session's width of 4.
      if (r && *r) {
        EXPECT_EQ((*r)->width, 4u);
      }
      // Keeps the journal from growing over the run; its counters go on.
      backend->journal->lines.clear();
    }
    // Still usable afterwards.
    EXPECT_TRUE(decoder->decode(valid).has_value()) << debug_text(codec);
  }
}

}  // namespace
}  // namespace varnel::codec
