// The session's receive path per datagram: one turn of the network thread
// that reads a sealed video datagram, opens it, dispatches it and feeds the
// reassembler, beside a bare receive loop on the same socket. The host side
// is in-process: its key exchange answers the client's, and its sealer
// seals a stream of H.264 frames cut with 20 % parity, blasted over
// loopback a batch at a time (sealing and sending are not timed).
//
// Order matters: the bare loop runs before the network thread starts, so
// the thread never sees a silence of its own making.
//
// After the table, the program prints the time of a turn per datagram as
// a multiple of the bare receive's, at each loss rate.
//
// The network thread's turns also count heap allocations: every malloc
// made on the thread while a turn runs (after a warm-up), per datagram.
// The steady state is meant to make none; the bench's own main-thread role
// gives each frame's buffer back as the decoder does.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "session/net_loop.h"
#include "session/stream_net.h"
#include "session/net/socket.h"
#include "session/opts.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "core/socket_addr.h"
#include "peer/fragmenter.h"
#include "peer/host_facts.h"
#include "peer/noise_responder.h"
#include "peer/udp_socket.h"
#include "peer/video_source.h"
#include "ratio_report.h"
#include "proto/control.h"
#include "transport/video/unit_buffers.h"

// ---- Allocation count: every malloc of this program goes through here, and
// those made on a thread that has turned counting on are counted. (Under
// AddressSanitizer, which owns malloc, nothing is counted.)

namespace {
thread_local bool counting_allocations = false;
uint64_t allocations = 0;  // only the counting thread adds to it
}  // namespace

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCountsAllocations = false;
#else
constexpr bool kCountsAllocations = true;

extern "C" {
// glibc's own entry points, which these forward to.
void* __libc_malloc(size_t) noexcept;
void* __libc_calloc(size_t, size_t) noexcept;
void* __libc_realloc(void*, size_t) noexcept;
void* __libc_memalign(size_t, size_t) noexcept;
void __libc_free(void*) noexcept;

void* malloc(size_t size) noexcept {
  if (counting_allocations) ++allocations;
  return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) noexcept {
  if (counting_allocations) ++allocations;
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) noexcept {
  if (counting_allocations) ++allocations;
  return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) noexcept {
  if (counting_allocations) ++allocations;
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) noexcept { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  void* p = memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
void free(void* p) noexcept { __libc_free(p); }
}
#endif

namespace {

// Counts this thread's allocations while it lives.
class AllocationCount {
 public:
  AllocationCount() : start_(allocations) { counting_allocations = true; }
  ~AllocationCount() { counting_allocations = false; }
  AllocationCount(const AllocationCount&) = delete;
  AllocationCount& operator=(const AllocationCount&) = delete;
  uint64_t count() const { return allocations - start_; }

 private:
  uint64_t start_;
};

namespace client = varnel::client;
namespace peer = varnel::peer;
namespace pc = varnel::proto::control;
using varnel::core::Bytes;
using varnel::core::SocketAddr;
using namespace std::chrono_literals;

constexpr size_t kBatch = 64;
// Batches run before a measurement starts: under loss, what the session
// reuses (frame buffers in the pool, parity stores, NACK payloads) grows
// each time the seeded loss shows a new worst moment, and it takes some
// 100,000 datagrams for those to have been seen.
constexpr int kWarmUpRounds = 2'000;
constexpr uint8_t kGeneration = 1;

// A stream of channel-1 payloads: a short loop of encoded frames, cut again
// with a new frame id each time round.
class VideoFeed {
 public:
  bool open() {
    auto source = peer::VideoSource::create(
        {.codec = varnel::codec::Codec::H264, .width = 640, .height = 360, .fps = 30, .generation = kGeneration});
    if (!source) return false;
    for (int i = 0; i < 30; ++i) {
      auto frame = (*source)->next(i == 0);
      if (!frame) return false;
      units_.push_back(std::move(*frame));
    }
    return true;
  }

  Bytes next() {
    if (queue_.empty()) cut();
    Bytes out = std::move(queue_.front());
    queue_.pop_front();
    return out;
  }

 private:
  void cut() {
    const auto& unit = units_[next_unit_++ % units_.size()];
    peer::FrameLayout layout{.frame_id = next_id_++,
                             .timestamp = varnel::core::now_us(),
                             .keyframe = unit.key,
                             .generation = kGeneration,
                             .parity_for = [](size_t, size_t, size_t k) {
                               return uint16_t(std::min<double>(64, std::ceil(double(k) * 0.2)));
                             }};
    auto fragments = peer::fragment(unit.unit, layout);
    if (!fragments) return;
    for (auto& f : *fragments) queue_.push_back(std::move(f.payload));
  }

  std::vector<peer::VideoSource::Frame> units_;
  std::deque<Bytes> queue_;
  size_t next_unit_ = 0;
  uint32_t next_id_ = 1;
};

// One client session against the in-process host.
class Rig {
 public:
  static Rig& get() {
    static Rig rig;
    return rig;
  }

  const std::string& error() const { return error_; }
  int fd() const { return session_->net->socket().fd(); }

  // The next `n` datagrams of the stream, sealed, with a share `loss` of
  // them left out (seeded), sent to the client's socket.
  size_t blast(size_t n, double loss) {
    size_t sent = 0;
    Bytes sealed;
    for (size_t i = 0; i < n; ++i) {
      Bytes payload = feed_.next();
      if (loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < loss) continue;
      if (!host_session_->sealer.seal_into(payload, sealed)) continue;
      if (host_->send_to(sealed, client_addr_)) ++sent;
    }
    return sent;
  }

  // Starts the network thread and completes the key exchange and the
  // stream configuration; false with error() set when it cannot.
  bool start_thread() {
    if (thread_) return true;
    auto [tx, rx] = varnel::core::channel<client::NetEvent>();
    events_.emplace(std::move(rx));
    thread_ = client::NetThread::start(session_->net, tx, client::LoopProxy{});
    if (!thread_) return fail("the network thread did not start");
    // The hello leaves on the first turn.
    if (!thread_->turn()) return fail("the thread ended");
    auto hello = host_->recv(1s);
    if (!hello || !*hello) return fail("no hello");
    auto answer = responder_->respond((*hello)->bytes, peer::Verdict::accept(), varnel::core::now_us());
    if (!answer || !answer->session) return fail("the hello was refused");
    host_session_.emplace(std::move(*answer->session));
    if (!host_->send_to(answer->datagram, (*hello)->from)) return fail("no answer sent");
    for (int i = 0; i < 100 && !thread_->established(); ++i)
      if (!thread_->turn()) return fail("the thread ended");
    if (!thread_->established()) return fail("no session keys");
    // A few turns for the stream request, then the configuration.
    for (int i = 0; i < 3; ++i) (void)thread_->turn();
    Bytes config = peer::control_payload([](pc::ControlMessage& m) {
      auto* c = m.mutable_stream_config();
      c->set_stream_gen(kGeneration);
      c->set_codec(pc::H264);
      c->set_profile("high");
      c->set_width(640);
      c->set_height(360);
      c->set_fps(30);
      c->set_bit_depth(8);
      c->set_fec_ratio(0.2f);
      c->set_stream_id(0);
    });
    Bytes sealed;
    if (!host_session_->sealer.seal_into(config, sealed) || !host_->send_to(sealed, client_addr_))
      return fail("no configuration sent");
    for (int i = 0; i < 100; ++i) {
      if (!thread_->turn()) return fail("the thread ended");
      drain();
      if (configs_ > 0) break;
    }
    if (configs_ == 0) return fail("the configuration was not taken");
    // The host's model list, as a real host sends it: it ends the client's
    // queries for one.
    Bytes models = peer::control_payload([](pc::ControlMessage& m) { m.mutable_bot_models()->add_names("modèle"); });
    if (!host_session_->sealer.seal_into(models, sealed) || !host_->send_to(sealed, client_addr_))
      return fail("no model list sent");
    // A measured round trip, so the NACK pass runs as it does in a session.
    session_->net->rtt_us = 1'000;
    return true;
  }

  // One turn; false once the thread has ended.
  bool turn() { return thread_->turn(); }
  bool established() const { return thread_->established(); }

  // Empties the event channel, as the main thread does, and gives each
  // frame's buffer back as the decoder does once done with it.
  uint64_t drain() {
    uint64_t frames = 0;
    while (auto event = events_->try_recv()) {
      if (auto* frame = std::get_if<client::NetEvent::Frame>(&event->value)) {
        varnel::transport::video::unit_buffers().give(std::move(frame->frame.data));
        ++frames;
      }
      if (std::holds_alternative<client::NetEvent::Config>(event->value)) ++configs_;
    }
    frames_ += frames;
    return frames;
  }
  uint64_t frames() const { return frames_; }
  client::NetCounters& counters() { return session_->net->counters; }

 private:
  Rig() {
    char pattern[] = "/tmp/varnel-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      fail("no temporary HOME");
      return;
    }
    home_ = pattern;
    ::setenv("HOME", pattern, 1);
    ::setenv("SDL_AUDIODRIVER", "dummy", 0);
    if (!feed_.open()) {
      fail("no H.264 encoder");
      return;
    }
    auto host = peer::UdpSocket::bind(SocketAddr::v4(127, 0, 0, 1, 0));
    auto keys = varnel::transport::handshake::StaticKeypair::generate();
    auto bound = varnel::net::socket(SocketAddr::v4(127, 0, 0, 1, 0));
    if (!host || !keys || !bound) {
      fail("no sockets or keys");
      return;
    }
    host_.emplace(std::move(*host));
    responder_ = std::make_unique<peer::NoiseResponder>(*keys);
    client::NetInit init{.socket = std::move(*bound),
                         .host_addr = host_->local_addr(),
                         .host_name = "banc",
                         .address_text = host_->local_addr().to_string(),
                         .host_key = keys->public_key,
                         .end = client::new_end_slot()};
    init.choices.resolution = "640x360";
    init.choices.fps = 30;
    init.choices.codec = 1;
    init.opts = varnel::shell::default_opts();
    init.opts.no_probe = true;
    auto session = client::build_net(std::move(init));
    if (!session) {
      fail(session.error().one_line());
      return;
    }
    session_.emplace(std::move(*session));
    auto local = session_->net->socket().local_addr();
    if (!local) {
      fail("no client address");
      return;
    }
    client_addr_ = *local;
  }
  ~Rig() {
    thread_.reset();
    if (session_) {
      session_->net->end_slot()->set(std::string("fin"));
      session_->playback.stop();
    }
    std::error_code ignored;
    if (!home_.empty()) std::filesystem::remove_all(home_, ignored);
  }

  bool fail(std::string what) {
    error_ = std::move(what);
    return false;
  }

  std::string error_;
  std::filesystem::path home_;
  VideoFeed feed_;
  std::mt19937_64 rng_{5};
  std::optional<peer::UdpSocket> host_;
  std::unique_ptr<peer::NoiseResponder> responder_;
  std::optional<peer::HostSession> host_session_;
  std::optional<client::NetSession> session_;
  SocketAddr client_addr_;
  std::unique_ptr<client::NetThread> thread_;
  std::optional<client::NetEventReceiver> events_;
  uint64_t configs_ = 0;
  uint64_t frames_ = 0;
};

// A plain recvfrom per datagram on the session's socket: the floor.
void BM_BareReceive(benchmark::State& state) {
  Rig& rig = Rig::get();
  if (!rig.error().empty()) {
    state.SkipWithError(rig.error().c_str());
    return;
  }
  // Any handshake has to wait: the thread starts after this benchmark.
  // A stream of the same sealed datagrams, so the sizes match.
  uint8_t buf[2048];
  uint64_t received = 0;
  uint64_t stalls = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const size_t sent = rig.blast(kBatch, 0.0);
    state.ResumeTiming();
    for (size_t i = 0; i < sent; ++i) {
      sockaddr_storage from{};
      socklen_t len = sizeof(from);
      const ssize_t n = ::recvfrom(rig.fd(), buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) {
        ++stalls;
        continue;
      }
      benchmark::DoNotOptimize(buf[0]);
      ++received;
    }
  }
  state.SetItemsProcessed(int64_t(received));
  state.counters["stalls"] = double(stalls);
}

// One network-thread turn per datagram: open, dispatch, reassembly, and
// the turn's own duties.
void BM_NetTurn(benchmark::State& state) {
  Rig& rig = Rig::get();
  if (!rig.error().empty() || !rig.start_thread()) {
    state.SkipWithError(rig.error().c_str());
    return;
  }
  const double loss = double(state.range(0)) / 100.0;
  // Warm-up: whatever the session keeps and reuses reaches its working size.
  for (int round = 0; round < kWarmUpRounds; ++round) {
    (void)rig.drain();
    const size_t sent = rig.blast(kBatch, loss);
    for (size_t i = 0; i < sent; ++i) {
      if (!rig.turn()) {
        state.SkipWithError("the network thread ended");
        return;
      }
    }
  }
  uint64_t turns = 0;
  uint64_t allocated = 0;
  const uint64_t frames_before = rig.frames();
  const uint64_t lost_before = rig.counters().frames_lost.load();
  const uint64_t rebuilt_before = rig.counters().rebuilt_shards.load();
  for (auto _ : state) {
    state.PauseTiming();
    (void)rig.drain();
    const size_t sent = rig.blast(kBatch, loss);
    state.ResumeTiming();
    {
      AllocationCount count;
      for (size_t i = 0; i < sent; ++i) {
        if (!rig.turn()) {
          state.SkipWithError("the network thread ended");
          return;
        }
      }
      allocated += count.count();
    }
    turns += sent;
  }
  (void)rig.drain();
  if (!rig.established()) state.SkipWithError("the session fell back to a key exchange");
  state.SetItemsProcessed(int64_t(turns));
  state.counters["frames"] = double(rig.frames() - frames_before);
  state.counters["lost"] = double(rig.counters().frames_lost.load() - lost_before);
  state.counters["rebuilt"] = double(rig.counters().rebuilt_shards.load() - rebuilt_before);
  if (kCountsAllocations) state.counters["allocs_per_datagram"] = turns > 0 ? double(allocated) / double(turns) : 0.0;
}

BENCHMARK(BM_BareReceive)->UseRealTime();
BENCHMARK(BM_NetTurn)->ArgName("loss_pct")->Arg(0)->Arg(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return varnel::bench::run_with_ratio(argc, argv, "BM_NetTurn", "BM_BareReceive"); }
