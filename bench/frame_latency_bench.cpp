// Per-frame latency of the receive-to-screen path, stage by stage, on the
// real pipeline: the full test host streams over loopback to a client
// network thread, whose frames go through the main thread's frame handling
// to the "decode" thread and back, through the pacing queue, and are drawn
// by the GPU presenter into an offscreen window.
//
// Stages of each presented frame (µs, process clock):
//   reassembly  the last fragment read off the socket -> frame posted
//   handover    posted -> the decode thread starts on it (main thread wake,
//               draining, the job channel)
//   decode      the decoder call
//   queue       decoded -> drawing starts (the decode result, the main
//               thread's wake, the pacing queue)
//   draw        drawing and the buffer swap
//   total       the last fragment read -> swap done
// each reported at p50 and p99 as counters, with the number of frames.
//
// Run it headless on Mesa's software rasteriser:
//   cmake -G Ninja -S . -B build-rel -DCMAKE_BUILD_TYPE=Release -DVARNEL_BENCH=ON
//   cmake --build build-rel --target frame_latency_bench
//   SDL_VIDEODRIVER=offscreen LIBGL_ALWAYS_SOFTWARE=1 SDL_AUDIODRIVER=dummy build-rel/bench/frame_latency_bench
// The argument `paced` picks presentation on arrival (0) or waiting for
// the display link's tick (1, the link at 60 Hz).
//
// The network thread is driven turn by turn here so that the arrival of
// each datagram can be read: the socket is polled, the clock read the
// moment it is readable (or, with datagrams already waiting, the moment
// the thread comes back for the next one, as its own arrival stamp is),
// and the turn that reads the datagram follows. A turn in which the
// assembled-frame count grew posted a frame; "posted" is read when that
// turn returns, so reassembly includes the rest of the turn. These
// readings are paired with the presented frame of the same sequence
// number once the run is over.
#include <benchmark/benchmark.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "stream/decode_thread.h"
#include "stream/frame_handling.h"
#include "session/net_loop.h"
#include "session/stream_net.h"
#include "session/net/socket.h"
#include "session/opts.h"
#include "core/channel.h"
#include "core/clock.h"
#include "peer/full_host.h"
#include "platform/event_loop.h"
#include "platform/window.h"
#include "render/pace.h"
#include "render/presenter.h"
#include "support/software_gl.h"

namespace {

namespace client = varnel::client;
namespace peer = varnel::peer;
namespace platform = varnel::platform;
using namespace std::chrono_literals;

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 720;
constexpr uint32_t kFps = 60;
constexpr uint32_t kVideoKbps = 6'000;
constexpr auto kWarmUp = 1s;
constexpr auto kMeasured = 5s;
// More than the frames of one run; sequence numbers index these.
constexpr size_t kMaxFrames = 4'096;

// The network side of one frame.
struct NetTimes {
  uint64_t arrived_us = 0;
  uint64_t posted_us = 0;
};

// The stream window reduced to its main presenter: upload and draw, no
// overlay, no extra displays.
class BenchWindow : public client::StreamWindow {
 public:
  BenchWindow(std::unique_ptr<platform::Window> window, varnel::render::gpu::Presenter presenter)
      : window_(std::move(window)), presenter_(std::move(presenter)) {}
  // The presenter goes before the window it draws into.
  ~BenchWindow() override { presenter_.reset(); }

  bool attached() const override { return true; }
  varnel::core::Result<void> draw_main(const varnel::codec::DecodedFrame& picture) override {
    presenter_->upload(varnel::render::gpu::PictureView{picture.buffer.data(), picture.buffer.width(),
                                                        picture.buffer.height(), picture.buffer.stride()});
    std::optional<varnel::render::gpu::OverlayFrame> none;
    if (auto drawn = presenter_->draw(none); !drawn) return std::unexpected(drawn.error().to_error());
    return {};
  }
  void update_title() override {}
  void sync_extras() override {}
  varnel::core::Result<std::unique_ptr<client::ExtraWindow>> open_extra_window(const std::string&) override {
    return std::unexpected(varnel::core::Error("no extra windows here"));
  }
  std::optional<varnel::render::gpu::Scaling> scaling() const override { return std::nullopt; }
  void set_max_frame_latency(uint32_t) override {}
  void text_focus(bool) override {}
  void request_repaint() override {}

 private:
  std::unique_ptr<platform::Window> window_;
  std::optional<varnel::render::gpu::Presenter> presenter_;
};

// Hands each Wake to frame handling, as the stream does.
class Dispatch : public platform::AppHandler {
 public:
  Dispatch(client::FrameHandler& frames, client::StreamWindow& window) : frames_(frames), window_(window) {}
  void event(platform::EventLoop&, const platform::Event& event) override {
    if (!std::holds_alternative<platform::Wake>(event)) return;
    if (auto done = frames_.handle_frames(window_); !done && !error) error = done.error().one_line();
  }
  void about_to_wait(platform::EventLoop& loop) override {
    // The pacing fallback needs a turn now and then even without a wake.
    loop.set_control_flow(platform::ControlFlow::wait_until(platform::Instant::clock::now() + 5ms));
  }
  std::optional<std::string> error;

 private:
  client::FrameHandler& frames_;
  client::StreamWindow& window_;
};

// The network thread driven turn by turn, noting when each frame's last
// datagram was read and when the frame was posted.
class NetDriver {
 public:
  NetDriver(std::shared_ptr<client::Net> net, std::unique_ptr<client::NetThread> thread)
      : net_(std::move(net)), thread_(std::move(thread)), times_(kMaxFrames) {
    worker_ = std::thread([this] { run(); });
  }
  ~NetDriver() { stop(); }

  void stop() {
    stop_.store(true);
    if (worker_.joinable()) worker_.join();
  }
  // After stop: the readings by sequence number (index 0 unused).
  const std::vector<NetTimes>& times() const { return times_; }
  bool ended() const { return ended_.load(); }

 private:
  void run() {
    const int fd = net_->socket().fd();
    auto& frames = net_->counters.frames;
    while (!stop_.load()) {
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      const bool readable = ::poll(&p, 1, 5) > 0;
      const uint64_t arrived = varnel::core::now_us();
      const uint64_t before = frames.load(std::memory_order_relaxed);
      if (!thread_->turn()) {
        ended_.store(true);
        return;
      }
      const uint64_t after = frames.load(std::memory_order_relaxed);
      if (readable && after == before + 1 && after < times_.size())
        times_[after] = NetTimes{arrived, varnel::core::now_us()};
    }
  }

  std::shared_ptr<client::Net> net_;
  std::unique_ptr<client::NetThread> thread_;
  std::vector<NetTimes> times_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::thread worker_;
};

// A sorted sample read at percentiles.
double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, size_t(double(v.size() - 1) * p + 0.5));
  return v[i];
}

platform::EventLoop* event_loop() {
  // One loop per process, made on the main thread.
  static std::unique_ptr<platform::EventLoop> loop = [] {
    varnel::test_support::use_software_gl();
    ::setenv("SDL_AUDIODRIVER", "dummy", 0);
    auto made = platform::create_event_loop();
    return made ? std::move(*made) : nullptr;
  }();
  return loop.get();
}

void BM_FrameLatency(benchmark::State& state) {
  const bool paced = state.range(0) != 0;
  char pattern[] = "/tmp/varnel-latency-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return state.SkipWithError("no temporary HOME");
  const std::filesystem::path home = pattern;
  ::setenv("HOME", pattern, 1);
  struct RemoveHome {
    std::filesystem::path path;
    ~RemoveHome() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } remove_home{home};

  platform::EventLoop* loop = event_loop();
  if (!loop) return state.SkipWithError("no event loop (SDL video)");

  peer::FullHostConfig host_config;
  host_config.audio = false;
  host_config.cursor = false;
  host_config.video_kbps = kVideoKbps;
  auto host = peer::FullHost::start(std::move(host_config));
  if (!host) return state.SkipWithError(host.error().one_line().c_str());

  auto bound = varnel::net::socket(varnel::core::SocketAddr::v4(127, 0, 0, 1, 0));
  if (!bound) return state.SkipWithError("no client socket");
  client::NetInit init{.socket = std::move(*bound),
                       .host_addr = (*host)->host().addr(),
                       .host_name = "banc",
                       .address_text = (*host)->host().addr().to_string(),
                       .host_key = (*host)->host().public_key(),
                       .end = client::new_end_slot()};
  init.choices.resolution = std::to_string(kWidth) + "x" + std::to_string(kHeight);
  init.choices.fps = kFps;
  init.choices.codec = 1;
  init.opts = varnel::shell::default_opts();
  init.opts.no_probe = true;
  auto session = client::build_net(std::move(init));
  if (!session) return state.SkipWithError(session.error().one_line().c_str());
  std::shared_ptr<client::Net> net = session->net;

  platform::WindowAttributes attributes;
  attributes.title = "banc";
  attributes.size = {kWidth, kHeight};
  auto window = loop->create_window(attributes);
  if (!window) return state.SkipWithError(window.error().one_line().c_str());
  auto presenter = varnel::render::gpu::presenter((*window)->gpu_handle());
  if (!presenter) return state.SkipWithError(presenter.error().one_line().c_str());
  const auto size = (*window)->pixel_size();
  presenter->resize(size.width, size.height);
  BenchWindow stream_window(std::move(*window), std::move(*presenter));

  const platform::EventLoopProxy loop_proxy = loop->proxy();
  const client::LoopProxy proxy([loop_proxy] { (void)loop_proxy.wake(); });
  varnel::pace::set_paced(paced);
  std::optional<varnel::pace::Guard> pacing;
  if (paced) pacing.emplace(varnel::pace::start(kFps, [proxy] { proxy.wake(); }));

  auto [event_tx, event_rx] = varnel::core::channel<client::NetEvent>();
  auto [job_tx, job_rx] = varnel::core::channel<client::DecodeJob>();
  auto [decoded_tx, decoded_rx] = varnel::core::channel<client::DecodeOutcome>();
  if (auto spawned = client::spawn_decode_thread(std::move(job_rx), std::move(decoded_tx), proxy); !spawned)
    return state.SkipWithError(spawned.error().one_line().c_str());

  bool measuring = false;
  std::vector<client::FrameTimes> presented;
  presented.reserve(kMaxFrames);
  client::FrameHandler frames(client::FrameHandlerInit{
      .net = net,
      .events = std::move(event_rx),
      .jobs = std::move(job_tx),
      .decoded = std::move(decoded_rx),
      .host_key_text = "banc",
      .on_presented =
          [&](const client::FrameTimes& t) {
            if (measuring && presented.size() < presented.capacity()) presented.push_back(t);
          },
  });
  Dispatch dispatch(frames, stream_window);

  auto thread = client::NetThread::start(net, event_tx, proxy);
  if (!thread) return state.SkipWithError("the network thread did not start");
  NetDriver driver(net, std::move(thread));

  const auto turn_for = [&](auto duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < until && !dispatch.error && !driver.ended())
      (void)loop->run_turn(dispatch);
  };

  for (auto _ : state) {
    turn_for(kWarmUp);
    measuring = true;
    turn_for(kMeasured);
    measuring = false;
  }
  driver.stop();
  net->end_slot()->set(std::string("fin du banc"));
  session->playback.stop();
  (*host)->stop();
  if (dispatch.error) return state.SkipWithError(dispatch.error->c_str());

  std::vector<double> reassembly, handover, decode, queue, draw, total;
  size_t unpaired = 0;
  for (const auto& t : presented) {
    const NetTimes n = t.seq < driver.times().size() ? driver.times()[t.seq] : NetTimes{};
    if (n.arrived_us == 0 || n.posted_us < n.arrived_us || t.draw_end_us < n.arrived_us) {
      ++unpaired;
      continue;
    }
    reassembly.push_back(double(n.posted_us - n.arrived_us));
    // The posted reading closes the turn that posted, so a quick decode
    // thread may start before it.
    handover.push_back(t.decode_start_us > n.posted_us ? double(t.decode_start_us - n.posted_us) : 0.0);
    decode.push_back(double(t.decode_end_us - t.decode_start_us));
    queue.push_back(double(t.draw_start_us - t.decode_end_us));
    draw.push_back(double(t.draw_end_us - t.draw_start_us));
    total.push_back(double(t.draw_end_us - n.arrived_us));
  }
  state.counters["frames"] = double(reassembly.size());
  state.counters["unpaired"] = double(unpaired);
  const auto report = [&](const char* name, std::vector<double>& v) {
    state.counters[std::string(name) + "_p50_us"] = percentile(v, 0.50);
    state.counters[std::string(name) + "_p99_us"] = percentile(v, 0.99);
  };
  report("reassembly", reassembly);
  report("handover", handover);
  report("decode", decode);
  report("queue", queue);
  report("draw", draw);
  report("total", total);
}

BENCHMARK(BM_FrameLatency)->ArgName("paced")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
