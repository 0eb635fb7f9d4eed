// Salvaged parts of a lost frame reach the main thread unless VARNEL_PARTIAL
// is exactly "0". The host's own stream is hushed and two frames are cut
// by hand: the first loses its second part, the second arrives whole.
#include "peer/fragmenter.h"
#include "session_fixture.h"

namespace varnel::client::session_test {
namespace {

struct PartialCase {
  const char* name;
  std::optional<const char*> value;  // none: unset
  bool posted;
};

class Partial : public SessionTest, public ::testing::WithParamInterface<PartialCase> {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("VARNEL_PARTIAL")) old_value_ = old;
    if (GetParam().value)
      ::setenv("VARNEL_PARTIAL", *GetParam().value, 1);
    else
      ::unsetenv("VARNEL_PARTIAL");
    SessionTest::SetUp();
  }
  void TearDown() override {
    SessionTest::TearDown();
    if (old_value_)
      ::setenv("VARNEL_PARTIAL", old_value_->c_str(), 1);
    else
      ::unsetenv("VARNEL_PARTIAL");
  }

  // The next frame event of the frames cut by hand (ids above `after`):
  // frames of the host's own stream may still be on their way when it
  // falls silent.
  std::optional<NetEvent::Frame> next_frame_after(uint32_t after) {
    while (auto frame = next<NetEvent::Frame>()) {
      if (frame->frame.frame_id > after) return frame;
    }
    return std::nullopt;
  }

  // Sends the frame's fragments as the host, those of `skip_part` excepted.
  void send_frame(core::ByteView access_unit, uint32_t frame_id, size_t parts, std::optional<size_t> skip_part) {
    peer::FrameLayout layout;
    layout.frame_id = frame_id;
    layout.generation = static_cast<uint8_t>(host_->generation());
    layout.parts = parts;
    auto fragments = peer::fragment(access_unit, layout);
    ASSERT_TRUE(fragments) << fragments.error().one_line();
    for (const auto& f : *fragments) {
      if (skip_part && f.part() == *skip_part) continue;
      ASSERT_TRUE(host_->host().send_payload(f.payload));
    }
  }

  std::optional<std::string> old_value_;
};

// An H.264 coded slice (type 1) behind a 4-byte start code, no start code inside.
core::Bytes slice_unit(uint8_t fill) {
  core::Bytes unit = {0, 0, 0, 1, 0x41};
  unit.resize(200, fill);
  return unit;
}

TEST_P(Partial, SalvagedPartsOfALostFrameFollowTheVariable) {
  // The first frame is given up when the second is whole, never by a clock
  // that a busy machine runs past.
  limits_ = patient_limits();
  // The highest id of the host's own stream, every frame that left counted.
  auto last_sent = std::make_shared<std::atomic<uint32_t>>(0);
  peer::FullHostConfig config;
  config.frame_sent = [last_sent](uint8_t stream, uint32_t id, core::ByteView, bool) {
    if (stream == 0 && id > *last_sent) *last_sent = id;
  };
  start_host(std::move(config));
  open();
  ASSERT_TRUE(next<NetEvent::Config>()) << seen_text();
  ASSERT_TRUE(next<NetEvent::Frame>()) << seen_text();
  host_->set_silent(true);
  const uint32_t last = *last_sent;
  seen_.clear();
  const uint64_t salvaged_before = net_->counters.salvaged.load();

  // Two equal parts, one slice each: the second part of the first frame is lost.
  core::Bytes two_slices = slice_unit(0x55);
  const core::Bytes second = slice_unit(0x66);
  two_slices.insert(two_slices.end(), second.begin(), second.end());
  send_frame(two_slices, last + 10, 2, 1);
  send_frame(slice_unit(0x77), last + 11, 1, std::nullopt);

  auto frame = next_frame_after(last);
  ASSERT_TRUE(frame) << seen_text();
  if (GetParam().posted) {
    EXPECT_TRUE(frame->frame.salvaged);
    EXPECT_EQ(frame->frame.frame_id, last + 10);
    EXPECT_EQ(frame->frame.data, slice_unit(0x55));
    // (A frame of the host's own that the silence cut short may have been
    // salvaged too.)
    EXPECT_GE(net_->counters.salvaged.load(), salvaged_before + 1);
    frame = next_frame_after(last);
    ASSERT_TRUE(frame) << seen_text();
  } else {
    EXPECT_EQ(net_->counters.salvaged.load(), salvaged_before);
  }
  EXPECT_FALSE(frame->frame.salvaged);
  EXPECT_EQ(frame->frame.frame_id, last + 11);
  EXPECT_GE(net_->counters.frames_lost.load(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Values, Partial,
                         ::testing::Values(PartialCase{"Unset", std::nullopt, true},
                                           PartialCase{"One", "1", true},
                                           PartialCase{"DoubleZero", "00", true},
                                           PartialCase{"Empty", "", true},
                                           PartialCase{"Zero", "0", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnel::client::session_test
