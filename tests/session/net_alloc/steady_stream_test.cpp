// A steady video stream through the network thread's turns allocates
// nothing on the thread once it has warmed up: fragments are reassembled
// into reused records and buffers, feedback windows, NACK and control
// payloads are reused, the event channel keeps its storage, and each
// frame's buffer comes back through the pool once the main thread is done
// with it (as the decoder gives it back). The turns run on the test's own
// clock, with a seeded loss, so the count does not depend on the machine.
//
// Every allocation of this program is seen here; those made on a thread
// that has turned counting on are counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "session/net_loop.h"
#include "session/stream_net.h"
#include "session/net/socket.h"
#include "session/opts.h"
#include "core/bytes.h"
#include "core/socket_addr.h"
#include "peer/fragmenter.h"
#include "peer/host_facts.h"
#include "peer/noise_responder.h"
#include "peer/udp_socket.h"
#include "proto/control.h"
#include "support/temp_home.h"
#include "transport/clock.h"
#include "transport/video/unit_buffers.h"

namespace {

thread_local bool counting = false;
std::atomic<uint64_t> counted{0};

void note_allocation() {
  if (counting) counted.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer owns malloc; it tells its hooks of every allocation.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
namespace {
void on_malloc(const volatile void*, size_t) { note_allocation(); }
void on_free(const volatile void*) {}
[[maybe_unused]] const int hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
}  // namespace
#else
extern "C" {
// glibc's own entry points, which these forward to.
void* __libc_malloc(size_t) noexcept;
void* __libc_calloc(size_t, size_t) noexcept;
void* __libc_realloc(void*, size_t) noexcept;
void* __libc_memalign(size_t, size_t) noexcept;
void __libc_free(void*) noexcept;

void* malloc(size_t size) noexcept {
  note_allocation();
  return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) noexcept {
  note_allocation();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) noexcept {
  note_allocation();
  return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) noexcept {
  note_allocation();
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

namespace varnel::client {
namespace {

using core::Bytes;
using core::SocketAddr;
using namespace std::chrono_literals;

constexpr uint8_t kGeneration = 1;
constexpr uint64_t kFrameIntervalUs = 16'667;  // 60 frames a second
constexpr uint64_t kDatagramSpacingUs = 150;

struct StreamCase {
  std::string name;
  double loss;  // share of the host's datagrams lost on the way, seeded
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

// The network thread of a session whose host is this test: it answers the
// key exchange in-process, configures a stream and seals its frames, and
// hands each datagram to a turn on the test's clock.
class SteadyStream : public ::testing::TestWithParam<StreamCase> {
 protected:
  void SetUp() override {
    auto host = peer::UdpSocket::bind(SocketAddr::v4(127, 0, 0, 1, 0));
    auto keys = transport::handshake::StaticKeypair::generate();
    auto bound = net::socket(SocketAddr::v4(127, 0, 0, 1, 0));
    ASSERT_TRUE(host && keys && bound);
    host_.emplace(std::move(*host));
    responder_ = std::make_unique<peer::NoiseResponder>(*keys);
    NetInit init{.socket = std::move(*bound),
                 .host_addr = host_->local_addr(),
                 .host_name = "bureau",
                 .address_text = host_->local_addr().to_string(),
                 .host_key = keys->public_key,
                 .end = new_end_slot()};
    init.choices.resolution = "640x360";
    init.choices.fps = 60;
    init.choices.codec = 1;
    init.opts = shell::default_opts();
    init.opts.no_probe = true;
    auto session = build_net(std::move(init));
    ASSERT_TRUE(session) << session.error().one_line();
    session_.emplace(std::move(*session));

    auto [tx, rx] = core::channel<NetEvent>();
    events_.emplace(std::move(rx));
    thread_ = NetThread::start(session_->net, tx, LoopProxy{});
    ASSERT_TRUE(thread_);
    now_ = transport::clock::now_us();

    // The hello leaves on the first turn; the answer comes back through a
    // turn of our own.
    ASSERT_TRUE(thread_->turn_at(now_, {}, host_->local_addr()));
    auto hello = host_->recv(5s);
    ASSERT_TRUE(hello && *hello) << "no hello";
    auto answer = responder_->respond((*hello)->bytes, peer::Verdict::accept(), now_);
    ASSERT_TRUE(answer && answer->session) << "the hello was refused";
    host_session_.emplace(std::move(*answer->session));
    ASSERT_TRUE(turn(answer->datagram));
    ASSERT_TRUE(thread_->established());

    ASSERT_TRUE(send(peer::control_payload([](proto::control::ControlMessage& m) {
      auto* c = m.mutable_stream_config();
      c->set_stream_gen(kGeneration);
      c->set_codec(proto::control::H264);
      c->set_profile("high");
      c->set_width(640);
      c->set_height(360);
      c->set_fps(60);
      c->set_bit_depth(8);
      c->set_fec_ratio(0.2f);
      c->set_stream_id(0);
    })));
    ASSERT_TRUE(drain_configured());
    // The host's model list, which ends the client's queries for it.
    ASSERT_TRUE(send(peer::control_payload([](proto::control::ControlMessage& m) {
      m.mutable_bot_models()->add_names("modèle");
    })));
    // A measured round trip, so that NACK passes run as in a session.
    session_->net->rtt_us = 2'000;
  }

  void TearDown() override {
    thread_.reset();
    if (session_) {
      session_->net->end_slot()->set(std::string("fin"));
      session_->playback.stop();
    }
  }

  // One turn, 150 µs after the last, that receives `datagram` from the
  // host; its allocations are counted when count_turns_ is set.
  bool turn(core::ByteView datagram) {
    now_ += kDatagramSpacingUs;
    counting = count_turns_;
    const bool going_on = thread_->turn_at(now_, datagram, host_->local_addr());
    counting = false;
    return going_on;
  }

  // Seals `payload` as the host and hands it to a turn.
  bool send(core::ByteView payload) {
    if (!host_session_->sealer.seal_into(payload, sealed_)) return false;
    return turn(sealed_);
  }

  bool drain_configured() {
    bool configured = false;
    while (auto event = events_->try_recv()) configured |= std::holds_alternative<NetEvent::Config>(event->value);
    return configured;
  }

  // Reads the events as the main thread does and gives each frame's buffer
  // back as the decoder does once done with it.
  void take_events() {
    while (auto event = events_->try_recv()) {
      if (auto* f = std::get_if<NetEvent::Frame>(&event->value)) {
        if (!f->frame.salvaged) ++frames_;
        transport::video::unit_buffers().give(std::move(f->frame.data));
      }
    }
  }

  // The next `count` frames of the stream, one in 120 a key frame several
  // times the size of the others, each datagram lost with the case's
  // probability; the events are taken after each frame.
  void stream(int count) {
    for (int i = 0; i < count; ++i) {
      const bool key = next_id_ % 120 == 1;
      const size_t size = key ? 60'000 : 2'000 + rng_() % 9'000;
      unit_.resize(size);
      for (auto& b : unit_) b = static_cast<uint8_t>(rng_());
      peer::FrameLayout layout{.frame_id = next_id_++, .timestamp = now_, .keyframe = key, .generation = kGeneration};
      layout.parity_for = [](size_t, size_t, size_t k) { return static_cast<uint16_t>((k + 4) / 5); };
      auto fragments = peer::fragment(unit_, layout);
      ASSERT_TRUE(fragments);
      const uint64_t frame_start = now_;
      const bool dropped = frames_dropped_ > 0;
      if (dropped) --frames_dropped_;
      for (const auto& f : *fragments) {
        if (dropped || std::uniform_real_distribution<double>(0, 1)(rng_) < GetParam().loss) {
          now_ += kDatagramSpacingUs;
          continue;
        }
        ASSERT_TRUE(send(f.payload));
      }
      take_events();
      // The next frame starts one interval after this one did.
      if (now_ < frame_start + kFrameIntervalUs) now_ = frame_start + kFrameIntervalUs;
    }
  }

  const NetCounters& counters() const { return session_->net->counters; }

  uint64_t now_ = 0;
  uint64_t frames_ = 0;
  bool count_turns_ = false;
  // Frames of which no datagram arrives, from the next one on.
  int frames_dropped_ = 0;

 private:
  std::optional<test_support::TempHome> home_{std::in_place, "varnel-alloc"};
  std::optional<peer::UdpSocket> host_;
  std::unique_ptr<peer::NoiseResponder> responder_;
  std::optional<peer::HostSession> host_session_;
  std::optional<NetSession> session_;
  std::unique_ptr<NetThread> thread_;
  std::optional<NetEventReceiver> events_;
  std::mt19937_64 rng_{11};
  uint32_t next_id_ = 1;
  Bytes unit_;
  Bytes sealed_;
};

TEST_P(SteadyStream, TurnsAllocateNothingOnceWarm) {
  // The first frames find nothing to reuse yet: the count sees them.
  count_turns_ = true;
  stream(5);
  count_turns_ = false;
  ASSERT_GT(counted.load(), 0u) << "the count sees no allocation at all";

  // A warm-up long enough for the stream to show its largest frames and the
  // most frames under reassembly at once (nothing is allocated in the
  // steady state, but a new high-water mark grows what is kept), then ten
  // seconds counted: pings, feedback flushes, NACK passes, key frames, lost
  // frames and key-frame requests included.
  stream(1000);
  const uint64_t warm = frames_;
  const uint64_t before = counted.load();
  count_turns_ = true;
  stream(600);
  count_turns_ = false;
  EXPECT_GT(frames_ - warm, 500u) << "the stream went through";
  EXPECT_EQ(counted.load() - before, 0u) << "allocations in the turns";
  if (GetParam().loss > 0) {
    // The loss took the recovery paths.
    const NetCounters& c = counters();
    EXPECT_GT(c.rebuilt_shards.load(), 0u);
    EXPECT_GT(c.nacked_shards.load(), 0u);
    EXPECT_GT(c.frames_lost.load(), 0u);
    EXPECT_GT(c.keyframe_requests.load(), 0u);
  }
}

// A stream that has known loss before: what a first loss needs is there.
class LossyStream : public SteadyStream {};

TEST_P(LossyStream, BurstOfLossAllocatesNothingOnceWarm) {
  stream(1000);
  const uint64_t before = counted.load();
  const uint64_t lost_before = counters().frames_lost.load();
  // 40 frames of which nothing arrives, then the stream again: the next
  // frame completed reports them all lost at once, more than ever before.
  count_turns_ = true;
  frames_dropped_ = 40;
  stream(80);
  count_turns_ = false;
  EXPECT_GE(counters().frames_lost.load() - lost_before, 40u) << "the burst was seen";
  EXPECT_EQ(counted.load() - before, 0u) << "allocations in the turns";
}

INSTANTIATE_TEST_SUITE_P(Loss, SteadyStream,
                         ::testing::Values(StreamCase{"None", 0.0}, StreamCase{"FivePercent", 0.05}),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Loss, LossyStream, ::testing::Values(StreamCase{"FivePercent", 0.05}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace varnel::client
