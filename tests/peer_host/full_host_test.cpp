// The full test host driven by a sealed client session, with the client's
// own reassembler and decoders on the receiving end: the stream it
// configures, the pictures and sound it sends, and how it answers requests
// and misbehaves on demand.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/decoder.h"
#include "audio/packet.h"
#include "codec/vt_decoder.h"
#include "input/cursor.h"
#include "peer/full_host.h"
#include "peer/host_console.h"
#include "peer/impairment.h"
#include "peer/session_client.h"
#include "peer/udp_socket.h"
#include "transport/ice.h"
#include "proto/control.h"
#include "proto/video_header.h"
#include "support/eventually.h"
#include "transport/nack.h"
#include "transport/reliable.h"
#include "transport/video/reassembler.h"

// libx265 keeps some of its encoder's allocations after closing it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace varnel::peer {
namespace {

namespace pc = proto::control;
using namespace std::chrono_literals;
using Received = SessionClient::Received;
using transport::video::AssembledFrame;

// Allowed difference per colour channel, out of 255: lossy coding and the conversion to and from
// the video colour space shift the values a little.
constexpr int kColourTolerance = 16;
// How long a read waits for what must come: it only matters when a test
// fails, and a busy machine may take seconds.
constexpr auto kPatience = 20s;

// Holds a host and the client session connected to it. Whatever arrives is read once and then
// gone, so the order in which a test waits for things matters; frames already on their way are
// still delivered to later reads.
class FullHostTest : public ::testing::Test {
 protected:
  // The host must be running first, because the client connects to the host object itself. No
  // stream has been asked for yet: that takes hello().
  void start(FullHostConfig config = {}) {
    auto host = FullHost::start(std::move(config));
    ASSERT_TRUE(host) << host.error().one_line();
    host_ = std::move(*host);
    auto client = SessionClient::connect(host_->host());
    ASSERT_TRUE(client) << client.error().one_line();
    client_.emplace(std::move(*client));
  }

  // The callback fills in one message, which is then encoded and sent through the client's
  // session.
  void send_control(const std::function<void(pc::ControlMessage&)>& set) {
    ASSERT_TRUE(client_->send(control_payload(set)));
  }

  // Asks for the main stream. The rate is fixed at 30, which the configuration test expects back;
  // a width and height of 0 mean that no size is asked for.
  void hello(uint32_t width = 320, uint32_t height = 180, pc::Codec codec = pc::H264) {
    send_control([&](pc::ControlMessage& m) {
      auto* h = m.mutable_client_hello();
      h->set_requested_width(width);
      h->set_requested_height(height);
      h->set_requested_fps(30);
      h->set_requested_codec(codec);
    });
  }

  // Reads payloads until `done` says so; false on timeout.
  bool read_until(const std::function<bool(const Received&)>& done, std::chrono::milliseconds timeout = kPatience) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      // Waits in slices of 20 ms so that the deadline is looked at even when nothing arrives. A
      // failed receive and an empty one are treated alike: the loop tries again until the time is
      // up.
      auto got = client_->receive(20ms);
      if (!got || !*got) continue;
      if (done(**got)) return true;
    }
    return false;
  }

  // Returns the next control message of one kind, or nothing on timeout. Everything read before it
  // is dropped, including video and other control messages, so a test that needs several kinds in
  // no fixed order must gather them in one read_until().
  std::optional<pc::ControlMessage> wait_control(pc::ControlMessage::MsgCase kind,
                                                 std::chrono::milliseconds timeout = kPatience) {
    std::optional<pc::ControlMessage> found;
    read_until(
        [&](const Received& r) {
          // The first byte names the channel, so payloads of other channels are passed over before
          // any decoding.
          if (r.payload.empty() || r.payload[0] != pc::kChannel) return false;
          auto m = pc::decode(r.payload);
          if (m && m->msg_case() == kind) found = *m;
          return found.has_value();
        },
        timeout);
    return found;
  }

  // Whole frames of `stream_id` through a fresh reassembler, until `count`
  // of them completed; `keep` may drop fragments before they are pushed.
  std::vector<AssembledFrame> frames(size_t count, uint8_t stream_id = 0,
                                     const std::function<bool(const proto::wire::VideoFragmentHeader&)>& keep = {},
                                     std::chrono::milliseconds timeout = kPatience) {
    // Collects into `out`, which is shorter than `count` on timeout, so callers check the size.
    // The reassembler is a member and keeps what it knows from one call to the next.
    std::vector<AssembledFrame> out;
    read_until(
        [&](const Received& r) {
          auto header = proto::wire::VideoFragmentHeader::decode(r.payload);
          if (!header || header->stream_id != stream_id) return false;
          if (keep && !keep(*header)) return false;
          // A push gives back a frame only when its fragment completed one.
          if (auto done = reassembler_.push(r.payload, r.arrival_us)) out.push_back(std::move(done->frame));
          return out.size() >= count;
        },
        timeout);
    return out;
  }

  // Declared before the client, so the client session is destroyed first and the host after it.
  std::unique_ptr<FullHost> host_;
  std::optional<SessionClient> client_;
  transport::video::Reassembler reassembler_;
};

// The colour at the middle of the picture's top part, or why there is none.
struct Colour {
  int r, g, b;
};
// Returns nothing when decoding fails, when the decoder has no picture to give yet, or when the
// picture has another size than expected.
std::optional<Colour> decode_colour(codec::VtDecoder& decoder, const AssembledFrame& frame, int width, int height) {
  auto picture = decoder.decode(frame.data);
  if (!picture || !*picture) return std::nullopt;
  const auto& f = **picture;
  if (int(f.width) != width || int(f.height) != height) return std::nullopt;
  // Four bytes per pixel, and rows are `stride` bytes apart, which may be more than four times the
  // width. At 320x180 this is row 60, byte 640 of the row, that is pixel 160.
  const uint8_t* p = f.buffer.data() + size_t(height / 3) * f.buffer.stride() + size_t(width / 2) * 4;
  // The bytes lie in memory as blue, green, red, hence the reversed order.
  return Colour{p[2], p[1], p[0]};
}

::testing::AssertionResult is_generation_colour(const std::optional<Colour>& got, uint8_t generation) {
  // The expected colour follows from the generation number alone, so a picture of the wrong
  // generation shows as a wrong colour.
  const GenerationColour want = generation_colour(generation);
  if (!got) return ::testing::AssertionFailure() << "no picture";
  if (std::abs(got->r - want.r) > kColourTolerance || std::abs(got->g - want.g) > kColourTolerance ||
      std::abs(got->b - want.b) > kColourTolerance)
    return ::testing::AssertionFailure() << fmt::format("colour ({}, {}, {}), generation {} is ({}, {}, {})", got->r,
                                                        got->g, got->b, generation, want.r, want.g, want.b);
  return ::testing::AssertionSuccess();
}

// --- Stream configuration -------------------------------------------------

struct ConfigCase {
  // One request for a stream and the configuration it should lead to. Odd sizes come back rounded
  // down to even ones, 321x181 as 320x180, and 0x0 comes back as the host's default size.
  const char* name;
  uint32_t ask_width, ask_height;
  uint32_t intra_refresh;
  bool ref_invalidation;
  uint32_t want_width, want_height;
};

class StreamConfigTest : public FullHostTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(StreamConfigTest, ClientHelloGetsStreamConfigAtTheAskedSize) {
  const ConfigCase& c = GetParam();
  FullHostConfig config;
  config.intra_refresh_frames = c.intra_refresh;
  config.ref_invalidation = c.ref_invalidation;
  config.audio = false;
  start(config);
  hello(c.ask_width, c.ask_height);
  auto m = wait_control(pc::ControlMessage::kStreamConfig);
  ASSERT_TRUE(m);
  const pc::StreamConfig& sc = m->stream_config();
  EXPECT_EQ(sc.width(), c.want_width);
  EXPECT_EQ(sc.height(), c.want_height);
  EXPECT_EQ(sc.stream_id(), 0u);
  // Generations count from 1, so the first configuration of a stream carries 1.
  EXPECT_EQ(sc.stream_gen(), 1u);
  EXPECT_EQ(sc.codec(), pc::H264);
  EXPECT_EQ(sc.fps(), 30u);
  EXPECT_EQ(sc.intra_refresh_frames(), c.intra_refresh);
  EXPECT_EQ(sc.ref_invalidation(), c.ref_invalidation);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamConfigTest,
    ::testing::Values(ConfigCase{"small_defaults", 320, 180, 0, false, 320, 180},
                      ConfigCase{"larger", 640, 360, 0, false, 640, 360},
                      ConfigCase{"odd_size_rounded_down", 321, 181, 0, false, 320, 180},
                      ConfigCase{"nothing_asked", 0, 0, 0, false, 320, 180},
                      ConfigCase{"intra_refresh_and_invalidation", 320, 180, 30, true, 320, 180}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FullHostTest, StreamsOverIpv6Too) {
  FullHostConfig config;
  // Port 0 lets the system choose a free port; the client learns it from the host it is given.
  config.host.bind = core::SocketAddr::v6_loopback(0);
  config.audio = false;
  start(config);
  hello();
  auto m = wait_control(pc::ControlMessage::kStreamConfig);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->stream_config().width(), 320u);
  // The answer to the hello shows that control messages pass; two whole frames show that the video
  // does too.
  EXPECT_EQ(frames(2).size(), 2u);
}

TEST_F(FullHostTest, RepeatedClientHelloRepeatsTheSameGeneration) {
  start({.audio = false});
  hello();
  auto first = wait_control(pc::ControlMessage::kStreamConfig);
  // Stands for a client that missed the first answer: the host must repeat the configuration
  // without starting a new generation, which would make the client start its decoding over.
  hello();
  auto second = wait_control(pc::ControlMessage::kStreamConfig);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->stream_config().stream_gen(), first->stream_config().stream_gen());
}

// --- Video ----------------------------------------------------------------

TEST_F(FullHostTest, FramesDecodeToTheirGenerationsColour) {
  start({.audio = false});
  hello();
  auto got = frames(5);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_TRUE(got.front().keyframe);
  // A single decoder takes the frames in order, because each delta frame builds on those before
  // it.
  auto decoder = codec::VtDecoder::with_options(codec::Codec::H264, 320, 180);
  ASSERT_TRUE(decoder);
  for (const auto& f : got) {
    EXPECT_EQ(f.generation, 1);
    EXPECT_TRUE(is_generation_colour(decode_colour(*decoder, f, 320, 180), 1)) << "frame " << f.frame_id;
  }

  host_->change_generation();
  auto config = wait_control(pc::ControlMessage::kStreamConfig);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->stream_config().stream_gen(), 2u);
  // Drops what is left of generation 1 in the reassembler; the filter on the next line keeps out
  // its late fragments.
  reassembler_.reset();
  auto next = frames(3, 0, [](const auto& h) { return h.generation == 2; });
  ASSERT_EQ(next.size(), 3u);
  EXPECT_TRUE(next.front().keyframe);
  // Frame ids run on across a change of generation, they do not start again.
  EXPECT_GT(next.front().frame_id, got.back().frame_id);
  for (const auto& f : next) EXPECT_TRUE(is_generation_colour(decode_colour(*decoder, f, 320, 180), 2));
}

TEST_F(FullHostTest, ParityRebuildsFramesUnderSeededLoss) {
  // Half as much parity as data against a loss of one datagram in ten. The seed makes the losses
  // the same sequence on each run.
  start({.fec_ratio = 0.5f, .audio = false, .impairment = {.drop = 0.1, .seed = 7}});
  hello();
  // The StreamConfig may be lost too: ask until the frames come.
  for (int i = 0; i < 3 && host_->stats().frames_sent == 0; ++i) {
    std::this_thread::sleep_for(100ms);
    hello();
  }
  auto got = frames(30);
  ASSERT_EQ(got.size(), 30u);
  uint32_t rebuilt = 0;
  for (const auto& f : got) rebuilt += f.rebuilt;
  EXPECT_GT(rebuilt, 0u) << "no frame needed its parity: the loss did not happen";
  // Counts the ids from first to last inclusive, so it includes the frames that could not be
  // rebuilt. At least 80 % must have come through: 30 frames out of 37 pass (3000 against 2960),
  // out of 38 they do not (3040).
  const uint32_t span = got.back().frame_id - got.front().frame_id + 1;
  EXPECT_GE(got.size() * 100, span * 80) << "frames " << got.front().frame_id << " to " << got.back().frame_id;
}

TEST_F(FullHostTest, KeyframeRequestYieldsAKeyFrame) {
  start({.audio = false});
  hello();
  auto before = frames(4);
  ASSERT_EQ(before.size(), 4u);
  // The fourth frame is a delta frame, so a key frame seen later can be put down to the request.
  EXPECT_FALSE(before.back().keyframe);
  send_control([](pc::ControlMessage& m) { m.mutable_keyframe_request()->set_stream_id(0); });
  // The next frame the host makes once it has read the request is a key
  // frame (the stream itself has none but its first).
  bool key = false;
  for (const auto deadline = std::chrono::steady_clock::now() + kPatience;
       !key && std::chrono::steady_clock::now() < deadline;) {
    // Reads one frame at a time, because delta frames sent before the request was read still
    // arrive first.
    auto one = frames(1, 0);
    ASSERT_EQ(one.size(), 1u);
    key = one.front().keyframe;
  }
  EXPECT_TRUE(key);
  EXPECT_EQ(host_->stats().keyframe_requests, 1u);
}

TEST_F(FullHostTest, StartsOnADeltaFrameWhenTold) {
  start({.start_on_delta = true, .audio = false});
  hello();
  // Looks at the bare fragment header instead of a reassembled frame, since what counts is the
  // very first video fragment to arrive.
  std::optional<proto::wire::VideoFragmentHeader> first;
  read_until([&](const Received& r) {
    auto h = proto::wire::VideoFragmentHeader::decode(r.payload);
    if (h) first = *h;
    return first.has_value();
  });
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->keyframe());
}

TEST_F(FullHostTest, NackedFragmentsAreResent) {
  // Without parity the missing fragment cannot be rebuilt, so the resend is the one way to get it
  // back.
  start({.fec_ratio = 0.0f, .audio = false});
  hello();
  // Frame 3's first shard is "lost" on the way; frame 4 arrives whole.
  auto got = frames(3, 0, [](const auto& h) { return !(h.frame_id == 3 && h.shard_index == 0); });
  // Frames 1, 2 and 4 complete while frame 3 waits for its first shard, hence three frames of
  // which the last has id 4.
  ASSERT_EQ(got.size(), 3u);
  ASSERT_EQ(got.back().frame_id, 4u);
  // Bit 0 of the bitmap stands for shard 0 of the block, so the value 1 asks for exactly the
  // fragment that was dropped.
  const transport::nack::NackEntry entry{.bitmap = 1, .frame_id = 3, .block = 0};
  core::Bytes nack;
  transport::nack::encode(0, std::span(&entry, 1), nack);
  ASSERT_TRUE(client_->send(nack));
  bool resent = read_until([](const Received& r) {
    auto h = proto::wire::VideoFragmentHeader::decode(r.payload);
    // The original was already read and thrown away by the filter in frames(), so a match here is
    // the resent copy.
    return h && h->frame_id == 3 && h->shard_index == 0 && !h->parity();
  });
  EXPECT_TRUE(resent);
  // Only the shard that was asked for is sent again, not the whole frame.
  EXPECT_EQ(host_->stats().fragments_resent, 1u);
  EXPECT_EQ(host_->stats().nacks, 1u);
}

TEST_F(FullHostTest, ExtraStreamsRunOnTheirOwnIdsUntilNoLongerWanted) {
  start({.audio = false});
  hello();
  ASSERT_TRUE(wait_control(pc::ControlMessage::kStreamConfig));
  send_control([](pc::ControlMessage& m) { m.mutable_extra_streams()->add_displays(display_id(1)); });
  std::optional<pc::StreamConfig> extra;
  read_until([&](const Received& r) {
    auto m = pc::decode(r.payload);
    // Stream 0 is the main one and may have its configuration repeated, so it is passed over.
    if (m && m->has_stream_config() && m->stream_config().stream_id() != 0) extra = m->stream_config();
    return extra.has_value();
  });
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->stream_gen(), 1u);
  EXPECT_EQ(extra->display(), display_id(1));
  // The control message holds the id in a wider field than the fragment header, where it is a
  // single byte.
  const uint8_t id = uint8_t(extra->stream_id());
  auto got = frames(2, id);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.front().stream_id, id);

  // Touching the field is enough to make it present with an empty list, which tells the host that
  // no extra display is wanted any more.
  send_control([](pc::ControlMessage& m) { m.mutable_extra_streams(); });
  ASSERT_TRUE(test_support::eventually([&] { return host_->stats().streams == std::vector<uint8_t>{0}; }))
      << host_->stats().streams.size();
  // What the host sent before it let the stream go arrives before its
  // answer to a ping sent now.
  send_control([](pc::ControlMessage& m) { m.mutable_ping()->set_t0(77); });
  ASSERT_TRUE(wait_control(pc::ControlMessage::kPong));
  // Here the timeout is the good outcome. At 30 frames a second, 300 ms would have brought about
  // nine more frames.
  bool more = read_until(
      [&](const Received& r) {
        auto h = proto::wire::VideoFragmentHeader::decode(r.payload);
        return h && h->stream_id == id;
      },
      300ms);
  EXPECT_FALSE(more);
}

struct LoopCase {
  const char* name;
  // The same codec under two enumerations: `codec` selects the local encoder and decoder, `wire`
  // is the value in the hello and in the configuration.
  codec::Codec codec;
  pc::Codec wire;
};

class LoopedStreamTest : public FullHostTest, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(LoopedStreamTest, ReplaysItsLoopWithFreshFrameIds) {
  const LoopCase& c = GetParam();
  if (!encoder_available(c.codec)) GTEST_SKIP() << "no encoder for " << c.name;
  start({.loop_frames = 5, .audio = false});
  hello(320, 180, c.wire);
  auto config = wait_control(pc::ControlMessage::kStreamConfig);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->stream_config().codec(), c.wire);
  // Twelve frames cover the loop of five twice and begin it a third time, so both seams are
  // checked.
  auto got = frames(12, 0, {}, 20s);
  ASSERT_EQ(got.size(), 12u);
  for (size_t i = 0; i < got.size(); ++i) {
    if (i > 0) {
      // The pictures repeat but their ids must not: a receiver would take a repeated id for a
      // frame it already has.
      EXPECT_EQ(got[i].frame_id, got[i - 1].frame_id + 1);
    }
    // Each pass starts on the loop's key frame, here at indices 0, 5 and 10.
    EXPECT_EQ(got[i].keyframe, i % 5 == 0) << "frame " << i;
    EXPECT_EQ(got[i].generation, 1) << "frame " << i;
  }
  auto decoder = codec::VtDecoder::with_options(c.codec, 320, 180);
  // Skips only after the checks above, which need no decoder and so hold on machines without one.
  if (!decoder) GTEST_SKIP() << "no decoder for " << c.name << " on this machine";
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_TRUE(is_generation_colour(decode_colour(*decoder, got[i], 320, 180), 1)) << "frame " << i;
}

INSTANTIATE_TEST_SUITE_P(Codecs, LoopedStreamTest,
                         ::testing::Values(LoopCase{"H265", codec::Codec::H265, pc::H265},
                                           LoopCase{"Av1", codec::Codec::Av1, pc::Av1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FullHostTest, FollowsAProbeRequest) {
  start({.audio = false});
  // No hello comes first: the host follows a probe without a stream running. One step of 2000
  // kbit/s over 100 ms amounts to about 25 kB.
  send_control([](pc::ControlMessage& m) {
    auto* r = m.mutable_probe_request();
    r->set_probe_id(1);
    r->add_steps_kbps(2000);
    r->set_step_ms(100);
  });
  ASSERT_TRUE(test_support::eventually([&] { return !host_->probe().steps_sent().empty(); }));
  auto steps = host_->probe().steps_sent();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].kbps, 2000u);
  // How much goes out depends on the machine's timing, so the test only asks that something did.
  EXPECT_GT(steps[0].sent, 0u);
}

// --- Sound, cursor, facts ---------------------------------------------------

TEST_F(FullHostTest, AudioIsTheToneInPacketsStampedTenMillisecondsApart) {
  start({.tone = {.tone_hz = 440.0, .amplitude = 0.25}});
  hello();
  auto decoder = audio::codec::Decoder::create();
  ASSERT_TRUE(decoder);
  std::vector<float> left;
  // Room for one packet: 10 ms at 48 kHz is 480 samples for each of two interleaved channels, 960
  // floats.
  std::vector<float> pcm(960);
  uint32_t packets = 0;
  std::optional<uint32_t> last_sequence;
  std::optional<uint64_t> last_timestamp;
  read_until([&](const Received& r) {
    auto packet = audio::packet::AudioPacket::decode(r.payload);
    if (!packet) return false;
    if (last_sequence) {
      // The sequence must have no gap, because the timestamp check below compares neighbouring
      // packets.
      EXPECT_EQ(packet->sequence, *last_sequence + 1);
      // Each packet carries its place on the tone's own clock, however late
      // the host got to send it.
      EXPECT_EQ(packet->timestamp - *last_timestamp, 10'000u);
    }
    last_sequence = packet->sequence;
    last_timestamp = packet->timestamp;
    // A packet that does not decode is not counted, so the read would go on without reaching its
    // 35 in step.
    if (!decoder->decode(packet->payload, pcm)) return false;
    // The codec's start-up is not the tone yet.
    if (++packets > 5)
      for (size_t i = 0; i < pcm.size(); i += 2) left.push_back(pcm[i]);
    // Packets 6 to 35 are kept: 30 times 480 samples, or 0.3 s of the left channel.
    return packets >= 35;
  });
  ASSERT_EQ(packets, 35u);
  size_t crossings = 0;
  double energy = 0;
  for (size_t i = 1; i < left.size(); ++i) {
    // Counts the changes of sign between neighbouring samples. A tone of 440 Hz crosses zero twice
    // per period, so about 264 times in 0.3 s.
    if ((left[i - 1] < 0) != (left[i] < 0)) ++crossings;
    energy += double(left[i]) * left[i];
  }
  const double seconds = double(left.size()) / 48'000;
  // Two crossings make one period: 264 / 2 / 0.3 gives 440.
  const double hz = double(crossings) / 2 / seconds;
  const double rms = std::sqrt(energy / double(left.size()));
  EXPECT_NEAR(hz, 440.0, 15.0);
  // The root mean square of a sine is its amplitude divided by the square root of two, here about
  // 0.177.
  EXPECT_NEAR(rms, 0.25 / std::sqrt(2.0), 0.04);
}

TEST_F(FullHostTest, HelloBringsDisplaysFactsFocusAndCursor) {
  FullHostConfig config;
  config.audio = false;
  config.facts.text_editing = true;
  start(config);
  hello();
  std::optional<pc::DisplayList> displays;
  std::optional<pc::HostInfo> info;
  std::optional<bool> editing;
  std::optional<input::cursor::CursorShape> shape;
  std::optional<input::cursor::CursorMessage::State> state;
  input::cursor::CursorReceiver cursor;
  // One pass gathers all five, in whatever order they come. Waiting for them one after another
  // would throw away those that arrived early.
  read_until([&](const Received& r) {
    if (auto m = pc::decode(r.payload)) {
      if (m->has_display_list()) displays = m->display_list();
      if (m->has_host_info()) info = m->host_info();
      if (m->has_text_focus()) editing = m->text_focus().editing();
    }
    // The receiver is fed each payload and gives back a message once it has one; shapes and states
    // come as two kinds of the same message.
    if (auto c = cursor.push(r.payload)) {
      if (auto* s = std::get_if<input::cursor::CursorShape>(&c->kind)) shape = *s;
      if (auto* s = std::get_if<input::cursor::CursorMessage::State>(&c->kind)) state = *s;
    }
    return displays && info && editing && shape && state;
  });
  ASSERT_TRUE(displays);
  EXPECT_TRUE(*displays == HostFacts::defaults().displays);
  ASSERT_TRUE(info);
  EXPECT_TRUE(*info == HostFacts::defaults().info);
  // Compared as an optional, because the loop above stops on the message's presence and not on its
  // value.
  EXPECT_EQ(editing, std::optional<bool>(true));
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->rgba, CursorImage::arrow().rgba);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->visible);
  // The state refers to its shape by id, so the client can draw the pointer only when the two
  // agree.
  EXPECT_EQ(state->shape_id, shape->id);

  // A change is announced without the client asking again.
  host_->set_text_focus(false);
  auto focus = wait_control(pc::ControlMessage::kTextFocus);
  ASSERT_TRUE(focus);
  EXPECT_FALSE(focus->text_focus().editing());
}

TEST_F(FullHostTest, AnswersPingsAndModelQueries) {
  start({.audio = false});
  send_control([](pc::ControlMessage& m) { m.mutable_ping()->set_t0(12345); });
  auto pong = wait_control(pc::ControlMessage::kPong);
  ASSERT_TRUE(pong);
  // The client's own stamp comes back unchanged; the other two are the host's and must be in
  // order.
  EXPECT_EQ(pong->pong().t0(), 12345u);
  EXPECT_LE(pong->pong().t1(), pong->pong().t2());

  send_control([](pc::ControlMessage& m) { m.mutable_bot_model_select()->set_query(true); });
  auto models = wait_control(pc::ControlMessage::kBotModels);
  ASSERT_TRUE(models);
  // No model was configured on this host, so the query is answered with an empty list rather than
  // left unanswered.
  EXPECT_EQ(models->bot_models().names_size(), 0);
  EXPECT_EQ(host_->stats().model_queries, 1u);
}

// --- The standalone program's console --------------------------------------

// What a client sees of its input: 20 mouse moves, each message sent twice
// as after a lost acknowledgement. The console acknowledges them all as a
// host does, so the client has nothing left to resend, and shows each event
// once; with nothing more coming it shows nothing more.
TEST_F(FullHostTest, TheConsoleAcknowledgesInputAndShowsEachEventOnceHoweverOftenItCame) {
  start({.audio = false});
  HostConsole console(*host_);
  transport::reliable::ReliableSender sender;
  // send() wants the receiving side's state along with the message; nothing has come in on this
  // side, so an empty one is passed.
  const transport::reliable::ReliableReceiver nothing_received;
  std::vector<std::string> expected;
  for (uint16_t i = 0; i < 20; ++i) {
    core::Bytes body;
    input::InputEvent(input::InputEvent::MouseMove{.stream_id = 0, .x = uint16_t(i * 100), .y = 7}).encode(body);
    // The same encoded payload goes out twice below, so the host sees one message repeated and not
    // two messages.
    const core::Bytes payload = sender.send(body, i, nothing_received);
    ASSERT_TRUE(client_->send(payload));
    ASSERT_TRUE(client_->send(payload));
    expected.push_back(fmt::format("reçu : souris en ({}, 7) sur le flux 0", i * 100));
  }
  EXPECT_TRUE(read_until([&](const Received& r) {
    if (r.payload.empty() || r.payload[0] != transport::reliable::kChannel) return false;
    auto ack = transport::reliable::Header::decode(r.payload);
    if (ack) sender.on_ack(ack->ack, ack->sack);
    // Done when nothing is left waiting for an acknowledgement. One acknowledgement may cover
    // several messages, so counting them would not do.
    return sender.pending().empty();
  })) << sender.pending().size() << " messages left unacknowledged";

  std::vector<std::string> lines;
  ASSERT_TRUE(test_support::eventually([&] {
    // Taking the lines empties the console's list, so they are gathered across the polls.
    for (std::string& line : console.take_lines()) lines.push_back(std::move(line));
    // One line for the session and one for each of the 20 moves, 21 in all, though 40 payloads
    // were sent.
    return lines.size() >= 1 + expected.size();
  })) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_THAT(lines.front(), ::testing::StartsWith("session établie (connexion 5eed00c0ffee0002) avec 127.0.0.1:"));
  EXPECT_THAT(std::vector(lines.begin() + 1, lines.end()), ::testing::ElementsAreArray(expected));

  // A ping's answer has come back: whatever the client sent is in.
  send_control([](pc::ControlMessage& m) { m.mutable_ping()->set_t0(1); });
  ASSERT_TRUE(wait_control(pc::ControlMessage::kPong));
  EXPECT_THAT(console.take_lines(), ::testing::IsEmpty());
  // The second copy of each of the 20 messages was recognised and counted.
  EXPECT_EQ(console.reliable().stats().duplicates, 20u);
}

// --- Ending and misbehaving ------------------------------------------------

TEST_F(FullHostTest, CloseArrivesWithItsReason) {
  start({.audio = false});
  host_->send_close(9, "poste du bureau");
  auto close = wait_control(pc::ControlMessage::kClose);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->close().reason(), 9u);
  EXPECT_EQ(close->close().message(), "poste du bureau");
}

TEST_F(FullHostTest, SilentHostSendsNothingUntilItSpeaksAgain) {
  start();
  hello();
  ASSERT_EQ(frames(2).size(), 2u);
  host_->set_silent(true);
  // Taken after the host was silenced: a datagram sent between an earlier snapshot and the switch
  // would be counted as a breach of the silence.
  const FullHost::Stats before = host_->stats();
  send_control([](pc::ControlMessage& m) { m.mutable_ping()->set_t0(1); });
  // The host still handles the ping and counts its answer, which proves that it had something to
  // send before the outgoing count is compared.
  ASSERT_TRUE(test_support::eventually([&] { return host_->stats().pongs > before.pongs; }))
      << "the ping was answered, into the silence";
  EXPECT_EQ(host_->stats().datagrams_out, before.datagrams_out) << "something left the silent host";

  host_->set_silent(false);
  // Sound and pictures are on in this test, so the stream itself makes the count rise without
  // another request.
  EXPECT_TRUE(test_support::eventually([&] { return host_->stats().datagrams_out > before.datagrams_out; }));
  EXPECT_TRUE(read_until([](const Received&) { return true; }));
}

// --- At rest ------------------------------------------------------------------

// Every wake-up of the host's threads so far: its own (datagrams, checks),
// the picture's and the sound's, and the model relay's.
uint64_t wake_ups(FullHost& host) {
  // Adds up the counters of the separate threads, so that a single one waking on its own is enough
  // to show. Without a model responder there may be no relay, which then counts as zero.
  const FullHost::Stats stats = host.stats();
  return host.host().wake_ups() + stats.sender_wake_ups + stats.audio_wake_ups +
         (host.model_relay() != nullptr ? host.model_relay()->wake_ups() : 0);
}

// Once a thread is on its way to sleep it wakes at most once more: a turn
// already due when the client left.
constexpr uint64_t kLastTurns = 4;

// The host's threads once nothing more comes: how often they woke over two
// seconds, after they settled (no wake-up over a tenth of a second, or
// several seconds gone).
uint64_t wake_ups_at_rest(FullHost& host) {
  (void)test_support::eventually(
      [&] {
        // Sleeps within the condition, hence the polling interval of zero; whether or not it
        // settles in time, the count that follows decides.
        const uint64_t before = wake_ups(host);
        std::this_thread::sleep_for(100ms);
        return wake_ups(host) == before;
      },
      5s, 0ms);
  const uint64_t before = wake_ups(host);
  std::this_thread::sleep_for(2s);
  return wake_ups(host) - before;
}

// A host costs its machine nothing before its client comes and after it
// left: every thread sleeps until something comes. (A wake every few
// milliseconds took 3 % of a core before any client, and the stream went on
// encoding for nobody after the client's Close, 30 to 70 %.)
class FullHostAtRest : public FullHostTest {
 protected:
  static FullHostConfig with_model() {
    FullHostConfig config;
    // Gives the host a model responder so that the relay's thread is among those that must sleep.
    // Its answer plays no part in these tests.
    config.model_responder = [](const std::string&) { return std::pair<uint32_t, std::string>(200, "{}"); };
    return config;
  }
};

TEST_F(FullHostAtRest, SleepsBeforeAnyClient) {
  // Started without the fixture's start(), which would also connect a client.
  auto host = FullHost::start(with_model());
  ASSERT_TRUE(host) << host.error().one_line();
  EXPECT_EQ(wake_ups_at_rest(**host), 0u);
}

TEST_F(FullHostAtRest, StopsStreamingAndSleepsOnceItsClientClosed) {
  start(with_model());
  hello();
  ASSERT_EQ(frames(2).size(), 2u);
  send_control([](pc::ControlMessage& m) { m.mutable_close()->set_reason(1); });
  // Waits until the host has read the Close, so that the counts taken next belong to the time
  // after it.
  ASSERT_TRUE(test_support::eventually([&] { return host_->stats().closes_received == 1; }));

  const uint64_t frames_then = host_->stats().frames_sent;
  const uint64_t sound_then = host_->stats().audio_packets;
  EXPECT_EQ(wake_ups_at_rest(*host_), 0u);
  // Allows for the turns already under way when the Close was read; a stream still running at 30
  // frames a second would add some 60 in two seconds.
  EXPECT_LE(host_->stats().frames_sent, frames_then + kLastTurns) << "pictures for nobody";
  EXPECT_LE(host_->stats().audio_packets, sound_then + kLastTurns) << "sound for nobody";
  EXPECT_FALSE(host_->host().client_here());
}

// A client that falls silent without a word (it crashed, or was killed) is
// taken for gone after the host's `client_gone`; should it speak again, the
// stream goes on from a key frame.
TEST_F(FullHostAtRest, SleepsOnceItsClientFellSilentAndStreamsAgainWhenItSpeaks) {
  FullHostConfig config = with_model();
  // Half a second instead of the default, to keep the wait for the silence to be noticed short.
  config.host.client_gone = 500ms;
  start(config);
  hello();
  ASSERT_EQ(frames(2).size(), 2u);
  // The client only listens from here on. Receiving does not count as being there; it has to send
  // something.
  ASSERT_TRUE(test_support::eventually([&] { return !host_->host().client_here(); }));

  EXPECT_EQ(wake_ups_at_rest(*host_), 0u);

  // A ping is enough to bring the client back; the test does not repeat the hello.
  send_control([](pc::ControlMessage& m) { m.mutable_ping()->set_t0(1); });
  std::optional<AssembledFrame> key;
  for (const auto deadline = std::chrono::steady_clock::now() + kPatience;
       !key && std::chrono::steady_clock::now() < deadline;) {
    // Delta frames from before the silence may still be waiting in the socket, so the loop reads
    // on until a key frame turns up.
    auto one = frames(1);
    ASSERT_EQ(one.size(), 1u) << "no picture once the client spoke again";
    if (one.front().keyframe) key = std::move(one.front());
  }
  EXPECT_TRUE(key) << "the stream went on without a key frame";
}

// A brokered host checks the candidates of the client the server announced
// while that client is here, and stops once it fell silent.
TEST_F(FullHostAtRest, ChecksAnAnnouncedClientOnlyWhileItIsHere) {
  FullHostConfig config = with_model();
  config.host.checks = CheckSession{0x5EED, transport::ice::CheckKey{}};
  config.host.client_gone = 500ms;
  // Uses a host of its own and a bare UDP socket in place of the session client: this client is
  // merely announced, and never speaks itself.
  auto host = FullHost::start(config);
  ASSERT_TRUE(host) << host.error().one_line();
  auto client = UdpSocket::bind(core::SocketAddr::v4(127, 0, 0, 1, 0));
  ASSERT_TRUE(client) << client.error().one_line();
  (*host)->host().add_client_candidate(
      transport::ice::Candidate{client->local_addr(), 100, transport::ice::CandidateKind::Host});
  auto first = client->recv(kPatience);
  ASSERT_TRUE(first && *first) << "no check reached the announced client";

  // Being announced makes the client count as present for a while; as it sends nothing,
  // `client_gone` then runs out.
  ASSERT_TRUE(test_support::eventually([&] { return !(*host)->host().client_here(); }));
  EXPECT_EQ(wake_ups_at_rest(**host), 0u);
  // Empties the socket of the checks that came while the client still counted as present. A wait
  // of 0 ms returns at once when nothing is left, so what the next read finds is new.
  while (true) {
    auto stale = client->recv(0ms);
    ASSERT_TRUE(stale);
    if (!*stale) break;
  }
  auto later = client->recv(200ms);
  ASSERT_TRUE(later);
  EXPECT_FALSE(*later) << "a check after the client was gone";
}

// --- The impairment on its own ---------------------------------------------

std::vector<size_t> fates(ImpairmentConfig config, size_t n) {
  // Records how many payloads each submission lets out at once: 0 for a dropped one, 1 for one
  // passed on, 2 for a duplicated one. The byte value wraps after 255, which does not matter as
  // only the counts are kept.
  Impairment impairment(config);
  std::vector<size_t> out;
  for (size_t i = 0; i < n; ++i) out.push_back(impairment.submit(core::Bytes{uint8_t(i)}, 0).size());
  return out;
}

TEST(Impairment, OneSeedGivesOneSequenceOfFates) {
  const ImpairmentConfig config{.drop = 0.3, .duplicate = 0.2, .seed = 11};
  // Each call builds its own Impairment, so equal results come from the seed and not from shared
  // state.
  EXPECT_EQ(fates(config, 200), fates(config, 200));
  auto other = config;
  other.seed = 12;
  EXPECT_NE(fates(config, 200), fates(other, 200));
  auto f = fates(config, 1000);
  const auto dropped = std::ranges::count(f, 0u), doubled = std::ranges::count(f, 2u);
  EXPECT_NEAR(double(dropped) / 1000, 0.3, 0.05);
  // Duplication is drawn only for payloads that were not dropped: 0.2 of the remaining 0.7 is
  // 0.14, about 140 in 1000, with a margin of 50.
  EXPECT_NEAR(double(doubled) / 1000, 0.7 * 0.2, 0.05);
}

TEST(Impairment, HeldPayloadsLeaveLaterAndOutOfOrder) {
  // About half of the payloads are held back, for at most 10'000 µs each, while the loop submits
  // one every 100 µs; later ones therefore overtake them.
  Impairment impairment({.reorder = 0.5, .max_delay = std::chrono::microseconds(10'000), .seed = 3});
  std::vector<uint8_t> order;
  for (uint8_t i = 0; i < 100; ++i)
    for (auto& p : impairment.submit(core::Bytes{i}, uint64_t(i) * 100)) order.push_back(p[0]);
  // Some payloads must still be held at this point, or the rest of the test would show nothing.
  EXPECT_LT(order.size(), 100u);
  // The last payload goes in at 9'900 µs and is held for 10'000 at most, so by one second
  // everything is due.
  for (auto& p : impairment.due(1'000'000)) order.push_back(p[0]);
  ASSERT_EQ(order.size(), 100u);
  EXPECT_FALSE(std::ranges::is_sorted(order));
  std::set<uint8_t> all(order.begin(), order.end());
  // A hundred different values among a hundred payloads: holding them back neither lost nor
  // doubled one.
  EXPECT_EQ(all.size(), 100u);
}

TEST(Impairment, SilenceDropsEverythingAndHeldOnes) {
  // A delay probability of 1 holds every payload, so the first submission lets nothing out
  // although it was not dropped.
  Impairment impairment({.delay = 1.0, .seed = 1});
  EXPECT_TRUE(impairment.submit(core::Bytes{1}, 0).empty());
  impairment.set_config({.seed = 1, .silent = true});
  EXPECT_TRUE(impairment.submit(core::Bytes{2}, 0).empty());
  // Long after any delay has run out there is still nothing: going silent also discarded the
  // payload held from before.
  EXPECT_TRUE(impairment.due(1'000'000'000).empty());
}

}  // namespace
}  // namespace varnel::peer
