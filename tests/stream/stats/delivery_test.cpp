// A report delivered in a running session: its lines on the console, its
// pacing summary for the Debug page, and its ReceiverReport at the host.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "stream/stats.h"
#include "session/net_thread/session_fixture.h"
#include "stream/stats/stats_fixture.h"

namespace varnel::client::stats_test {
namespace {

using session_test::SessionTest;
using test_support::eventually;
namespace pc = proto::control;

// Runs a real session against a test host and collects the receiver reports that arrive there.
// `mutex_` guards `received_`, which the message handler fills while the test polls it.
class Delivery : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    start_host();
    // A failed assertion inside `start_host` leaves only that function, so the failure has to be
    // checked here before `host_` is used.
    if (HasFatalFailure()) return;
    // The handler is in place before the session opens, so no early report can slip past it.
    host_->router().on(pc::ControlMessage::kReceiverReport, [this](peer::TestHost&, const pc::ControlMessage& m) {
      std::lock_guard lock(mutex_);
      received_.push_back(m.receiver_report());
    });
    open();
    if (HasFatalFailure()) return;
    // `open` returning is not enough: the test waits until the session has its sealer before it
    // delivers a report.
    ASSERT_TRUE(eventually([&] { return net_->has_sealer(); })) << output();
  }

  // Returns a copy made under the lock, so the caller can read it while more reports arrive.
  std::vector<pc::ReceiverReport> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

  // What `deliver` wrote to its own stream.
  static std::string written(std::FILE* file) {
    // A stream that was just written must be repositioned before it is read; this also starts the
    // reading at the first line.
    std::rewind(file);
    std::string text;
    char buf[512];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) text.append(buf, n);
    return text;
  }

  std::mutex mutex_;
  std::vector<pc::ReceiverReport> received_;
};

TEST_F(Delivery, TheHostReceivesTheReportAndTheConsoleItsLines) {
  StatsInputs in;
  in.presented = 30;
  // 5.5 ms of decoding must arrive at the host as 5500 µs.
  in.decode = samples({5.5});
  in.pacing = PacingCase{.paced = false, .max_fps = 60, .presented = 30, .arrived = 30}.reading();
  in.stall = off_main_thread();
  in.audio = audio_second({.received = 100, .played = 100}, 3, 3);
  // The session's own counters, a second apart.
  const NetReading before = read_net(*net_);
  const NetReading now = read_net(*net_);
  const StatsReport report = compose_report(before, now, EventCounts{}, in, 1.0);

  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  deliver(report, *net_, file);
  const std::string lines = written(file);
  std::fclose(file);

  ASSERT_TRUE(eventually([&] { return !received().empty(); })) << output();
  const pc::ReceiverReport got = received().front();
  EXPECT_EQ(got.summary(), report.summary);
  EXPECT_EQ(got.frames_decoded(), 30u);
  EXPECT_EQ(got.decode_us(), 5500u);
  EXPECT_EQ(got.jitter_us(), 0u);
  EXPECT_EQ(got.render_us(), 0u);

  // Pacing, client and audio each give one line, in that order, and each is written with its own
  // line end.
  ASSERT_EQ(report.lines.size(), 3u);
  EXPECT_EQ(lines, report.lines[0] + "\n" + report.lines[1] + "\n" + report.lines[2] + "\n");
  // Searching backwards from position 0 can match only there, so this checks how the text begins.
  EXPECT_EQ(lines.rfind("affichage : à l'arrivée · AUCUN battement", 0), 0u) << lines;
  EXPECT_EQ(display_summary(), report.pacing_shown);
}

// The old summary is set first, so finding none afterwards proves that it was cleared. The report
// itself still goes to the host.
TEST_F(Delivery, ASecondWithoutPacingLineClearsTheDebugPagesSummary) {
  set_display_summary("ancien résumé");
  const StatsReport report = compose_report(read_net(*net_), read_net(*net_), EventCounts{}, StatsInputs{}, 1.0);
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  deliver(report, *net_, file);
  std::fclose(file);
  EXPECT_EQ(display_summary(), std::nullopt);
  ASSERT_TRUE(eventually([&] { return !received().empty(); })) << output();
}

// No host answers here: the snapshot goes into the slot shared with the session's paths.
// Delivering twice shows that the slot holds one value and not a queue.
TEST(DeliveryToTheSlot, ABrokeredSessionKeepsTheLatestSnapshotForItsSignallingThread) {
  auto bound = net::socket(core::SocketAddr::v4(127, 0, 0, 1, 0));
  ASSERT_TRUE(bound);
  auto [tx, rx] = core::channel<PathNote>();
  auto slot = std::make_shared<Guarded<std::optional<nlohmann::json>>>();
  const auto host = core::SocketAddr::v4(127, 0, 0, 1, 9);
  auto net = Net::create(NetInit{.socket = std::move(*bound),
                                 .host_addr = host,
                                 .paths = Paths{.notes = std::move(tx), .direct = host, .stats = slot}});
  StatsInputs in;
  in.presented = 30;
  const StatsReport first = compose_report(read_net(*net), read_net(*net), EventCounts{}, in, 1.0);
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  deliver(first, *net, file);
  EXPECT_EQ(slot->get(), first.snapshot);
  EXPECT_EQ((*slot->get())["fps"], 30);
  in.presented = 60;
  const StatsReport second = compose_report(read_net(*net), read_net(*net), EventCounts{}, in, 1.0);
  deliver(second, *net, file);
  std::fclose(file);
  EXPECT_EQ((*slot->get())["fps"], 60);  // the newest replaces the older one
}

}  // namespace
}  // namespace varnel::client::stats_test
