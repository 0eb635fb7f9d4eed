// The times a main frame carries on its way to the screen: stamped when the
// main thread takes it, around its decode (on the "decode" thread or on the
// main thread) and around its drawing, and handed to the measuring hook
// once per presented picture, with the sequence number of the whole frame
// as the network thread posted it.
#include <optional>
#include <vector>

#include "stream/decode_thread.h"
#include "stream/frame_handling.h"
#include "stream/decode/decode_fixture.h"
#include "support/temp_home.h"

namespace varnel::client {
namespace {

using namespace decode_test;

struct Case {
  const char* name;
  bool decode_thread;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FrameTimesTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    home_.emplace("varnel-frame-times");
    ASSERT_TRUE(home_->made());
    net_ = idle_net();
    auto [etx, erx] = core::channel<NetEvent>();
    events_.emplace(etx);
    FrameHandlerInit init{.net = net_, .events = std::move(erx), .host_key_text = "Y2xlZiBkdSBob3N0"};
    if (GetParam().decode_thread) {
      auto [jtx, jrx] = core::channel<DecodeJob>();
      auto [dtx, drx] = core::channel<DecodeOutcome>();
      ASSERT_TRUE(spawn_decode_thread(std::move(jrx), std::move(dtx), LoopProxy{}));
      init.jobs = std::move(jtx);
      init.decoded = std::move(drx);
    }
    init.pacing.take_due = [] { return false; };
    init.pacing.link_active = [] { return false; };  // each picture is shown as it comes
    init.on_presented = [this](const FrameTimes& t) { seen_.push_back(t); };
    handler_.emplace(std::move(init));
  }
  void TearDown() override {
    handler_.reset();
    home_.reset();
  }

  void push(NetEvent event) { ASSERT_TRUE(events_->send(std::move(event))); }

  // Turns until `count` pictures in all were drawn.
  bool drawn(size_t count) {
    return eventually([&] {
      EXPECT_TRUE(handler_->handle_frames(window_));
      return window_.drawn.size() >= count;
    });
  }

  std::optional<test_support::TempHome> home_;
  std::shared_ptr<Net> net_;
  std::optional<NetEventSender> events_;
  std::optional<FrameHandler> handler_;
  RecordingWindow window_;
  std::vector<FrameTimes> seen_;
};

TEST_P(FrameTimesTest, EachPresentedPictureReportsItsFramesStepsInOrder) {
  const auto& units = h264_units(4);
  ASSERT_EQ(units.size(), 4u);
  push(frame_event(units[0].bytes, true));  // before any configuration: taken, counted, dropped
  push(config_event(stream_config()));
  push(frame_event(units[1].bytes, false, 0, 0, /*salvaged=*/true));  // a salvaged part is no whole frame
  for (size_t i = 0; i < units.size(); ++i) {
    push(frame_event(units[i].bytes, units[i].key, 1'000 * (i + 1)));
    ASSERT_TRUE(drawn(i + 1)) << "picture " << i + 1 << " never drawn";
  }

  ASSERT_EQ(seen_.size(), window_.drawn.size());
  for (size_t i = 0; i < seen_.size(); ++i) {
    const FrameTimes& t = seen_[i];
    SCOPED_TRACE(testing::Message() << "picture " << i + 1);
    EXPECT_EQ(t.seq, i + 2);
    EXPECT_GT(t.taken_us, 0u);
    EXPECT_LE(t.taken_us, t.decode_start_us);
    EXPECT_LE(t.decode_start_us, t.decode_end_us);
    EXPECT_LE(t.decode_end_us, t.draw_start_us);
    EXPECT_LE(t.draw_start_us, t.draw_end_us);
    if (i > 0) {
      EXPECT_GE(t.taken_us, seen_[i - 1].draw_end_us) << "each frame was pushed after the previous one was drawn";
    }
  }
}

TEST_P(FrameTimesTest, APictureDroppedUnseenReportsNothing) {
  const auto& units = h264_units(3);
  ASSERT_EQ(units.size(), 3u);
  push(config_event(stream_config()));
  for (const auto& unit : units) push(frame_event(unit.bytes, unit.key));
  // Every result in one turn when the decoding is done here; with the
  // decode thread they may come over a few turns.
  ASSERT_TRUE(eventually([&] {
    EXPECT_TRUE(handler_->handle_frames(window_));
    return !seen_.empty() && seen_.back().seq == 3;
  })) << "the newest frame was never shown";
  ASSERT_EQ(seen_.size(), window_.drawn.size());
  for (size_t i = 1; i < seen_.size(); ++i) EXPECT_GT(seen_[i].seq, seen_[i - 1].seq);
}

INSTANTIATE_TEST_SUITE_P(Decoders, FrameTimesTest,
                         ::testing::Values(Case{"OnTheDecodeThread", true}, Case{"OnTheMainThread", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnel::client
