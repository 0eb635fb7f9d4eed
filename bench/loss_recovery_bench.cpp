// How much of a stream the repairs save under loss: the full test host
// streams 640x360 at 30 img/s with 20 % parity through a link that loses
// 10 % of the datagrams each way (and holds each up to 2 ms), to a client
// network thread built as the product builds it, which keeps an incomplete
// frame until a later one is whole. Each frame the client posts is held
// against the bytes the host sent.
//
// Repair races the next frame (NACKs go out at most every 5 ms, re-asks
// wait 1.5 round trips), so the share of frames that arrive whole is a
// figure of the machine as much as of the code: an optimised build on an
// idle machine keeps 99 % and more. The loss recovery test only checks
// that the repairs take part, and that what they miss is given up.
//
// Printed per run: the frames counted, those identical, damaged and
// missing, the share identical, and the repairs' own counts.
//
//   cmake -G Ninja -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVARNEL_BENCH=ON
//   cmake --build build/release --target loss_recovery_bench
//   SDL_AUDIODRIVER=dummy build/release/bench/loss_recovery_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/channel.h"
#include "core/socket_addr.h"
#include "peer/full_host.h"
#include "peer/lossy_link.h"
#include "session/media/loopback_net.h"
#include "session/net/socket.h"
#include "session/net_loop.h"
#include "session/net_thread/patient_limits.h"
#include "session/stream_net.h"
#include "support/temp_home.h"

namespace {

namespace client = varnel::client;
namespace core = varnel::core;
namespace peer = varnel::peer;
using namespace std::chrono_literals;

constexpr uint32_t kFrames = 600;
constexpr auto kPatience = 90s;

// The main stream's frames as the host sent them, and as the client posted
// them whole, by id.
class Frames {
 public:
  void sent(uint32_t id, core::ByteView unit) {
    std::lock_guard lock(mutex_);
    sent_[id] = core::Bytes(unit.begin(), unit.end());
  }
  void posted(uint32_t id, core::Bytes data) {
    std::lock_guard lock(mutex_);
    if (!first_posted_) first_posted_ = id;
    last_posted_ = id;
    posted_[id] = std::move(data);
  }
  size_t sent_count() const {
    std::lock_guard lock(mutex_);
    return sent_.size();
  }
  std::optional<uint32_t> first_posted() const {
    std::lock_guard lock(mutex_);
    return first_posted_;
  }
  uint32_t last_posted() const {
    std::lock_guard lock(mutex_);
    return last_posted_;
  }
  // Frames first..first+count-1: identical, damaged, missing.
  struct Tally {
    size_t identical = 0;
    size_t damaged = 0;
    size_t missing = 0;
  };
  Tally tally(uint32_t first, uint32_t count) const {
    std::lock_guard lock(mutex_);
    Tally t;
    for (uint32_t id = first; id - first < count; ++id) {
      const auto got = posted_.find(id);
      if (got == posted_.end()) {
        ++t.missing;
        continue;
      }
      const auto sent = sent_.find(id);
      ++(sent != sent_.end() && sent->second == got->second ? t.identical : t.damaged);
    }
    return t;
  }

 private:
  mutable std::mutex mutex_;
  std::map<uint32_t, core::Bytes> sent_;
  std::map<uint32_t, core::Bytes> posted_;
  std::optional<uint32_t> first_posted_;
  uint32_t last_posted_ = 0;
};

// Waits until `done` holds, looking every few milliseconds; false after `limit`.
template <class F>
bool wait_for(F done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void BM_LossRecovery(benchmark::State& state) {
  ::setenv("SDL_AUDIODRIVER", "dummy", 0);
  varnel::test_support::TempHome home("varnel-loss-bench");
  if (!home.made()) return state.SkipWithError("no temporary HOME");

  for (auto _ : state) {
    Frames frames;
    peer::FullHostConfig host_config;
    host_config.audio = false;
    host_config.cursor = false;
    host_config.fec_ratio = 0.2f;
    host_config.video_kbps = 1800;
    host_config.frame_sent = [&frames](uint8_t stream, uint32_t id, core::ByteView unit, bool) {
      if (stream == 0) frames.sent(id, unit);
    };
    auto host = peer::FullHost::start(std::move(host_config));
    if (!host) return state.SkipWithError(host.error().one_line().c_str());
    auto link = peer::LossyLink::start(peer::LossyLinkConfig{.peer = (*host)->host().addr(),
                                                             .drop_to_peer = 0.10,
                                                             .drop_to_client = 0.10,
                                                             .max_delay = 2ms,
                                                             .seed = 1009});
    if (!link) return state.SkipWithError(link.error().one_line().c_str());

    auto bound = varnel::net::socket(core::SocketAddr::v4(127, 0, 0, 1, 0));
    if (!bound) return state.SkipWithError("no client socket");
    auto session = client::build_net(client::session_media::loopback_init(
        std::move(*bound), (*link)->addr(), (*host)->host().public_key(), 640, 360, 30,
        client::session_test::patient_limits()));
    if (!session) return state.SkipWithError(session.error().one_line().c_str());
    std::shared_ptr<client::Net> net = session->net;

    auto [tx, rx] = core::channel<client::NetEvent>();
    std::thread collector([&frames, rx = std::move(rx)]() mutable {
      while (auto event = rx.recv()) {
        if (auto* f = std::get_if<client::NetEvent::Frame>(&event->value);
            f && f->frame.stream_id == 0 && !f->frame.salvaged)
          frames.posted(f->frame.frame_id, std::move(f->frame.data));
      }
    });
    std::thread net_thread([net, tx = std::move(tx)] { client::net_loop(net, tx, client::LoopProxy{}); });

    // Counted from the first frame the client posted: those before it were
    // sent before it took the stream's configuration.
    const bool streaming = wait_for([&] { return frames.first_posted().has_value(); }, kPatience);
    const uint32_t first = frames.first_posted().value_or(0);
    const bool sent = streaming && wait_for([&] { return frames.sent_count() >= first + kFrames + 5; }, kPatience);
    // The last frames of the window may still be under repair.
    (void)wait_for([&] { return frames.last_posted() >= first + kFrames; }, 20s);

    net->end_slot()->set(std::string("fin du banc"));
    net_thread.join();
    collector.join();
    session->playback.stop();
    const peer::LossyLink::Stats through = (*link)->stats();
    (*link)->stop();
    const peer::FullHost::Stats host_stats = (*host)->stats();
    (*host)->stop();
    if (!streaming) return state.SkipWithError("no frame posted");
    if (!sent) return state.SkipWithError("the host did not send the frames");

    const Frames::Tally t = frames.tally(first, kFrames);
    state.counters["frames"] = double(kFrames);
    state.counters["identical"] = double(t.identical);
    state.counters["damaged"] = double(t.damaged);
    state.counters["missing"] = double(t.missing);
    state.counters["identical_pct"] = 100.0 * double(t.identical) / double(kFrames);
    state.counters["rebuilt_shards"] = double(net->counters.rebuilt_shards.load());
    state.counters["nacks"] = double(host_stats.nacks);
    state.counters["resent"] = double(host_stats.fragments_resent);
    state.counters["dropped_to_client"] = double(through.dropped_to_client);
    state.counters["dropped_to_host"] = double(through.dropped_to_peer);
  }
}

BENCHMARK(BM_LossRecovery)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
