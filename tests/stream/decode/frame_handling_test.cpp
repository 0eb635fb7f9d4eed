// Frame handling on the main thread with real decoding: the "decode"
// thread, real H.264 units, and a stream window that records what it is
// asked to draw.
#include "support/temp_home.h"
#include "stream/frame_handling.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "core/console.h"
#include "stream/decode_thread.h"
#include "stream/decode/decode_fixture.h"
#include "session/net_thread/session_fixture.h"
#include "codec/fake_backend.h"

namespace varnel::client {
namespace {

using namespace decode_test;
using session_test::StdoutCapture;

// A decoder back-end that has no decoder at all.
struct NoDecoders : platform::VideoDecoderBackend {
  bool can_decode(platform::VideoCodec) override { return false; }
  platform::DecoderIdentity identity(platform::VideoCodec) override { return {"aucun", false}; }
  std::string_view call_name(platform::VideoCall) const override { return "aucun"; }
  std::string_view status_name() const override { return "code"; }
  std::expected<std::shared_ptr<const platform::VideoFormat>, platform::VideoCallFailure> make_format(
      platform::VideoCodec, std::span<const core::Bytes>, uint32_t, uint32_t) override {
    // Both ways to a decoder, the format and the session, report failure, so creating one cannot
    // succeed with this back-end.
    return std::unexpected(platform::VideoCallFailure{platform::VideoCall::FormatDescription, -1});
  }
  std::expected<std::unique_ptr<platform::VideoDecodeSession>, int32_t> open_session(
      const platform::VideoFormat&) override {
    return std::unexpected(-1);
  }
};

// Reads the counter shared by the whole process, so it only means something after the test has set
// it to zero.
uint32_t pace_decoded() {
  return pace::with_state([](pace::State& s) { return s.decoded; });
}

// Runs a FrameHandler on the test's own thread. Events go in through push, one turn handles them,
// and window_ records what was drawn. Ticks, the link state and the clock are plain members that
// the test sets, so pacing depends on no real time; only the decode thread runs by itself, which
// is why its effects are awaited with turn_until.
class FrameHandlingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to exist before any handler does, because the handler stores host profiles under the
    // home directory.
    home_.emplace("varnel-decode");
    ASSERT_TRUE(home_->made());
    (void)pace::take_period();
    // The pacing state outlives each test, and the tests compare this counter with exact numbers.
    pace::with_state([](pace::State& s) { s.decoded = 0; });
    net_ = idle_net();
  }

  void TearDown() override {
    // Released before the home directory in which it keeps its profile.
    handler_.reset();
    home_.reset();
  }

  // A handler fed by a "decode" thread (or decoding itself when
  // `decode_thread` is false), with pacing inactive unless the test drives it.
  void start(bool decode_thread = true, std::shared_ptr<platform::VideoDecoderBackend> backend = nullptr,
             bool ui_lines = false) {
    auto [etx, erx] = core::channel<NetEvent>();
    events_.emplace(etx);
    FrameHandlerInit init{.net = net_, .events = std::move(erx), .host_key_text = "Y2xlZiBkdSBob3N0", .ui_lines = ui_lines,
                          .backend = std::move(backend)};
    // Without these two channels the handler decodes main frames itself, within the turn.
    if (decode_thread) {
      auto [jtx, jrx] = core::channel<DecodeJob>();
      auto [dtx, drx] = core::channel<DecodeOutcome>();
      // The thread wakes the loop once per result it has put in the channel.
      auto started =
          spawn_decode_thread(std::move(jrx), std::move(dtx), LoopProxy([results = results_] { ++*results; }));
      ASSERT_TRUE(started);
      init.jobs = std::move(jtx);
      init.decoded = std::move(drx);
    }
    // Reading the flag clears it, so setting due_ once gives exactly one tick.
    init.pacing.take_due = [this] { return std::exchange(due_, false); };
    // This and the clock are read at each call, so a test can change them after start.
    init.pacing.link_active = [this] { return link_active_; };
    init.pacing.now = [this] { return clock_; };
    handler_.emplace(std::move(init));
  }

  void push(NetEvent event) { ASSERT_TRUE(events_->send(std::move(event))); }

  core::Result<void> turn() { return handler_->handle_frames(window_); }

  // Turns until `done` holds.
  bool turn_until(const std::function<bool()>& done) {
    return eventually([&] {
      // Checks every turn, so a test that expects a turn to fail has to call turn directly.
      EXPECT_TRUE(turn());
      return done();
    });
  }

  std::optional<test_support::TempHome> home_;
  std::shared_ptr<Net> net_;
  // Results the decode thread has handed back, read or not.
  std::shared_ptr<std::atomic<size_t>> results_ = std::make_shared<std::atomic<size_t>>(0);
  std::optional<NetEventSender> events_;
  std::optional<FrameHandler> handler_;
  RecordingWindow window_;
  bool due_ = false;
  bool link_active_ = false;
  // Moves only when a test adds to it, which makes limits such as 20 ms exact however slowly the
  // machine runs.
  pace::Instant clock_ = pace::Instant{} + 1h;
};

TEST_F(FrameHandlingTest, EachMainConfigurationMakesADecoderOfANewGenerationAndWantsAKeyFrame) {
  start();
  // Has to be in place before the turn, since the decoder line is printed while the configuration
  // is handled.
  StdoutCapture out;
  push(config_event(stream_config()));
  ASSERT_TRUE(turn());
  EXPECT_EQ(handler_->generation(), 1u);
  // The line names what decodes here: libavcodec, in hardware only where a
  // VAAPI device opens.
  const auto expected = [](platform::VideoCodec codec) {
    // Whether decoding uses hardware depends on the machine, so the expectation is taken from the
    // platform's own back-end.
    platform::DecoderIdentity made = platform::video_decoder_backend()->identity(codec);
    if (!std::filesystem::exists("/dev/dri")) {
      EXPECT_FALSE(made.hardware);
    }
    return made;
  };
  const platform::DecoderIdentity h264 = expected(platform::VideoCodec::H264);
  EXPECT_EQ(h264.name, h264.hardware ? "libavcodec h264_vaapi" : "libavcodec h264");
  ASSERT_TRUE(handler_->decoder_label());
  EXPECT_EQ(handler_->decoder_label()->name, h264.name);
  EXPECT_EQ(handler_->decoder_label()->hardware, h264.hardware);
  EXPECT_NE(out.text().find(fmt::format("décodeur « {} » (matériel : {})\n", h264.name, h264.hardware ? "oui" : "non")),
            std::string::npos)
      << out.text();
  // Reads the request and clears it, so that the check after the second configuration proves a new
  // request.
  EXPECT_TRUE(net_->keyframe_request.exchange(false));
  EXPECT_TRUE(handler_->waiting_for_keyframe());
  EXPECT_TRUE(handler_->first_config_at());
  EXPECT_EQ(window_.titles, 1);

  push(config_event(stream_config(0, pc::H265)));
  ASSERT_TRUE(turn());
  EXPECT_EQ(handler_->generation(), 2u);
  // The label must follow the codec; one left over from H.264 would fail here.
  EXPECT_EQ(handler_->decoder_label()->name, expected(platform::VideoCodec::H265).name);
  EXPECT_EQ(handler_->config()->codec(), pc::H265);
  EXPECT_TRUE(net_->keyframe_request.load());
}

// A back-end that expects its hardware to take the stream, whose session
// then decodes in software.
TEST_F(FrameHandlingTest, DecoderLineIsSaidAgainWhenThePictureShowsWhatReallyDecodes) {
  // The decoder's real identity reaches the handler by two roads, with the thread's result or from
  // its own decoder, and both have to correct the line.
  for (const bool decode_thread : {true, false}) {
    SCOPED_TRACE(decode_thread ? "decode thread" : "local decoder");
    auto backend = std::make_shared<codec::fake::FakeBackend>();
    // The back-end announces hardware, but the session it opens reports software under another
    // name.
    backend->script->expected = {"fake-hw", true};
    backend->script->hardware = false;
    backend->script->session_name = "fake-sw";
    // Drops the previous case's handler, so the new one counts its decoded pictures from zero.
    handler_.reset();
    start(decode_thread, backend);
    const auto& stream = h264_units(3);
    StdoutCapture out;
    push(config_event(stream_config()));
    ASSERT_TRUE(turn());
    // Nothing has been decoded yet, so this line can only repeat what the back-end expects.
    EXPECT_EQ(out.text(), "décodeur « fake-hw » (matériel : oui)\n");

    push(frame_event(stream[0].bytes, true, 0));
    ASSERT_TRUE(turn_until([&] { return handler_->figures().decode.count == 1u; }));
    // The captured text builds up, so the whole of it is compared: the first line stays and one
    // correction follows.
    EXPECT_EQ(out.text(), "décodeur « fake-hw » (matériel : oui)\ndécodeur « fake-sw » (matériel : non)\n");
    ASSERT_TRUE(handler_->decoder_label());
    EXPECT_EQ(handler_->decoder_label()->name, "fake-sw");
    EXPECT_FALSE(handler_->decoder_label()->hardware);

    // Said once: the next pictures change nothing.
    push(frame_event(stream[1].bytes, false, 1));
    ASSERT_TRUE(turn_until([&] { return handler_->figures().decode.count == 2u; }));
    EXPECT_EQ(out.text(), "décodeur « fake-hw » (matériel : oui)\ndécodeur « fake-sw » (matériel : non)\n");
  }
}

TEST_F(FrameHandlingTest, AStreamStartingOnDeltaFramesAsksForAKeyFrameAndShowsNothingUntilOneComes) {
  const auto& stream = h264_units(12, 6);  // key frames at 0 and 6
  ASSERT_EQ(stream.size(), 12u);
  ASSERT_FALSE(stream[1].key);
  ASSERT_TRUE(stream[6].key);
  start();
  push(config_event(stream_config()));
  ASSERT_TRUE(turn());
  for (int i = 1; i < 6; ++i) {
    // Cleared before each frame, so that each delta frame has to raise the request by itself.
    net_->keyframe_request.store(false);
    push(frame_event(stream[i].bytes, false, i));
    ASSERT_TRUE(turn());
    EXPECT_TRUE(net_->keyframe_request.load()) << "delta frame " << i << " did not ask again";
  }
  std::this_thread::sleep_for(50ms);  // anything wrongly sent to the decoder would be back by now
  ASSERT_TRUE(turn());
  EXPECT_TRUE(window_.drawn.empty());
  EXPECT_EQ(pace_decoded(), 0u);

  for (int i = 6; i < 12; ++i) push(frame_event(stream[i].bytes, stream[i].key, i));
  // Frames 6 to 11 make six pictures: the key frame and the five delta frames that build on it.
  ASSERT_TRUE(turn_until([&] { return pace_decoded() == 6; })) << pace_decoded() << " decoded";
  EXPECT_FALSE(handler_->waiting_for_keyframe());
  // No exact number, because several pictures decoded within one turn count as one drawing.
  EXPECT_FALSE(window_.drawn.empty());
}

// Where the old configuration's pictures are when the switch is handled:
// still in the event channel (they would join this turn's batch), waiting
// in the pacing queue for a tick, or not decoded yet (they come back with
// the old generation). In every case not one of them is drawn afterwards.
enum class OldPictures { InTheChannel, InThePacingQueue, StillDecoding };

void PrintTo(OldPictures where, std::ostream* os) {
  *os << (where == OldPictures::InTheChannel ? "in the channel"
          : where == OldPictures::InThePacingQueue ? "in the pacing queue" : "still decoding");
}

class GenerationSwitch : public FrameHandlingTest, public ::testing::WithParamInterface<OldPictures> {};

// Both configurations are identical in codec and size, so only the handler's generation separates
// their pictures, and only the colour shows the test which one was drawn.
TEST_P(GenerationSwitch, NoPictureOfTheOldConfigurationIsDrawnAfterTheNewOne) {
  const OldPictures where = GetParam();
  const auto a = coloured_units(1, 8);
  const auto b = coloured_units(2, 8);
  ASSERT_EQ(a.size(), 8u);
  ASSERT_EQ(b.size(), 8u);
  start();
  // Only the queue case needs an active link; in the other cases the pictures must not be held
  // back for a tick.
  link_active_ = where == OldPictures::InThePacingQueue;
  push(config_event(stream_config()));
  for (size_t i = 0; i < a.size(); ++i) push(frame_event(a[i].unit, a[i].key, i));
  // In the StillDecoding case no turn happens here. The old configuration, its frames and the new
  // configuration are then all handled in one turn, while the thread has barely begun on the old
  // frames.
  if (where != OldPictures::StillDecoding) {
    ASSERT_TRUE(turn());  // routes the frames
    // Their results wait in the channel.
    ASSERT_TRUE(eventually([&] { return *results_ == a.size(); })) << *results_ << " results";
  }
  if (where == OldPictures::InThePacingQueue) {
    ASSERT_TRUE(turn());  // no tick: they wait
    // Eight pictures were decoded but only two wait: the older ones have been pushed out of the
    // queue.
    ASSERT_EQ(handler_->pacing_queue().size(), 2u);
  }
  const size_t before_switch = window_.drawn.size();
  push(config_event(stream_config()));
  for (size_t i = 0; i < b.size(); ++i) push(frame_event(b[i].unit, b[i].key, 100 + i));
  ASSERT_TRUE(turn_until([&] {
    // Set after each turn for the next one. The clock stands still in this test, so without ticks
    // the queued pictures would never come out.
    due_ = true;  // every turn from now on sees a tick
    // The empty queue matters: an old picture still waiting there would otherwise escape the check
    // below.
    return !window_.drawn.empty() && colour_of(window_.drawn.back(), {1, 2}) == 2 && handler_->pacing_queue().empty();
  }));
  for (size_t i = before_switch; i < window_.drawn.size(); ++i)
    EXPECT_EQ(colour_of(window_.drawn[i], {1, 2}), 2) << "picture " << i << " drawn after the switch";
  EXPECT_EQ(handler_->generation(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Old, GenerationSwitch,
                         ::testing::Values(OldPictures::InTheChannel, OldPictures::InThePacingQueue,
                                           OldPictures::StillDecoding),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so the descriptions from PrintTo can't be used.
                           switch (info.param) {
                             case OldPictures::InTheChannel: return "InTheChannel";
                             case OldPictures::InThePacingQueue: return "InThePacingQueue";
                             case OldPictures::StillDecoding: return "StillDecoding";
                           }
                           return "";
                         });

TEST_F(FrameHandlingTest, WithoutPacingEveryDecodedPictureIsPresentedOrReplaced) {
  const auto& stream = h264_units(40);
  ASSERT_EQ(stream.size(), 40u);
  start();
  push(config_event(stream_config()));
  // A fixed seed gives the same bursts of 1 to 5 frames and pauses of 0 to 5 ms on each run, so
  // that turns meet none, one or several finished pictures.
  std::mt19937 rng(7);
  size_t sent = 0;
  while (sent < stream.size()) {
    // The limit keeps the last burst within the 40 units.
    const size_t burst = std::min<size_t>(1 + rng() % 5, stream.size() - sent);
    for (size_t k = 0; k < burst; ++k, ++sent) push(frame_event(stream[sent].bytes, stream[sent].key, sent));
    ASSERT_TRUE(turn());
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 6));
  }
  ASSERT_TRUE(turn_until([&] { return pace_decoded() == stream.size(); })) << pace_decoded();
  ASSERT_TRUE(turn());
  const pace::Period p = pace::take_period();
  EXPECT_EQ(p.presented + p.replaced, p.decoded);
  EXPECT_EQ(p.decoded, stream.size());
  // The window's own record has to agree with the counter, so a picture counted as presented was
  // really drawn.
  EXPECT_EQ(window_.drawn.size(), p.presented);
  EXPECT_EQ(handler_->figures().presented, p.presented);
  EXPECT_EQ(handler_->figures().decode.count, stream.size());
  EXPECT_TRUE(window_.latencies.empty()) << "the link never became active";
}

// A steady 60 img/s source on a 60 Hz link, time and ticks driven by hand.
TEST_F(FrameHandlingTest, OnASteadyLinkPicturesFollowTheTicksWithoutFallback) {
  const auto& stream = h264_units(40);
  start();
  link_active_ = true;
  push(config_event(stream_config()));
  ASSERT_TRUE(turn());
  // A single request for a latency of 2, made once the link is seen to be active.
  EXPECT_EQ(window_.latencies, std::vector<uint32_t>{2});
  uint32_t ticks = 0;
  for (size_t i = 0; i < stream.size(); ++i) {
    // One period at 60 Hz. It stays under the 20 ms after which a waiting picture is shown without
    // a tick.
    clock_ += 16'667us;
    due_ = true;
    ++ticks;
    push(frame_event(stream[i].bytes, stream[i].key, i));
    ASSERT_TRUE(turn());
    // The tick is used up by the turn above, so a picture that arrives during these turns waits
    // for the next round's tick.
    ASSERT_TRUE(turn_until([&] { return pace_decoded() == i + 1; }));
  }
  const pace::Period p = pace::take_period();
  EXPECT_EQ(p.forced, 0u);
  EXPECT_LE(p.presented, ticks + p.forced);
  // With pacing active, pictures may still be in the queue at the end, so they belong in the sum.
  EXPECT_EQ(p.presented + p.replaced + handler_->pacing_queue().size(), p.decoded);
  // A picture is normally shown one tick after it was queued, so the last may still be waiting. Of
  // 40 pictures at least 38 must have been shown.
  EXPECT_GE(p.presented, stream.size() - 2) << "pictures wait at most one tick";
}

TEST_F(FrameHandlingTest, WhenTicksStopAWaitingPictureIsShownAfterTwentyMilliseconds) {
  const auto& stream = h264_units(1);
  start();
  link_active_ = true;
  push(config_event(stream_config()));
  push(frame_event(stream[0].bytes, true));
  // The clock doesn't move while this waits, so the picture's waiting time starts exactly at the
  // current value.
  ASSERT_TRUE(turn_until([&] { return handler_->pacing_queue().size() == 1; }));
  clock_ += 19ms;
  ASSERT_TRUE(turn());
  EXPECT_TRUE(window_.drawn.empty());
  // 19 ms and 1 ms make exactly 20, so the limit itself already counts as reached.
  clock_ += 1ms;
  ASSERT_TRUE(turn());
  EXPECT_EQ(window_.drawn.size(), 1u);
  // Shown without a tick, hence counted as forced.
  EXPECT_EQ(pace::take_period().forced, 1u);
}

// The counters and the state expected after one failed decode, for a whole or a salvaged frame.
struct DecodeErrorCase {
  const char* name;
  bool salvaged;
  uint64_t partial_refused;
  uint64_t decode_errors;
  bool waits_for_key;
};

TEST_F(FrameHandlingTest, DecodeErrorsAreCountedAndOnlyAWholeFrameMakesTheStreamWaitForAKeyFrame) {
  const DecodeErrorCase cases[] = {
      {"whole frame", false, 0, 1, true},
      {"salvaged frame", true, 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new net starts its error counters at zero. It has to be made before start, which hands it
    // to the handler.
    net_ = idle_net();
    start();
    push(config_event(stream_config()));
    push(frame_event(h264_units(1)[0].bytes, true));
    // A good key frame comes first, so that the handler is no longer waiting and a return to
    // waiting can be noticed.
    ASSERT_TRUE(turn_until([&] { return pace_decoded() == 1; }));
    net_->keyframe_request.store(false);
    ASSERT_FALSE(handler_->waiting_for_keyframe());
    // Passed in directly instead of provoked in the decoder. Generation 1 is the handler's current
    // one, so the outcome is not taken for a leftover of an older configuration.
    handler_->on_decoded(DecodeOutcome{.result = std::string("erreur du backend : test"), .generation = 1,
                                       .salvaged = c.salvaged});
    EXPECT_EQ(net_->counters.partial_refused.load(), c.partial_refused);
    EXPECT_EQ(net_->counters.decode_errors.load(), c.decode_errors);
    EXPECT_EQ(handler_->waiting_for_keyframe(), c.waits_for_key);
    EXPECT_EQ(net_->keyframe_request.load(), c.waits_for_key);
    // Without this the next case would find the count already at 1 and go on before its own key
    // frame was decoded.
    pace::with_state([](pace::State& s) { s.decoded = 0; });
  }
}

TEST_F(FrameHandlingTest, AClosedEventEndsTheTurnWithItsTextAndLeavesTheEventsBehindIt) {
  start();
  push(NetEvent{NetEvent::Closed{"session reprise par un autre appareil"}});
  push(config_event(stream_config()));
  auto done = turn();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().one_line(), "session reprise par un autre appareil");
  // The configuration behind the closing event has not been touched; the next turn takes it from
  // the channel.
  EXPECT_EQ(handler_->generation(), 0u);
  ASSERT_TRUE(turn());
  EXPECT_EQ(handler_->generation(), 1u);
}

TEST_F(FrameHandlingTest, AMainDecoderThatCannotBeMadeEndsTheTurnWithTheCodecError) {
  auto none = std::make_shared<NoDecoders>();
  start(true, none);
  // Asks the same back-end for the same codec and size, which gives the exact error text to expect
  // from the handler.
  auto reference = codec::VtDecoder::with_options(codec::Codec::Av1, 160, 96, none);
  ASSERT_FALSE(reference);
  push(config_event(stream_config(0, pc::Av1)));
  auto done = turn();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().one_line(), reference.error().display());
}

TEST_F(FrameHandlingTest, ADrawingErrorEndsTheTurn) {
  start();
  window_.draw_error = "rendu GPU : perdu";
  push(config_event(stream_config()));
  push(frame_event(h264_units(1)[0].bytes, true));
  std::optional<core::Error> failed;
  // Decoding happens on another thread, so the drawing error comes in some later turn. turn is
  // called directly because turn_until would count that error as a test failure.
  ASSERT_TRUE(eventually([&] {
    auto r = turn();
    if (!r) failed = r.error();
    return failed.has_value();
  }));
  EXPECT_EQ(failed->one_line(), "rendu GPU : perdu");
}

TEST_F(FrameHandlingTest, WithoutADecodeThreadMainFramesAreDecodedAndShownInTheSameTurn) {
  const auto& stream = h264_units(3);
  start(false);
  push(config_event(stream_config()));
  for (const auto& u : stream) push(frame_event(u.bytes, u.key));
  ASSERT_TRUE(turn());
  // All three are decoded, since each delta frame needs the one before it, but only the last is
  // drawn and the other two count as replaced.
  EXPECT_EQ(window_.drawn.size(), 1u) << "the newest of the turn";
  const pace::Period p = pace::take_period();
  EXPECT_EQ(p.decoded, 3u);
  EXPECT_EQ(p.replaced, 2u);
  // The generation numbers decoders handed to the decode thread, so it stays at 0 when there is no
  // such thread.
  EXPECT_EQ(handler_->generation(), 0u);
}

TEST_F(FrameHandlingTest, FramesBeforeAnyConfigurationAreDropped) {
  start();
  push(frame_event(h264_units(1)[0].bytes, true));
  ASSERT_TRUE(turn());
  // Gives the decode thread time to return a picture, should the frame have reached it after all.
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(turn());
  EXPECT_EQ(pace_decoded(), 0u);
  // Without a configuration there is nothing to decode with, so a key frame must not be asked for
  // either.
  EXPECT_FALSE(net_->keyframe_request.load());
}

// ---- Extra displays

pc::DisplayList three_displays() {
  pc::DisplayList list;
  // Positions matter to the tests: "c" comes third and is therefore called display 3 in titles,
  // and the current "b" is number 2 in the text.
  for (auto [id, w, h] : {std::tuple{"a", 1920u, 1080u}, std::tuple{"b", 2560u, 1440u}, std::tuple{"c", 1280u, 720u}}) {
    auto* d = list.add_displays();
    d->set_id(id);
    d->set_width(w);
    d->set_height(h);
  }
  list.mutable_displays(2)->set_is_virtual(true);
  list.set_current("b");
  return list;
}

struct ExtraConfigCase {
  const char* name;
  uint32_t stream_id;
  std::string display;
  bool attached;
  bool opens;
};

TEST_F(FrameHandlingTest, OnlyARequestedDisplayOnAnAttachedWindowGetsAnExtraWindow) {
  // Stream 256 + 2 has 2 as its low byte, so cutting the number down to a byte would mistake it
  // for stream 2. It has to be refused instead.
  const ExtraConfigCase cases[] = {
      {"requested", 2, "c", true, true},
      {"not requested", 2, "a", true, false},
      {"stream id beyond a byte", 256 + 2, "c", true, false},
      {"window not attached yet", 2, "c", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case counts windows from nothing, so the record of the previous case is thrown away.
    window_ = RecordingWindow{};
    window_.is_attached = c.attached;
    start();
    // The wish list belongs to the handler, so it can only be set after start has made a new one.
    handler_->requested_extras() = {"c"};
    push(NetEvent{NetEvent::Displays{three_displays()}});
    push(config_event(stream_config(c.stream_id, pc::H264, 320, 180, 15, c.display)));
    ASSERT_TRUE(turn());
    EXPECT_EQ(window_.extras.size(), c.opens ? 1u : 0u);
    EXPECT_EQ(handler_->views().size(), c.opens ? 1u : 0u);
    // The net is shared by all the cases, so taking the wishes also has to empty them; otherwise
    // the second case would still see stream 2.
    const std::vector<uint8_t> wished = net_->take_keyframe_wishes();
    EXPECT_EQ(wished, c.opens ? std::vector<uint8_t>{2} : std::vector<uint8_t>{});
    if (c.opens) {
      EXPECT_EQ(window_.extras[0]->titles.front(), "Varnel — écran 3 — 320x180 15 img/s");
    }
  }
}

TEST_F(FrameHandlingTest, AnExtraDisplayKeepsItsWindowAcrossConfigurationsAndShowsOnlyItsNewestPicture) {
  // Key frames fall at 0 and 3, so units 1, 2 and 4 are delta frames.
  const auto& stream = h264_units(6, 3);
  start();
  handler_->requested_extras() = {"c"};
  window_.scaling_choice = render::gpu::Scaling::Sharp;
  push(config_event(stream_config(2, pc::H264, 160, 96, 15, "c")));  // no display list yet: no label
  ASSERT_TRUE(turn());
  ASSERT_EQ(window_.extras.size(), 1u);
  auto log = window_.extras[0];
  // Without a display list the position is unknown, so the title has no number.
  EXPECT_EQ(log->titles.back(), "Varnel — écran — 160x96 15 img/s");

  push(frame_event(stream[1].bytes, false, 0, 2));  // delta while waiting: dropped
  push(frame_event(stream[0].bytes, true, 0, 2));
  push(frame_event(stream[1].bytes, false, 0, 2));
  push(frame_event(stream[2].bytes, false, 0, 2));
  ASSERT_TRUE(turn());
  // Three frames were decoded in this turn, but only the newest picture reaches the window.
  EXPECT_EQ(log->shown.size(), 1u);
  ASSERT_TRUE(log->scaling);
  // The main window's choice of Sharp also applies to the extra window, as FSR with a sharpness of
  // 0.25.
  EXPECT_TRUE(log->scaling->fsr_on);
  EXPECT_FLOAT_EQ(log->scaling->sharpness, 0.25f);
  EXPECT_TRUE(window_.drawn.empty()) << "extra pictures never reach the main window";

  (void)net_->take_keyframe_wishes();
  push(NetEvent{NetEvent::Displays{three_displays()}});
  // Only the frame rate changes, so the new title proves that the configuration was taken in by
  // the same window.
  push(config_event(stream_config(2, pc::H264, 160, 96, 30, "c")));
  push(frame_event(stream[4].bytes, false, 0, 2));  // the new decoder waits for a key frame
  ASSERT_TRUE(turn());
  EXPECT_EQ(window_.extras.size(), 1u) << "the same window";
  EXPECT_EQ(log->titles.back(), "Varnel — écran 3 — 160x96 30 img/s");
  // Still the one picture from before: the delta frame was dropped by the new decoder's wait.
  EXPECT_EQ(log->shown.size(), 1u);
  EXPECT_TRUE(handler_->views().at(2).waiting_for_keyframe);
  EXPECT_EQ(net_->take_keyframe_wishes(), std::vector<uint8_t>{2});
}

TEST_F(FrameHandlingTest, AnExtraWindowThatCannotOpenLeavesNoViewAndTheStreamGoesOn) {
  start();
  handler_->requested_extras() = {"c"};
  window_.open_error = "rendu GPU : pas de contexte";
  // Sent ahead of the main configuration in the same turn, so that a failure here would keep the
  // main stream from starting if it ended the turn.
  push(config_event(stream_config(2, pc::H264, 160, 96, 15, "c")));
  push(config_event(stream_config()));
  ASSERT_TRUE(turn());
  EXPECT_TRUE(handler_->views().empty());
  EXPECT_TRUE(net_->take_keyframe_wishes().empty());
  EXPECT_EQ(handler_->generation(), 1u);
}

// ---- Host facts

TEST_F(FrameHandlingTest, TheDisplayListIsAnnouncedAndStored) {
  start(true, nullptr, /*ui_lines=*/true);
  StdoutCapture out;
  push(NetEvent{NetEvent::Displays{three_displays()}});
  ASSERT_TRUE(turn());
  EXPECT_NE(out.text().find("écrans du host : 1 : 1920x1080, 2 : 2560x1440 (partagé), 3 : 1280x720 virtuel — "
                            "Ctrl+Alt+Maj+E ou Ctrl+Alt+Maj+1 à 3 pour changer\n"),
            std::string::npos)
      << out.text();
  // The machine-readable line counts from 0 while the printed text counts from 1: display "b" is 1
  // here and 2 above.
  EXPECT_NE(out.text().find(R"(@ui {"current":1,"displays":[{"height":1080,"virtual":false,"width":1920},)"
                            R"({"height":1440,"virtual":false,"width":2560},{"height":720,"virtual":true,"width":1280}],)"
                            R"("ev":"displays"})"),
            std::string::npos)
      << out.text();
  EXPECT_EQ(window_.titles, 1);
  EXPECT_EQ(window_.syncs, 1);
  ASSERT_TRUE(handler_->display_list());

  pc::DisplayList one;
  one.add_displays()->set_id("x");
  push(NetEvent{NetEvent::Displays{one}});
  ASSERT_TRUE(turn());
  // The captured text still holds the first announcement, so one occurrence means that a single
  // display is not announced in words. The machine-readable line is still sent, with null because
  // no current display was named.
  EXPECT_EQ(session_test::occurrences(out.text(), "écrans du host"), 1u);
  EXPECT_NE(out.text().find(R"(@ui {"current":null,)"), std::string::npos);
}

TEST_F(FrameHandlingTest, TheHostsHardwareIsPrintedAndKeptInItsProfile) {
  start();
  StdoutCapture out;
  pc::HostInfo info;
  info.set_cpu("Ryzen 9");
  info.set_cpu_threads(32);
  info.set_ram_mb(65536);
  auto* gpu = info.add_gpus();
  gpu->set_name("RTX 4090");
  // Shown rounded to whole gigabytes: 24564 / 1024 is 23.99, hence 24 Go.
  gpu->set_vram_mb(24564);
  gpu->add_encoders("h264");
  gpu->add_encoders("hevc");
  gpu->set_streaming(true);
  push(NetEvent{NetEvent::Host{info}});
  ASSERT_TRUE(turn());
  EXPECT_NE(out.text().find("host : Ryzen 9 (32 threads) · 64 Go de RAM\nhost : RTX 4090 · 24 Go · h264, hevc · "
                            "utilisée pour le flux\n"),
            std::string::npos)
      << out.text();
  ASSERT_TRUE(handler_->host_hardware());
  // The same key that start gives the handler; the profile is read back from the temporary home.
  const auto saved = host_profile::load("Y2xlZiBkdSBob3N0");
  ASSERT_TRUE(saved.hardware);
  EXPECT_EQ(*saved.hardware, *handler_->host_hardware());
  EXPECT_EQ(handler_->host_profile(), saved) << "the handler keeps another profile than the one it saved";
}

// The host names its hardware: a name that would steer the terminal, or a
// megabyte of it, reaches the console escaped and cut.
TEST_F(FrameHandlingTest, TheHostsOwnWordsArePrintedEscapedAndCut) {
  start();
  StdoutCapture out;
  // An escape sequence that would clear the screen, followed by 1 MiB of text.
  const std::string cpu = "\x1b[2J" + std::string(1 << 20, 'n');
  pc::HostInfo info;
  info.set_cpu(cpu);
  info.set_cpu_threads(8);
  push(NetEvent{NetEvent::Host{info}});
  ASSERT_TRUE(turn());
  const std::string text = out.text();
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  // The expected line goes through the same console_line function, so this checks that the handler
  // applies it to the prefix and the name together.
  EXPECT_NE(text.find(core::console_line("host : " + cpu) + "\n"), std::string::npos) << text.substr(0, 200);
  // Leaves room for other output but lies far below the megabyte that was sent.
  EXPECT_LT(text.size(), 4 * core::kLongestLine);
}

TEST_F(FrameHandlingTest, BotModelsAreAnnouncedOnlyWhenTheyChange) {
  start();
  StdoutCapture out;
  pc::BotModels models;
  // The first list is announced even though it is empty, as "aucun"; only a repeat of the same
  // list stays silent.
  push(NetEvent{NetEvent::BotModels{models}});
  models.add_names("vision-a");
  models.add_names("vision-b");
  models.set_selected("vision-b");
  push(NetEvent{NetEvent::BotModels{models}});
  push(NetEvent{NetEvent::BotModels{models}});
  ASSERT_TRUE(turn());
  EXPECT_EQ(session_test::occurrences(out.text(), "modèles du bot reliés au host : aucun (choisi : aucun)\n"), 1u);
  EXPECT_EQ(session_test::occurrences(out.text(),
                                      "modèles du bot reliés au host : vision-a, vision-b (choisi : vision-b)\n"),
            1u)
      << out.text();
  // A repaint is requested for each of the three events, including the repeated list that prints
  // nothing.
  EXPECT_EQ(window_.repaints, 3);
}

struct HardwareCase {
  const char* name;
  host_profile::Hardware hardware;
  std::vector<std::string> lines;
};

TEST(HardwareLines, DescribeTheHostInItsOwnWords) {
  host_profile::Gpu bare{.name = "iGPU"};
  host_profile::Gpu full{.name = "Arc", .vram_mb = 1023, .encoders = {"av1"}, .hevc444 = true};
  // Below 1024 MB the amount stays in Mo; from there it is rounded to whole gigabytes, so 1536 MB,
  // or 1.5, gives 2 Go and 131072 MB gives 128 Go. Graphics memory that is not known is left out,
  // while an empty encoder list is said in words.
  const HardwareCase cases[] = {
      {"memory below a gigabyte, no encoder", {.cpu = "N100", .cpu_threads = 4, .ram_mb = 1023, .gpus = {bare}},
       {"N100 (4 threads) · 1023 Mo de RAM", "iGPU · pas d'encodeur matériel"}},
      {"4:4:4, rounded gigabytes, account", {.cpu = "X", .cpu_threads = 8, .ram_mb = 1536, .gpus = {full}, .run_as = "SYSTEM"},
       {"X (8 threads) · 2 Go de RAM", "Arc · 1023 Mo · av1 · 4:4:4", "lancé en SYSTEM"}},
      {"two-digit gigabytes in plain digits", {.cpu = "Y", .cpu_threads = 16, .ram_mb = 131072},
       {"Y (16 threads) · 128 Go de RAM"}},
  };
  for (const auto& c : cases) EXPECT_EQ(hardware_lines(c.hardware), c.lines) << c.name;
}

// The state of the window and the time since the start, with the answer expected from reveal_due.
struct RevealCase {
  const char* name;
  bool started;
  bool revealed;
  bool presented;
  std::chrono::milliseconds since_start;
  bool due;
};

TEST(RevealDue, WaitsLongerWhenNothingWasPresented) {
  // The wait is 2.5 s once something was presented and 10 s otherwise, and both limits are
  // inclusive. Without a start time, or once revealed, even 60 s changes nothing.
  const RevealCase cases[] = {
      {"no start yet", false, false, true, 60s, false},
      {"already revealed", true, true, true, 60s, false},
      {"presenting, 2.4 s", true, false, true, 2400ms, false},
      {"presenting, 2.5 s", true, false, true, 2500ms, true},
      {"nothing presented, 9.9 s", true, false, false, 9900ms, false},
      {"nothing presented, 10 s", true, false, false, 10s, true},
  };
  const pace::Instant start = pace::Instant{} + 1h;
  for (const auto& c : cases)
    EXPECT_EQ(reveal_due(c.started ? std::optional(start) : std::nullopt, c.revealed, c.presented, start + c.since_start),
              c.due)
        << c.name;
}

}  // namespace
}  // namespace varnel::client

namespace varnel::client {
namespace {

using namespace decode_test;

// Says when a frame was captured and how many latency samples it must give; without a known clock
// offset there must be none.
struct LatencyCase {
  const char* name;
  bool offset_known;
  int64_t captured_us_ago;  // negative: a capture time still to come
  uint32_t samples;
  // The capture time counts back from the process clock's zero, not from
  // now: the frame was captured before this process started.
  bool before_our_zero = false;
};

void PrintTo(const LatencyCase& c, std::ostream* os) { *os << c.name; }

class LatencyTest : public ::testing::TestWithParam<LatencyCase> {};

TEST_P(LatencyTest, IsMeasuredFromTheHostsCaptureTimeOnlyOnceTheClockOffsetIsKnown) {
  const LatencyCase& c = GetParam();
  (void)pace::take_period();
  auto net = idle_net();
  constexpr int64_t kHostAhead = 3'000'000;  // the host's clock runs 3 s ahead of ours
  if (c.offset_known) {
    const uint64_t t0 = core::now_us();
    // One exchange with 100 µs each way and no time spent at the host. The two differences are
    // kHostAhead + 100 and kHostAhead - 100, so their mean is exactly the 3 s offset.
    net->clock.with([&](transport::clock::OffsetEstimator& e) {
      (void)e.add(t0, t0 + 100 + kHostAhead, t0 + 100 + kHostAhead, t0 + 200);
    });
  }
  auto [tx, rx] = core::channel<NetEvent>();
  // Has no decode channels, so the frame is decoded and drawn within the single turn below,
  // between the two clock readings.
  FrameHandler handler(FrameHandlerInit{.net = net, .events = std::move(rx)});
  RecordingWindow window;
  // The capture instant on our clock, and the host's stamp for it.
  const uint64_t made_us = core::now_us();
  const int64_t captured_us = (c.before_our_zero ? 0 : int64_t(made_us)) - c.captured_us_ago;
  // For the capture before our zero this is -2'000'000 + 3'000'000 = 1'000'000. The host's lead
  // has to be larger than the 2 s, or the unsigned stamp would wrap around.
  const uint64_t host_time = uint64_t(captured_us + kHostAhead);
  ASSERT_TRUE(tx.send(config_event(stream_config())));
  ASSERT_TRUE(tx.send(frame_event(h264_units(1)[0].bytes, true, host_time)));
  ASSERT_TRUE(handler.handle_frames(window));
  const uint64_t shown_us = core::now_us();
  ASSERT_EQ(window.drawn.size(), 1u);
  const MsWindow latency = handler.figures().latency;
  EXPECT_EQ(latency.count, c.samples);
  if (c.samples) {
    // The frame's age at its presentation, which came between the two
    // readings, however long the decoding took; a capture still to come
    // counts as none.
    auto age_ms = [&](uint64_t at) { return std::max(0.0, double(int64_t(at) - captured_us) / 1000.0); };
    // The bounds are the ages just before and just after the turn, each with 1 ms of slack, so a
    // slow decode widens the range instead of failing the test.
    EXPECT_GE(latency.min_ms, age_ms(made_us) - 1.0);
    EXPECT_LE(latency.max_ms, age_ms(shown_us) + 1.0);
  }
}

// The capture in the future is 60 s ahead, far enough to be still to come after a slow decode. Its
// latency then has to be about 0 and not negative.
INSTANTIATE_TEST_SUITE_P(Cases, LatencyTest,
                         ::testing::Values(LatencyCase{"no offset", false, 5'000, 0},
                                           LatencyCase{"captured 40 ms ago", true, 40'000, 1},
                                           LatencyCase{"captured 2 s before this process started", true,
                                                       2'000'000, 1, true},
                                           LatencyCase{"captured in the future", true, -60'000'000, 1}),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           // GoogleTest doesn't allow spaces in the names of parameterised tests.
                           std::ranges::replace(name, ' ', '_');
                           return name;
                         });

// Random and mutated units through the whole path, the decode thread
// included: nothing crashes, and a clean key frame still decodes after.
TEST(FrameHandlingRobustness, RandomAndMutatedUnitsLeaveTheStreamDecodable) {
  (void)pace::take_period();
  pace::with_state([](pace::State& s) { s.decoded = 0; });
  const auto& stream = h264_units(6, 3);
  auto net = idle_net();
  auto [etx, erx] = core::channel<NetEvent>();
  auto [jtx, jrx] = core::channel<DecodeJob>();
  auto [dtx, drx] = core::channel<DecodeOutcome>();
  ASSERT_TRUE(spawn_decode_thread(std::move(jrx), std::move(dtx), LoopProxy{}));
  FrameHandler handler(
      FrameHandlerInit{.net = net, .events = std::move(erx), .jobs = std::move(jtx), .decoded = std::move(drx)});
  RecordingWindow window;
  ASSERT_TRUE(etx.send(config_event(stream_config())));
  std::mt19937 rng(99);
  for (int i = 0; i < 300; ++i) {
    core::Bytes unit;
    if (i % 3 == 0) {
      // From 0 to 399 bytes, so an empty unit is among the inputs.
      unit.resize(rng() % 400);
      for (auto& byte : unit) byte = uint8_t(rng());
    } else {
      unit = stream[rng() % stream.size()].bytes;
      // The XOR value lies between 1 and 255 and is never 0, so each step really changes a byte.
      for (int flips = 1 + int(rng() % 8); flips > 0 && !unit.empty(); --flips) unit[rng() % unit.size()] ^= uint8_t(1 + rng() % 255);
      // The + 1 allows every length from nothing up to the whole unit.
      if (rng() % 4 == 0) unit.resize(rng() % (unit.size() + 1));
    }
    // The key flag is random and independent of the content, so damaged units also get past the
    // wait for a key frame and into the decoder. About one in five is marked as salvaged, which
    // takes the other path for errors.
    ASSERT_TRUE(etx.send(frame_event(unit, rng() % 2 == 0, i, 0, rng() % 5 == 0)));
    // Turning only once in ten frames makes single turns handle whole batches. The last frames are
    // still in the channel when the loop ends.
    if (i % 10 == 0) {
      ASSERT_TRUE(handler.handle_frames(window));
    }
  }
  const uint32_t before = pace::with_state([](pace::State& s) { return s.decoded; });
  // The new configuration makes a new decoder, so the clean key frame doesn't depend on what the
  // damaged units left behind in the old one.
  ASSERT_TRUE(etx.send(config_event(stream_config())));
  ASSERT_TRUE(etx.send(frame_event(stream[0].bytes, true, 1'000)));
  EXPECT_TRUE(eventually([&] {
    EXPECT_TRUE(handler.handle_frames(window));
    return pace::with_state([](pace::State& s) { return s.decoded; }) > before;
  }));
}

}  // namespace
}  // namespace varnel::client
