// The once-a-second statistics of a live stream against what the test host
// really sent: the full test host streams through a lossy link to a client
// whose network thread, frame handling and statistics run as in a stream
// (frames decoded and "drawn" into a window that only counts them). Each
// second's figures (frames, bytes, packets lost) and the console lines
// printed from them are held against the host's and the link's counters
// read at the same moment.
//
// At each report's edge the host holds its next frames until the client
// has taken in every datagram the host sent and the link let through, so
// that a second ends between frames however far a loaded machine lets the
// client fall behind. What may still cross an edge is small and the same on
// any machine: a resend asked for after the edge, an answer of the host's
// plug-ins, the last frames' losses not yet seen; the tolerances below are
// that and the rounding of the lines.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "stream/frame_handling.h"
#include "session/net_loop.h"
#include "stream/stats.h"
#include "session/stream_net.h"
#include "session/net/socket.h"
#include "session/opts.h"
#include "session/media/session_rig.h"
#include "core/channel.h"
#include "peer/full_host.h"
#include "peer/lossy_link.h"
#include "render/pace.h"
#include "support/temp_home.h"

namespace varnel::client {
namespace {

using namespace std::chrono_literals;

constexpr int kReports = 3;

// The main window reduced to a counter of the pictures it was given.
class CountingWindow : public StreamWindow {
 public:
  bool attached() const override { return true; }
  core::Result<void> draw_main(const codec::DecodedFrame&) override {
    ++drawn;
    return {};
  }
  void update_title() override {}
  void sync_extras() override {}
  core::Result<std::unique_ptr<ExtraWindow>> open_extra_window(const std::string&) override {
    return std::unexpected(core::Error("no extra windows"));
  }
  std::optional<render::gpu::Scaling> scaling() const override { return std::nullopt; }
  void set_max_frame_latency(uint32_t) override {}
  void text_focus(bool) override {}
  void request_repaint() override {}

  uint64_t drawn = 0;
};

// The main thread's sleep between wakes.
class Waker {
 public:
  void wake() {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    cv_.notify_one();
  }
  void wait(std::chrono::milliseconds at_most) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, at_most, [&] { return woken_; });
    woken_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// What the host and the link had done by one instant.
struct Outside {
  uint64_t frames_sent = 0;
  uint64_t fragments_sent = 0;
  uint64_t datagrams_out = 0;
  uint64_t wire_bytes_out = 0;
  uint64_t dropped = 0;  // datagrams the link lost on their way to the client
  uint64_t dropped_bytes = 0;
};

// One report with what happened outside during its window.
struct Second {
  StatsReport report;
  double elapsed_s = 0;
  Outside outside;  // during the window
  uint64_t replaced = 0;
  uint64_t drawn = 0;
  std::string printed;  // what deliver printed
};

Outside minus(const Outside& a, const Outside& b) {
  return {a.frames_sent - b.frames_sent, a.fragments_sent - b.fragments_sent, a.datagrams_out - b.datagrams_out,
          a.wire_bytes_out - b.wire_bytes_out, a.dropped - b.dropped, a.dropped_bytes - b.dropped_bytes};
}

struct LinkCase {
  const char* name;
  double drop_to_client;
  uint64_t seed;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

// A whole session: host, link, client network thread, frame handling and
// the statistics clock, driven from the test's thread.
class StatsSession {
 public:
  explicit StatsSession(const LinkCase& link_case) : home_("varnel-stream-stats") {
    ::setenv("SDL_AUDIODRIVER", "dummy", 0);
    pace::set_paced(false);  // pictures are shown as they come

    peer::FullHostConfig config;
    config.audio = false;
    config.cursor = false;
    config.video_kbps = 1'500;  // several fragments per frame
    config.hold_frames = [this] {
      if (!hold_.load()) return false;
      held_looks_.fetch_add(1);
      return true;
    };
    auto host = peer::FullHost::start(std::move(config));
    if (!host) {
      ADD_FAILURE() << "host: " << host.error().one_line();
      return;
    }
    host_ = std::move(*host);
    peer::LossyLinkConfig link;
    link.peer = host_->host().addr();
    link.drop_to_client = link_case.drop_to_client;
    link.seed = link_case.seed;
    link.on_dropped_to_client = [this](core::ByteView datagram) {
      dropped_.fetch_add(1);
      dropped_bytes_.fetch_add(datagram.size());
    };
    auto started = peer::LossyLink::start(link);
    if (!started) {
      ADD_FAILURE() << "link: " << started.error().one_line();
      return;
    }
    link_ = std::move(*started);

    auto session = session_media::loopback_session(link_->addr(), host_->host().public_key(), 640, 360, 30);
    if (!session) return;
    session_.emplace(std::move(*session));
    net_ = session_->net;

    auto [tx, rx] = core::channel<NetEvent>();
    const LoopProxy proxy([this] { waker_.wake(); });
    // Main pictures are decoded on this thread: the figures do not depend
    // on where the decoder runs.
    frames_ = std::make_unique<FrameHandler>(FrameHandlerInit{.net = net_, .events = std::move(rx)});
    net_thread_ = std::thread([net = net_, tx = std::move(tx), proxy] { net_loop(net, tx, proxy); });
  }

  ~StatsSession() {
    if (net_) net_->end_slot()->set(std::string("fin du test"));
    if (net_thread_.joinable()) net_thread_.join();
    frames_.reset();
    if (session_) session_->playback.stop();
    if (link_) link_->stop();
    if (host_) host_->stop();
  }

  bool ok() const { return net_ != nullptr; }

  // Turns of the main thread until a picture was drawn and the round trip
  // is known; false on time-out.
  bool wait_streaming(std::chrono::milliseconds timeout = 10s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (!turn()) return false;
      if (window_.drawn > 0 && net_->rtt_us.load() != 0) return true;
    }
    return false;
  }

  // Runs the stream for `count` reports, each taken once it is due and the
  // host and the client have settled.
  std::vector<Second> run_reports(int count) {
    std::vector<Second> seconds;
    (void)frames_->take_figures();
    (void)take_pacing();
    window_.drawn = 0;
    if (!settle()) return seconds;
    auto last = std::chrono::steady_clock::now();
    StatsClock clock(last, read_net(*net_));
    Outside before = outside();
    hold_.store(false);
    while (int(seconds.size()) < count) {
      if (!turn()) break;
      if (!clock.due(std::chrono::steady_clock::now())) continue;
      if (!settle()) break;
      const auto now = std::chrono::steady_clock::now();
      StatsInputs inputs = stats_inputs(frames_->take_figures());
      inputs.stall = stall_facts(AppState::Active, std::string("SDL"));
      const Outside at = outside();
      Second second;
      second.report = clock.take(now, read_net(*net_), inputs);
      second.elapsed_s = std::chrono::duration<double>(now - last).count();
      second.outside = minus(at, before);
      second.replaced = inputs.pacing.period.replaced;
      second.drawn = std::exchange(window_.drawn, 0);
      second.printed = printed_by_deliver(second.report);
      before = at;
      last = now;
      seconds.push_back(std::move(second));
      hold_.store(false);
    }
    return seconds;
  }

  std::optional<std::string> error;

 private:
  bool turn() {
    waker_.wait(10ms);
    if (auto done = frames_->handle_frames(window_); !done) {
      error = done.error().one_line();
      return false;
    }
    return true;
  }

  // Holds the host's new frames and turns until the host has looked at the
  // hold (a frame it was encoding has then left whole) and the client has
  // received every datagram sent and not dropped, resends included; the
  // hold stays on for the caller to lift. False, with `error` set, when
  // that never comes.
  bool settle(std::chrono::seconds patience = 120s) {
    const uint64_t looks = held_looks_.load();
    hold_.store(true);
    const auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until) {
      if (!turn()) return false;
      if (held_looks_.load() == looks) continue;
      const Outside o = outside();
      const uint64_t received = read_net(*net_).counts[size_t(EventCounter::RxPackets)];
      if (received + o.dropped >= o.datagrams_out) return true;
    }
    error = "the client never received what the host sent";
    return false;
  }

  Outside outside() const {
    const peer::FullHost::Stats s = host_->stats();
    return {s.frames_sent, s.fragments_sent, s.datagrams_out, s.wire_bytes_out, dropped_.load(),
            dropped_bytes_.load()};
  }

  std::string printed_by_deliver(const StatsReport& report) {
    char* text = nullptr;
    size_t size = 0;
    std::FILE* out = ::open_memstream(&text, &size);
    if (out == nullptr) return {};
    deliver(report, *net_, out);
    std::fclose(out);
    std::string printed(text, size);
    std::free(text);
    return printed;
  }

  test_support::TempHome home_;
  std::unique_ptr<peer::FullHost> host_;
  std::unique_ptr<peer::LossyLink> link_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> dropped_bytes_{0};
  std::atomic<bool> hold_{false};
  std::atomic<uint64_t> held_looks_{0};  // the host's looks at a hold
  std::optional<NetSession> session_;
  std::shared_ptr<Net> net_;
  Waker waker_;
  CountingWindow window_;
  std::unique_ptr<FrameHandler> frames_;
  std::thread net_thread_;
};

// The figures a console line or a summary shows, read back from its text.
struct ClientLine {
  double fps = -1;
  double mbps = -1;
  uint64_t frames_lost = 0;
};

std::optional<ClientLine> client_line(const std::string& printed) {
  static const std::regex pattern(
      R"(client : ([0-9]+) img/s · ([0-9]+\.[0-9]) Mbit/s · .* images perdues ([0-9]+) \(dont)");
  std::smatch m;
  if (!std::regex_search(printed, m, pattern)) return std::nullopt;
  return ClientLine{std::stod(m[1]), std::stod(m[2]), std::stoull(m[3])};
}

struct PacketFigures {
  uint64_t lost = 0;
  uint64_t out_of = 0;
};

std::optional<PacketFigures> summary_packets(const std::string& summary) {
  static const std::regex pattern(R"(paquets perdus ([0-9]+) sur ([0-9]+))");
  std::smatch m;
  if (!std::regex_search(summary, m, pattern)) return std::nullopt;
  return PacketFigures{std::stoull(m[1]), std::stoull(m[2])};
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

uint64_t count(const StatsReport& r, EventCounter which) { return count_of(r.hud.last, which); }

class StreamStats : public ::testing::TestWithParam<LinkCase> {};

TEST_P(StreamStats, EachSecondAgreesWithWhatTheHostSentAndTheLinkLost) {
  StatsSession session(GetParam());
  ASSERT_TRUE(session.ok());
  ASSERT_TRUE(session.wait_streaming()) << session.error.value_or("no picture within 10 s");
  const std::vector<Second> seconds = session.run_reports(kReports);
  ASSERT_FALSE(session.error) << *session.error;
  ASSERT_EQ(seconds.size(), size_t(kReports));

  Outside whole;
  uint64_t assembled = 0, frames_lost = 0, salvaged = 0, lost_packets = 0, client_bytes = 0, decoded = 0;
  for (size_t i = 0; i < seconds.size(); ++i) {
    const Second& s = seconds[i];
    const Outside& o = s.outside;
    const StatsReport& r = s.report;
    SCOPED_TRACE(fmt::format("second {}: {:.3f} s, host sent {} frames in {} datagrams ({} B), link lost {}", i + 1,
                             s.elapsed_s, o.frames_sent, o.datagrams_out, o.wire_bytes_out, o.dropped));
    ASSERT_GT(o.frames_sent, 0u);
    // What may be on its way at either edge of the second.
    const uint64_t per_frame = o.fragments_sent / o.frames_sent + 1;
    const uint64_t edge_datagrams = 2 * per_frame + 4;
    const double edge_bytes = double(2 * o.wire_bytes_out / o.frames_sent + 4'096);

    // A report comes once a second, never sooner.
    EXPECT_GE(s.elapsed_s, 1.0);
    EXPECT_EQ(occurrences(s.printed, "client : "), 1u) << s.printed;

    // Frames: each frame the host sent was assembled or given up as lost.
    const uint64_t took = count(r, EventCounter::Frames) + count(r, EventCounter::FramesLost);
    EXPECT_NEAR(double(took), double(o.frames_sent), 3.0);

    // Bytes: what left the host less what the link lost.
    const double received_bytes = double(o.wire_bytes_out) - double(o.dropped_bytes);
    const double host_mbps = received_bytes * 8.0 / s.elapsed_s / 1e6;
    EXPECT_NEAR(r.hud.mbps, host_mbps, edge_bytes * 8.0 / s.elapsed_s / 1e6);

    // Packets: every datagram the host sealed was received or counted lost,
    // and the lost ones are those the link dropped.
    const uint64_t received = count(r, EventCounter::RxPackets);
    const uint64_t lost = count(r, EventCounter::LostPackets);
    EXPECT_NEAR(double(received + lost), double(o.datagrams_out), double(edge_datagrams));
    EXPECT_NEAR(double(lost), double(o.dropped), 3.0);
    const double share = double(o.dropped) / double(o.datagrams_out);
    EXPECT_NEAR(r.receiver.loss(), share, (4.0 + double(edge_datagrams) * share) / double(o.datagrams_out));

    // The console line and the summary show the same figures, rounded.
    const auto line = client_line(s.printed);
    ASSERT_TRUE(line) << s.printed;
    EXPECT_NEAR(line->mbps, host_mbps, 0.05 + edge_bytes * 8.0 / s.elapsed_s / 1e6);
    EXPECT_EQ(line->frames_lost, count(r, EventCounter::FramesLost));
    EXPECT_EQ(line->fps, std::round(double(s.drawn) / s.elapsed_s));
    const auto packets = summary_packets(r.summary);
    ASSERT_TRUE(packets) << r.summary;
    EXPECT_NEAR(double(packets->lost), double(o.dropped), 3.0);
    EXPECT_NEAR(double(packets->out_of), double(o.datagrams_out), double(edge_datagrams));
    EXPECT_EQ(r.receiver.frames_dropped(), count(r, EventCounter::FramesLost));
    EXPECT_EQ(r.receiver.frames_decoded(), s.drawn);

    whole.frames_sent += o.frames_sent;
    whole.datagrams_out += o.datagrams_out;
    whole.wire_bytes_out += o.wire_bytes_out;
    whole.dropped += o.dropped;
    whole.dropped_bytes += o.dropped_bytes;
    assembled += count(r, EventCounter::Frames);
    frames_lost += count(r, EventCounter::FramesLost);
    salvaged += count(r, EventCounter::Salvaged);
    lost_packets += lost;
    client_bytes += uint64_t(std::llround(r.hud.mbps * s.elapsed_s * 1e6 / 8.0));
    decoded += s.drawn + s.replaced;
  }

  // Over the whole run only what crossed its two ends is uncertain.
  SCOPED_TRACE(fmt::format("whole run: host sent {} frames, {} datagrams, link lost {}", whole.frames_sent,
                           whole.datagrams_out, whole.dropped));
  EXPECT_NEAR(double(assembled + frames_lost), double(whole.frames_sent), 3.0);
  EXPECT_NEAR(double(lost_packets), double(whole.dropped), 3.0);
  EXPECT_NEAR(double(client_bytes), double(whole.wire_bytes_out - whole.dropped_bytes),
              2.0 * double(whole.wire_bytes_out) / double(whole.frames_sent) + 4'096);
  // Every picture shown or replaced came from a frame that arrived (whole,
  // or a salvaged part), and most frames that arrived were shown.
  EXPECT_LE(decoded, assembled + salvaged + 2);
  EXPECT_GE(double(decoded), 0.8 * double(assembled));
  if (GetParam().drop_to_client == 0) {
    EXPECT_EQ(lost_packets, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Links, StreamStats,
                         ::testing::Values(LinkCase{"Clean", 0.0, 1}, LinkCase{"ThreePercentLost", 0.03, 7}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnel::client
