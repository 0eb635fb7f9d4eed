// What must never reach the dispatch nor end a session: datagrams from
// another address, replays of the host's own datagrams, and garbage, sealed
// or not. A forwarder between the client and the host records the host's
// genuine datagrams so that they can be replayed. And what an authenticated
// host cannot make the client hold: cursor images begun and never ended.
#include <mutex>
#include <random>

#include "session/net/socket.h"
#include "session/rules/texts.h"
#include "input/cursor.h"
#include "peer/host_facts.h"
#include "proto/control.h"
#include "session_fixture.h"

namespace varnel::client::session_test {
namespace {

constexpr uint8_t kSealed = 0x42;

// The loopback address of the host's family, on any port.
core::SocketAddr loopback(bool v6) {
  return v6 ? core::SocketAddr::v6_loopback(0) : core::SocketAddr::v4(127, 0, 0, 1, 0);
}

// Forwards datagrams between one client and the host, on the host's
// family; while recording, it keeps a copy of what the host sends.
class Forwarder {
 public:
  explicit Forwarder(core::SocketAddr host) : host_(host) {
    auto bound = net::socket(loopback(host.is_v6()));
    EXPECT_TRUE(bound);
    socket_.emplace(std::move(bound->socket));
    EXPECT_TRUE(socket_->set_recv_timeout(std::chrono::milliseconds(5)));
    thread_ = std::thread([this] { run(); });
  }
  ~Forwarder() {
    stop_ = true;
    thread_.join();
  }

  core::SocketAddr addr() const { return *socket_->local_addr(); }
  std::optional<core::SocketAddr> client() const {
    std::lock_guard lock(mutex_);
    return client_;
  }

  void record(bool on) {
    std::lock_guard lock(mutex_);
    recording_ = on;
  }
  std::vector<core::Bytes> recorded() const {
    std::lock_guard lock(mutex_);
    return recorded_;
  }
  // Sealed datagrams of the host passed on to the client: the client can
  // have opened no more than these.
  uint64_t sealed_from_host() const {
    std::lock_guard lock(mutex_);
    return sealed_from_host_;
  }
  // Sends `bytes` to the client from the host's address as the client knows it.
  void send_to_client(core::ByteView bytes) {
    if (auto to = client()) (void)socket_->send_to(bytes, *to);
  }

 private:
  void run() {
    std::vector<uint8_t> buf(65'536);
    while (!stop_) {
      auto got = socket_->recv_from(buf);
      if (!got || !*got) continue;
      const core::ByteView bytes(buf.data(), (*got)->size);
      const core::SocketAddr from = (*got)->from.normalized();
      std::lock_guard lock(mutex_);
      if (from == host_) {
        if (recording_) recorded_.emplace_back(bytes.begin(), bytes.end());
        if (client_ && socket_->send_to(bytes, *client_) == net::SendOutcome::Sent && !bytes.empty() &&
            bytes[0] == kSealed)
          ++sealed_from_host_;
      } else {
        client_ = from;
        (void)socket_->send_to(bytes, host_);
      }
    }
  }

  const core::SocketAddr host_;
  std::optional<net::UdpSocket> socket_;
  mutable std::mutex mutex_;
  std::optional<core::SocketAddr> client_;
  bool recording_ = false;
  std::vector<core::Bytes> recorded_;
  uint64_t sealed_from_host_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class Strangers : public SessionTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool v6() const override { return GetParam(); }

  void SetUp() override {
    SessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    peer::FullHostConfig config;
    config.audio = false;  // less to forward on a busy machine
    start_host(std::move(config));
    forwarder_.emplace(host_->host().addr());
    open(quick_opts(), address_text(forwarder_->addr()));
    ASSERT_TRUE(next<NetEvent::Config>()) << seen_text() << output();
    // The host's facts (its text focus among them) follow its configuration.
    ASSERT_TRUE(next<NetEvent::Host>()) << seen_text();
    drain(100ms);

    // Genuine datagrams of the host, one of them the text focus going on.
    forwarder_->record(true);
    ASSERT_TRUE(focus_becomes(true)) << seen_text();
    ASSERT_TRUE(drain_until([&] { return forwarder_->recorded().size() >= 10; })) << forwarder_->recorded().size();
    forwarder_->record(false);
    ASSERT_TRUE(focus_becomes(false)) << seen_text();
    recorded_ = forwarder_->recorded();
    ASSERT_GE(recorded_.size(), 2u);
    seen_.clear();
  }

  // Control messages travel unacknowledged and a busy machine may drop a
  // datagram on the way through the forwarder: the host says it again.
  bool focus_becomes(bool editing) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < end) {
      host_->set_text_focus(editing);
      if (auto focus = next<NetEvent::TextFocus>(600ms)) return focus->editing == editing;
    }
    return false;
  }

  void TearDown() override {
    stop_session();
    forwarder_.reset();
    SessionTest::TearDown();
  }

  std::optional<Forwarder> forwarder_;
  std::vector<core::Bytes> recorded_;
};

TEST_P(Strangers, GenuineDatagramsFromAnotherAddressAreDroppedAndCounted) {
  auto stranger = net::socket(loopback(v6()));
  ASSERT_TRUE(stranger);
  const auto client = forwarder_->client();
  ASSERT_TRUE(client);
  const uint64_t foreign = net_->counters.foreign.load();
  std::mt19937 random(7);
  size_t sent = 0;
  for (const auto& datagram : recorded_) {
    (void)stranger->socket.send_to(datagram, *client);
    core::Bytes garbage(datagram.size());
    for (auto& b : garbage) b = static_cast<uint8_t>(random());
    (void)stranger->socket.send_to(garbage, *client);
    sent += 2;
  }
  ASSERT_TRUE(eventually([&] { return net_->counters.foreign.load() - foreign >= sent; }));
  drain(200ms);
  EXPECT_EQ(net_->counters.foreign.load() - foreign, sent);
  EXPECT_TRUE(seen_of<NetEvent::TextFocus>().empty()) << seen_text();
  EXPECT_FALSE(closed_);
  EXPECT_FALSE(seen_of<NetEvent::Frame>().empty());  // the stream goes on
}

TEST_P(Strangers, ReplaysNeitherDispatchNorKeepASilentHostAlive) {
  host_->set_silent(true);
  const auto silent_since = std::chrono::steady_clock::now();

  // The host's own datagrams again, from its own address, every 100 ms:
  // none opens, so the session still finds the host silent.
  bool reconnected = false;
  while (!reconnected && std::chrono::steady_clock::now() - silent_since < kPatience) {
    for (const auto& datagram : recorded_) forwarder_->send_to_client(datagram);
    drain(100ms);
    reconnected = occurrences(output(), net_rules::texts::kSilentHost) > 0;
  }
  EXPECT_TRUE(reconnected) << output();
  // Read in this order, the opened count cannot have grown past the other.
  const uint64_t opened = net_->counters.rx_packets.load();
  EXPECT_LE(opened, forwarder_->sealed_from_host()) << "a replay was opened";
  EXPECT_TRUE(seen_of<NetEvent::TextFocus>().empty()) << seen_text();
  EXPECT_FALSE(closed_);
}

TEST_P(Strangers, UnsealedGarbageFromTheHostsAddressIsDropped) {
  std::mt19937 random(11);
  host_->set_silent(true);
  for (int i = 0; i < 400; ++i) {
    core::Bytes bytes(1 + random() % 1400);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    // Every datagram kind the protocol has, and a few it has not.
    bytes[0] = static_cast<uint8_t>(i % 3 == 0 ? 0x40 + random() % 10 : random());
    forwarder_->send_to_client(bytes);
  }
  const uint64_t forwarded_before = forwarder_->sealed_from_host();
  drain(300ms);
  EXPECT_FALSE(closed_);
  EXPECT_TRUE(net_->has_sealer());

  // Once a datagram passed on after the garbage is opened, the garbage
  // before it has been read; none of it counted.
  host_->set_silent(false);
  ASSERT_TRUE(eventually([&] { return net_->counters.rx_packets.load() > forwarded_before; }));
  const uint64_t opened = net_->counters.rx_packets.load();
  EXPECT_LE(opened, forwarder_->sealed_from_host()) << "garbage was counted as arrivals";
  EXPECT_FALSE(closed_);
  EXPECT_TRUE(next<NetEvent::Frame>()) << seen_text();
}

INSTANTIATE_TEST_SUITE_P(Loopback, Strangers, ::testing::Values(false, true),
                         [](const auto& info) { return family_name(info.param); });

class Garbage : public SessionTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool v6() const override { return GetParam(); }
};

// Random and mutated payloads sealed by the host itself reach every
// consumer of the dispatch; the session survives them.
TEST_P(Garbage, SealedGarbageOnEveryChannelLeavesTheSessionRunning) {
  start_host();
  open();
  ASSERT_TRUE(next<NetEvent::Config>()) << seen_text();
  std::mt19937 random(2024);
  auto random_bytes = [&](size_t n) {
    core::Bytes bytes(n);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
  };
  // A few payloads worth mutating: a text focus, a Close that is not a
  // take-over, a display list.
  std::vector<core::Bytes> seeds;
  for (auto set : std::vector<std::function<void(pc::ControlMessage&)>>{
           [](pc::ControlMessage& m) { m.mutable_text_focus()->set_editing(true); },
           [](pc::ControlMessage& m) { m.mutable_close()->set_reason(3); },
           [](pc::ControlMessage& m) { m.mutable_display_list()->set_can_add(2); }}) {
    pc::ControlMessage m;
    set(m);
    seeds.push_back(pc::encode(m));
  }
  for (int i = 0; i < 1500; ++i) {
    core::Bytes payload;
    if (i % 4 == 0) {
      payload = seeds[random() % seeds.size()];
      payload[1 + random() % (payload.size() - 1)] ^= static_cast<uint8_t>(1 + random() % 255);
    } else {
      payload = random_bytes(random() % 1200);
      if (!payload.empty()) payload[0] = static_cast<uint8_t>(random() % 9);
      if (payload.size() > 3 && payload[0] == 1) payload[3] = static_cast<uint8_t>(random() % 3);
    }
    ASSERT_TRUE(host_->host().send_payload(payload));
    if (i % 100 == 0) std::this_thread::sleep_for(5ms);
  }
  drain(500ms);
  for (const auto& closed : seen_of<NetEvent::Closed>()) ADD_FAILURE() << closed.reason;
  EXPECT_TRUE(net_->has_sealer());
  EXPECT_TRUE(next<NetEvent::Frame>()) << seen_text();
}

// The thread's own reading of a datagram, turn by turn in this thread:
// random and mutated bytes while handshaking and once established.
TEST_P(Garbage, RandomDatagramsNeverCrashTheReceive) {
  start_host();
  prepare();
  auto thread = NetThread::start(net_, std::move(*sender_), proxy_);
  sender_.reset();
  ASSERT_TRUE(thread);
  const core::SocketAddr host = host_->host().addr();
  // Another address of the host's family: a port the host does not use.
  const core::SocketAddr stranger =
      v6() ? core::SocketAddr::v6_loopback(host.port() == 9 ? 10 : 9) : core::SocketAddr::v4(127, 0, 0, 2, 9);
  std::mt19937 random(99);
  auto random_datagram = [&](uint8_t first) {
    core::Bytes bytes(1 + random() % 2100);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    bytes[0] = first;
    return bytes;
  };

  // Handshaking: answers that do not read start a fresh exchange each.
  for (int i = 0; i < 200; ++i) {
    const uint8_t first = i % 2 ? 0x41 : static_cast<uint8_t>(random());
    ASSERT_TRUE(thread->on_datagram(random_datagram(first), host, core::now_us()));
  }
  EXPECT_FALSE(thread->established());

  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (!thread->established() && std::chrono::steady_clock::now() < end) ASSERT_TRUE(thread->turn());
  ASSERT_TRUE(thread->established()) << output();

  for (int i = 0; i < 2000; ++i) {
    const uint8_t first = i % 2 ? 0x42 : static_cast<uint8_t>(random());
    ASSERT_TRUE(thread->on_datagram(random_datagram(first), host, core::now_us()));
    // Also from a mapped IPv6 source (the host itself, over IPv6) and from a
    // stranger of the host's family.
    ASSERT_TRUE(thread->on_datagram(random_datagram(0x42), host.mapped_v6(), core::now_us()));
    ASSERT_TRUE(thread->on_datagram(random_datagram(0x42), stranger, core::now_us()));
  }
  ASSERT_TRUE(thread->on_datagram({}, host, core::now_us()));
  EXPECT_TRUE(thread->established());
  // The genuine stream still flows through the turns.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(thread->turn());
  EXPECT_GT(net_->counters.rx_packets.load(), 0u);
  // The mapped form of the host's address is the host; only the stranger counts.
  EXPECT_EQ(net_->counters.foreign.load(), 2000u);
}

INSTANTIATE_TEST_SUITE_P(Loopback, Garbage, ::testing::Values(false, true),
                         [](const auto& info) { return family_name(info.param); });

// --- A host that begins cursor images and never ends them ----------------------

// The largest compressed size a cursor header may declare.
constexpr uint32_t kLargestCursor = 256 * 256 * 4 + input::cursor::kCompressedSlack;

// A shape part of `n` bytes under `id`, at `offset` of an image claiming
// the largest size.
core::Bytes claiming_part(uint32_t id, uint32_t offset, size_t n) {
  core::Bytes out;
  core::ByteWriter(out)
      .u8(input::cursor::kChannel)
      .u8(input::cursor::kSubtypeShapePart)
      .u32le(id)
      .u16le(256)
      .u16le(256)
      .u16le(0)
      .u16le(0)
      .u32le(kLargestCursor)
      .u32le(offset)
      .bytes(core::Bytes(n, 0x5A));
  return out;
}

class HostileCursor : public SessionTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool v6() const override { return GetParam(); }

  // Sends `payloads` from the host in batches, each followed by a cursor
  // state whose shape id marks it; a batch goes once the client has read
  // the marker before it, so the socket never holds more than one.
  void send_paced(const std::vector<core::Bytes>& payloads, size_t batch) {
    for (size_t from = 0; from < payloads.size(); from += batch) {
      for (size_t i = from; i < std::min(from + batch, payloads.size()); ++i)
        ASSERT_TRUE(host_->host().send_payload(payloads[i]));
      ASSERT_TRUE(marker_read(++marker_)) << "the client stopped reading";
      EXPECT_LE(net_->counters.cursor_held_bytes.load(), input::cursor::kMaxHeldBytes);
    }
  }

  // Sends the marker (again, should the busy socket lose it) until the
  // client hands it on.
  bool marker_read(uint32_t marker) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (!host_->host().send_payload(peer::cursor_state_payload(marker, 0, 0, 1920, 1080, true))) return false;
      const auto until = std::chrono::steady_clock::now() + 2s;
      while (std::chrono::steady_clock::now() < until) {
        auto cursor = next<NetEvent::Cursor>(100ms);
        if (!cursor) continue;
        auto* state = std::get_if<input::cursor::CursorMessage::State>(&cursor->message.kind);
        if (state && state->shape_id == marker) return true;
      }
    }
    return false;
  }

  uint32_t marker_ = 1'000'000;
};

TEST_P(HostileCursor, ImagesBegunAndNeverEndedStayWithinTheBoundsAndTheStreamGoesOn) {
  peer::FullHostConfig config;
  config.audio = false;
  start_host(std::move(config));
  open();
  ASSERT_TRUE(next<NetEvent::Config>()) << seen_text() << output();
  ASSERT_TRUE(next<NetEvent::Frame>()) << seen_text();
  const auto& counters = net_->counters;

  // 8,000 parts of one byte under as many ids, each claiming the largest
  // image: only the parts' bytes are held, and only for the last 64 ids.
  std::vector<core::Bytes> tiny;
  for (uint32_t id = 1'000; id < 9'000; ++id) tiny.push_back(claiming_part(id, 0, 1));
  send_paced(tiny, 100);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_GE(counters.cursor_dropped.load(), 8'000 - input::cursor::kMaxPartials);
  EXPECT_LE(counters.cursor_held_bytes.load(), input::cursor::kMaxPartials * 2 * input::cursor::kPartBookkeeping);

  // Twenty images of all their bytes but the last part's: the byte bound
  // holds them back.
  std::vector<core::Bytes> large;
  for (uint32_t id = 20'000; id < 20'020; ++id) {
    for (uint32_t at = 0; at + 1'000 < kLargestCursor; at += 1'000) large.push_back(claiming_part(id, at, 1'000));
  }
  send_paced(large, 50);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_LE(counters.cursor_held_bytes.load(), input::cursor::kMaxHeldBytes);
  EXPECT_GT(counters.cursor_held_bytes.load(), input::cursor::kMaxHeldBytes / 2);

  // The picture goes on, and a real cursor of many parts still comes whole.
  seen_.clear();
  EXPECT_TRUE(next<NetEvent::Frame>()) << seen_text();
  peer::CursorImage real;
  real.shape_id = 7;
  real.width = 48;
  real.height = 48;
  std::mt19937 noise(3);
  real.rgba.resize(size_t(real.width) * real.height * 4);
  for (auto& b : real.rgba) b = static_cast<uint8_t>(noise());
  auto parts = peer::cursor_shape_payloads(real);
  ASSERT_TRUE(parts) << parts.error().one_line();
  ASSERT_GT(parts->size(), 4u);
  std::optional<input::cursor::CursorShape> shown;
  // Sent again, as a host would, should the busy socket lose a part.
  for (int attempt = 0; attempt < 5 && !shown; ++attempt) {
    for (const auto& part : *parts) ASSERT_TRUE(host_->host().send_payload(part));
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (!shown && std::chrono::steady_clock::now() < until) {
      auto cursor = next<NetEvent::Cursor>(100ms);
      if (!cursor) continue;
      if (auto* shape = std::get_if<input::cursor::CursorShape>(&cursor->message.kind); shape && shape->id == 7)
        shown = *shape;
    }
  }
  ASSERT_TRUE(shown) << "the real cursor never completed";
  EXPECT_EQ(shown->rgba, real.rgba);
  EXPECT_LE(counters.cursor_held_bytes.load(), input::cursor::kMaxHeldBytes);
  EXPECT_FALSE(closed_);
}

INSTANTIATE_TEST_SUITE_P(Loopback, HostileCursor, ::testing::Values(false, true),
                         [](const auto& info) { return family_name(info.param); });

}  // namespace
}  // namespace varnel::client::session_test
