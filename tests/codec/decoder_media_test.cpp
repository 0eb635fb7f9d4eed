// The decoder on this machine's real back-end, fed with streams encoded at
// test time: colour bars come back within a small tolerance, one picture
// per unit from the call that submitted it, a new session exactly where the
// size changes, and failures until a key frame when a stream starts on a
// delta frame.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "codec/av1.h"
#include "codec/media_fixture.h"
#include "codec/nal.h"
#include "codec/vt_decoder.h"
#include "core/log.h"

// libx265 keeps some of its encoder's allocations after closing it; this
// program encodes its media with it, so the leak checker is told here (the
// hook works however the program is started).
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace varnel::codec {

void PrintTo(Codec codec, std::ostream* os) { *os << debug_text(codec); }

namespace {

using core::Bytes;
using media::Chroma;
using media::EncodedUnit;
using media::StreamParams;

constexpr int kTolerance = 6;  // per channel, after a lossy encode and back

// Encodes the stream, or skips the test when this machine has no encoder
// for its codec.
#define ENCODE_OR_SKIP(units, params)                                                         \
  if (auto encoder = media::encoder_name((params).codec); !encoder) GTEST_SKIP() << encoder.error(); \
  auto units##_made = media::encode(params);                                                        \
  ASSERT_TRUE(units##_made) << media::describe(params) << ": " << units##_made.error();             \
  std::vector<EncodedUnit>& units = *units##_made

struct Pixel {
  int b, g, r, a;
};
Pixel pixel_at(const DecodedFrame& f, int x, int y) {
  const uint8_t* p = f.buffer.data() + size_t(y) * f.buffer.stride() + size_t(x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// What is wrong with a picture of frame n, or nothing.
std::string picture_faults(const DecodedFrame& f, int width, int height, int n) {
  std::string faults;
  if (int(f.width) != width || int(f.height) != height || f.buffer.width() != f.width ||
      f.buffer.height() != f.height || f.buffer.stride() < size_t(f.width) * 4)
    return fmt::format("picture is {}x{} (buffer {}x{}, stride {}), expected {}x{}", f.width, f.height,
                       f.buffer.width(), f.buffer.height(), f.buffer.stride(), width, height);
  for (int i = 0; i < 8; ++i) {
    auto [x, y] = media::bar_centre(i, width, height);
    Pixel p = pixel_at(f, x, y);
    const media::Rgb& want = media::kBars[i];
    if (std::abs(p.r - want.r) > kTolerance || std::abs(p.g - want.g) > kTolerance ||
        std::abs(p.b - want.b) > kTolerance || p.a != 255)
      faults += fmt::format(" bar {} is RGBA({}, {}, {}, {}), expected RGB({}, {}, {});", i, p.r, p.g, p.b, p.a,
                            want.r, want.g, want.b);
  }
  // The moving square of frame n: its centre is bright, the band beside it grey.
  const int band = height * 3 / 4;
  const int side = std::max(2, (height - band) / 2);
  const int square_x = (n * 8) % std::max(1, width - side);
  const int y = band + (height - band) / 2;
  Pixel inside = pixel_at(f, square_x + side / 2, y);
  if (inside.g < 200) faults += fmt::format(" square of frame {} not at x={} (green {});", n, square_x, inside.g);
  const int beside_x = square_x >= side ? square_x - side / 2 : square_x + side + side / 2;
  Pixel beside = pixel_at(f, beside_x, y);
  if (std::abs(beside.g - 96) > 2 * kTolerance)
    faults += fmt::format(" band beside the square of frame {} is green {};", n, beside.g);
  return faults;
}

// "picture", "nothing" or the error's display form.
std::string kind_of(const DecodeResult& r) {
  if (!r) return r.error().display();
  return *r ? "picture" : "nothing";
}

// Counts the decoder's new-session log lines.
class SessionLog {
 public:
  SessionLog() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%v");
    core::logger("codec")->sinks().push_back(sink_);
  }
  ~SessionLog() {
    auto& sinks = core::logger("codec")->sinks();
    std::erase(sinks, sink_);
  }
  std::string text() const { return out_.str(); }
  // Lines "session {decoder} créée …".
  int sessions() const {
    std::istringstream lines(out_.str());
    int count = 0;
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("session ") && line.find(" créée hardware=") != std::string::npos) ++count;
    return count;
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// libavcodec's software decoder of each codec, as the console names it.
std::string software_name(Codec codec) {
  switch (codec) {
    case Codec::H264: return "libavcodec h264";
    case Codec::H265: return "libavcodec hevc";
    case Codec::Av1: return "libavcodec libdav1d";
  }
  return "";
}

StreamParams stream_of(Codec codec, int bit_depth = 8, Chroma chroma = Chroma::k420) {
  StreamParams s;
  s.codec = codec;
  s.bit_depth = bit_depth;
  s.chroma = chroma;
  s.frames = 10;
  s.key_interval = 5;
  return s;
}

class RealDecoder : public ::testing::TestWithParam<StreamParams> {};

TEST_P(RealDecoder, EveryUnitGivesItsOwnPictureOfColourBarsInTheSameCall) {
  const StreamParams s = GetParam();
  ENCODE_OR_SKIP(units, s);
  SessionLog log;
  auto decoder = VtDecoder::with_options(s.codec, s.width, s.height);
  ASSERT_TRUE(decoder) << decoder.error().display();
  // Without a render node there is no hardware to use: libavcodec's software
  // decoder is named from the start, and its session says so.
  const bool software_only = !std::filesystem::exists("/dev/dri");
  const platform::DecoderIdentity software{software_name(s.codec), false};
  if (software_only) {
    EXPECT_EQ(decoder->identity(), software);
  }
  for (size_t n = 0; n < units.size(); ++n) {
    SCOPED_TRACE(fmt::format("unit {} ({})", n, units[n].key ? "key" : "delta"));
    DecodeResult r = decoder->decode(units[n].bytes);
    ASSERT_EQ(kind_of(r), "picture");
    EXPECT_EQ(picture_faults(**r, s.width, s.height, int(n)), "");
  }
  // The VAAPI accelerator, and only it, decodes in hardware.
  EXPECT_EQ(decoder->name().ends_with("_vaapi"), decoder->hardware()) << decoder->name();
  if (software_only) {
    EXPECT_EQ(decoder->identity(), software);
    EXPECT_EQ(log.text(), fmt::format("session {} créée hardware=false codec={}\n", software.name, s.codec));
  }
}

StreamParams full_range(StreamParams s) {
  s.full_range = true;
  return s;
}
StreamParams sliced(StreamParams s, int slices) {
  s.encoder_threads = slices;
  s.width = 640;
  s.height = 480;
  return s;
}

INSTANTIATE_TEST_SUITE_P(Streams, RealDecoder,
                         ::testing::Values(stream_of(Codec::H264), full_range(stream_of(Codec::H264)),
                                           sliced(stream_of(Codec::H264), 4), stream_of(Codec::H265),
                                           stream_of(Codec::H265, 10), stream_of(Codec::H265, 8, Chroma::k444),
                                           stream_of(Codec::H265, 10, Chroma::k444), full_range(stream_of(Codec::H265)),
                                           stream_of(Codec::Av1), stream_of(Codec::Av1, 10)),
                         [](const auto& info) {
                           std::string name = media::describe(info.param);
                           std::erase_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
                           return name;
                         });

class EachCodec : public ::testing::TestWithParam<Codec> {};

TEST_P(EachCodec, SizeChangeOpensANewSessionExactlyAtItsKeyFrame) {
  StreamParams first = stream_of(GetParam());
  first.frames = 4;
  StreamParams second = first;
  second.width = 256;
  second.height = 144;
  ENCODE_OR_SKIP(before, first);
  ENCODE_OR_SKIP(after, second);

  SessionLog log;
  auto decoder = VtDecoder::with_options(first.codec, first.width, first.height);
  ASSERT_TRUE(decoder) << decoder.error().display();
  for (size_t n = 0; n < before.size() + after.size(); ++n) {
    const bool switched = n >= before.size();
    const int frame = int(switched ? n - before.size() : n);
    const StreamParams& s = switched ? second : first;
    SCOPED_TRACE(fmt::format("unit {}", n));
    DecodeResult r = decoder->decode(switched ? after[frame].bytes : before[n].bytes);
    ASSERT_EQ(kind_of(r), "picture");
    EXPECT_EQ(picture_faults(**r, s.width, s.height, frame), "");
    EXPECT_EQ(log.sessions(), switched ? 2 : 1);
  }
}

TEST(RealDecoderFormats, NewPpsAloneKeepsTheSessionAndReachesTheDecoder) {
  // Two H.264 streams that differ only in their PPS (the chroma QP offset).
  StreamParams first = stream_of(Codec::H264);
  first.frames = 3;
  StreamParams second = first;
  second.x26x_params = "chroma-qp-offset=6";
  ENCODE_OR_SKIP(before, first);
  ENCODE_OR_SKIP(after, second);
  auto sets = [](const Bytes& unit, uint8_t type) {
    for (core::ByteView nal : nal::nal_units(unit))
      if ((nal[0] & 0x1F) == type) return Bytes(nal.begin(), nal.end());
    return Bytes();
  };
  ASSERT_EQ(sets(before[0].bytes, 7), sets(after[0].bytes, 7));
  ASSERT_NE(sets(before[0].bytes, 8), sets(after[0].bytes, 8));

  SessionLog log;
  auto decoder = VtDecoder::with_options(Codec::H264, first.width, first.height);
  ASSERT_TRUE(decoder);
  for (size_t n = 0; n < before.size() + after.size(); ++n) {
    SCOPED_TRACE(fmt::format("unit {}", n));
    const bool switched = n >= before.size();
    const int frame = int(switched ? n - before.size() : n);
    DecodeResult r = decoder->decode(switched ? after[frame].bytes : before[n].bytes);
    ASSERT_EQ(kind_of(r), "picture");
    EXPECT_EQ(picture_faults(**r, first.width, first.height, frame), "");
  }
  EXPECT_EQ(log.sessions(), 1);
}

// Keeps only what describes the stream: the parameter sets of an H.264 or
// H.265 unit, or the sequence header of an AV1 one.
Bytes parameters_only(Codec codec, const Bytes& unit) {
  Bytes out;
  if (codec == Codec::Av1) {
    for (const av1::Obu& o : av1::obus(unit))
      if (o.type == av1::kObuSequenceHeader)
        out.insert(out.end(), unit.begin() + o.start, unit.begin() + o.start + o.length);
    return out;
  }
  for (core::ByteView nal : nal::nal_units(unit)) {
    const uint8_t type = codec == Codec::H264 ? (nal[0] & 0x1F) : ((nal[0] >> 1) & 0x3F);
    const bool set = codec == Codec::H264 ? (type == 7 || type == 8) : (type >= 32 && type <= 34);
    if (!set) continue;
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

TEST_P(EachCodec, StreamStartingOnADeltaFrameFailsUntilAKeyFrame) {
  const StreamParams s = stream_of(GetParam());  // key frames at 0 and 5
  ENCODE_OR_SKIP(units, s);
  ASSERT_TRUE(units[5].key);

  struct Start {
    const char* name;
    bool parameters_known;  // the lost key frame's parameter sets did arrive
    const char* failure;
  };
  const Start starts[] = {
      // The decoder's name goes in.
      {"parameters known", true, "erreur du backend : décodage {} : AVERROR -"},
      {"nothing known", false, "erreur du backend : image reçue avant les paramètres du flux"},
  };
  for (const Start& start : starts) {
    SCOPED_TRACE(start.name);
    auto decoder = VtDecoder::with_options(s.codec, s.width, s.height);
    ASSERT_TRUE(decoder) << decoder.error().display();
    if (start.parameters_known) {
      EXPECT_EQ(kind_of(decoder->decode(parameters_only(s.codec, units[0].bytes))), "nothing");
    }
    for (size_t n = 1; n < units.size(); ++n) {
      SCOPED_TRACE(fmt::format("unit {}", n));
      DecodeResult r = decoder->decode(units[n].bytes);
      if (n < 5) {
        EXPECT_TRUE(kind_of(r).starts_with(fmt::format(fmt::runtime(start.failure), decoder->name()))) << kind_of(r);
      } else {
        ASSERT_EQ(kind_of(r), "picture");
        EXPECT_EQ(picture_faults(**r, s.width, s.height, int(n)), "");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, EachCodec, ::testing::Values(Codec::H264, Codec::H265, Codec::Av1),
                         [](const auto& info) { return std::string(debug_text(info.param)); });

TEST(RealDecoderSalvage, UnitMissingOneOfItsSlicesStillGivesAPicture) {
  StreamParams s = sliced(stream_of(Codec::H264), 4);
  s.frames = 4;
  ENCODE_OR_SKIP(units, s);
  auto decoder = VtDecoder::with_options(s.codec, s.width, s.height);
  ASSERT_TRUE(decoder);
  ASSERT_EQ(kind_of(decoder->decode(units[0].bytes)), "picture");
  ASSERT_EQ(kind_of(decoder->decode(units[1].bytes)), "picture");
  // The last slice of unit 2 was lost on the way; the rest is still offered.
  Bytes partial = units[2].bytes;
  auto codes = nal::start_codes(partial);
  ASSERT_GE(codes.size(), 2u);
  partial.resize(codes.back().start);
  ASSERT_TRUE(nal::has_slice(Codec::H264, partial));
  DecodeResult r = decoder->decode(partial);
  ASSERT_EQ(kind_of(r), "picture");
  EXPECT_EQ((*r)->width, 640u);
  EXPECT_EQ(kind_of(decoder->decode(units[3].bytes)), "picture");
}

TEST(RealDecoderAv1c, RecordFromAnEncodersSequenceHeaderDescribesItsStream) {
  struct Case {
    int bit_depth;
    uint8_t byte2;  // tier, depth, mono, subsampling, position
  };
  for (Case c : {Case{8, 0x0C}, Case{10, 0x4C}}) {
    SCOPED_TRACE(c.bit_depth);
    StreamParams s = stream_of(Codec::Av1, c.bit_depth);
    s.frames = 1;
    ENCODE_OR_SKIP(units, s);
    std::optional<Bytes> record;
    for (const av1::Obu& o : av1::obus(units[0].bytes))
      if (o.type == av1::kObuSequenceHeader) record = av1::av1c(units[0].bytes, o);
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)[0], 0x81);
    EXPECT_EQ((*record)[1] >> 5, 0);  // profile 0
    EXPECT_EQ((*record)[2] & 0xFC, c.byte2);
  }
}

TEST(RealDecoderRobustness, MutatedUnitsGiveErrorsOrPicturesButNeverCrash) {
  std::mt19937 rng(0x5EED);
  for (Codec codec : {Codec::H264, Codec::H265, Codec::Av1}) {
    SCOPED_TRACE(debug_text(codec));
    StreamParams s = stream_of(codec);
    s.width = 160;
    s.height = 96;
    ENCODE_OR_SKIP(units, s);
    auto decoder = VtDecoder::with_options(codec, s.width, s.height);
    ASSERT_TRUE(decoder);
    for (int round = 0; round < 3; ++round) {
      for (const EncodedUnit& unit : units) {
        Bytes bytes = unit.bytes;
        const int flips = std::uniform_int_distribution<int>(0, 6)(rng);
        for (int i = 0; i < flips && !bytes.empty(); ++i)
          bytes[std::uniform_int_distribution<size_t>(0, bytes.size() - 1)(rng)] ^=
              uint8_t(1 << std::uniform_int_distribution<int>(0, 7)(rng));
        if (!bytes.empty() && rng() % 4 == 0) bytes.resize(std::uniform_int_distribution<size_t>(0, bytes.size())(rng));
        DecodeResult r = decoder->decode(bytes);
        if (r && *r) {
          EXPECT_GT((*r)->width, 0u);
        }
      }
    }
    // Intact units after the damage: the decoder is still usable.
    for (const EncodedUnit& unit : units) (void)decoder->decode(unit.bytes);
    DecodeResult last = decoder->decode(units[5].bytes);
    EXPECT_EQ(kind_of(last), "picture");
  }
}

}  // namespace
}  // namespace varnel::codec
