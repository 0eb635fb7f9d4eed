// The whole road of a frame against the test host over loopback: the
// network thread, frame handling on this thread, the "decode" thread, and a
// stream window that records what it is asked to draw.
#include "stream/decode_thread.h"
#include "stream/frame_handling.h"
#include "stream/decode/decode_fixture.h"
#include "session/net_thread/session_fixture.h"

namespace varnel::client {
namespace {

using namespace decode_test;

// Plays a stream from the test host through the network loop, the frame handler and the decode
// thread into a recording window. start_stream brings these up in order: the host, the network
// thread, then the decode thread and the handler that joins the channels. The tests turn the
// handler on their own thread until a condition holds, and recognise pictures by the colour of the
// host's generation. The pacing counters belong to the whole process, so a period is taken before
// each stream to clear away what an earlier test left.
class EndToEnd : public session_test::SessionTest {
 protected:
  void start_stream(peer::FullHostConfig config) {
    (void)pace::take_period();
    config.audio = false;
    config.cursor = false;
    start_host(std::move(config));
    // An ASSERT inside start_host returns from that function only, so the failure has to be
    // checked here before going on.
    if (HasFatalFailure()) return;
    open();
    if (HasFatalFailure()) return;
    auto [jtx, jrx] = core::channel<DecodeJob>();
    auto [dtx, drx] = core::channel<DecodeOutcome>();
    ASSERT_TRUE(spawn_decode_thread(std::move(jrx), std::move(dtx), LoopProxy{}));
    // With link_active false no picture waits for a tick, so a decoded picture is either drawn or
    // replaced by a newer one.
    handler_.emplace(FrameHandlerInit{.net = net_,
                                      .events = std::move(*events_),
                                      .jobs = std::move(jtx),
                                      .decoded = std::move(drx),
                                      .host_key_text = host_key_text(),
                                      .pacing = {.take_due = [] { return false; }, .link_active = [] { return false; }}});
  }

  void open() {
    prepare();
    if (HasFatalFailure()) return;
    thread_ = std::thread([net = net_, tx = std::move(*sender_), proxy = proxy_]() mutable {
      net_loop(std::move(net), std::move(tx), std::move(proxy));
    });
    // The sender was moved into the thread; clearing the emptied optional keeps the fixture from
    // using it by mistake.
    sender_.reset();
  }

  // Turns until `done` holds.
  bool turn_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = session_test::kPatience) {
    return eventually(
        [&] {
          auto r = handler_->handle_frames(window_);
          EXPECT_TRUE(r) << (r ? "" : r.error().one_line());
          return done();
        },
        timeout);
  }

  // The handler goes first because it holds the job sender, the event receiver and a share of the
  // net, all of which should be released before the session is taken down.
  void TearDown() override {
    handler_.reset();
    SessionTest::TearDown();
  }

  std::optional<FrameHandler> handler_;
  RecordingWindow window_;
};

TEST_F(EndToEnd, AStreamStartingOnADeltaFrameShowsNothingUntilTheKeyFrameItAskedFor) {
  peer::FullHostConfig config;
  config.start_on_delta = true;
  start_stream(std::move(config));
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(turn_until([&] { return !window_.drawn.empty(); })) << seen_text();
  EXPECT_GE(host_->stats().keyframe_requests, 1u);
  const auto gen = uint8_t(host_->generation());
  // The first picture already has to show the full colour, which proves that drawing began on the
  // key frame.
  EXPECT_EQ(colour_of(window_.drawn.front(), {gen}), gen);
  EXPECT_EQ(net_->counters.decode_errors.load(), 0u) << "a delta frame reached the decoder";
}

TEST_F(EndToEnd, AfterAGenerationChangeOnlyTheNewColourIsShown) {
  start_stream({});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(turn_until([&] { return window_.drawn.size() >= 5; }));
  const auto a = uint8_t(host_->generation());
  host_->change_generation();
  const auto b = uint8_t(host_->generation());
  ASSERT_NE(a, b);
  // Counted from before the turn that takes the new configuration in.
  size_t at_switch = window_.drawn.size();
  ASSERT_TRUE(turn_until([&] {
    // Checked after each turn, so at_switch keeps the count from the last turn still in generation
    // 1. If that was 7 and the switching turn draws an eighth picture, index 7 is checked as well.
    // The 2 counts the handler's configurations and is not the host's generation number.
    if (handler_->generation() == 2) return true;
    at_switch = window_.drawn.size();
    return false;
  }));
  ASSERT_TRUE(turn_until([&] { return window_.drawn.size() >= at_switch + 10; }));
  for (size_t i = at_switch; i < window_.drawn.size(); ++i)
    EXPECT_EQ(colour_of(window_.drawn[i], {a, b}), b) << "picture " << i << " of " << window_.drawn.size();
  const pace::Period p = pace::take_period();
  // Nothing may go missing: without a pacing queue, each decoded picture was either shown or
  // replaced.
  EXPECT_EQ(p.presented + p.replaced, p.decoded);
}

}  // namespace
}  // namespace varnel::client
