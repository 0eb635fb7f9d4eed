// A brokered session against real peers over loopback: the test account
// server (signed in under a temporary HOME) brokering sessions for one
// host, the relay, and the full test host, which checks the offer's ticket,
// answers and sends connectivity checks with the offer's key and binds at
// the relay as the host's side.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "peer/broker.h"
#include "peer/full_host.h"
#include "peer/relay.h"
#include "proto/wire.h"
#include "server/account_fixture.h"
#include "server/signal.h"
#include "session/connect/connection.h"
#include "session/choices.h"
#include "session/net_loop.h"
#include "session/rendezvous/helpers.h"
#include "session/stream_net.h"
#include "support/eventually.h"
#include "support/output_capture.h"

namespace varnel::connect::testing {

using namespace std::chrono_literals;
using test_support::eventually;

inline constexpr std::chrono::milliseconds kPatience = 20s;
// offer() spells this same number as the text "0123456789abcdef". Change both together: the host's
// checks and its relay binding use the number, while the client is told the text.
inline constexpr uint64_t kConnId = 0x0123456789abcdef;
inline constexpr const char* kSessionId = "0189b3c2-7d4e-7a1b-9c3d-0123456789ab";
// Has to stay a well-formed UUID, because host_summary() dereferences the parse result.
inline constexpr const char* kHostId = "4d0c2a6e-1b7f-4e5a-9c3d-00000000beef";

// The host receives these bytes raw in SetUp, and the client receives them in base64 through
// offer(). Taking both from one function keeps the two sides in agreement; the relay token and
// check key work the same way.
inline core::Bytes ticket() { return core::Bytes{0x71, 0x72, 0x73, 0x74}; }
inline core::Bytes relay_token() { return core::Bytes{0xa1, 0xa2}; }
inline transport::ice::CheckKey check_key() {
  transport::ice::CheckKey key;
  key.fill(0x3c);
  return key;
}

// A test stores the result of open() in connection_, then may call start_stream() and
// frames_arrive(). TearDown ends only what these members hold, so a connection kept elsewhere is
// not ended by it.
class Brokered : public server::testing::AgainstServer {
 protected:
  // The order matters: the host needs the relay's address to bind, and the broker's callback
  // dereferences host_. A failed ASSERT leaves the later members empty, and gtest still runs
  // TearDown, which is why that tests host_ and relay_ before stopping them.
  void SetUp() override {
    AgainstServer::SetUp();
    auto account = sign_in();
    ASSERT_TRUE(account) << account.error().one_line();
    session_ = open_session();
    ASSERT_TRUE(session_);

    auto relay = peer::RelayServer::start(peer::RelayConfig{.token = relay_token()});
    ASSERT_TRUE(relay) << relay.error().one_line();
    relay_ = std::move(*relay);

    peer::FullHostConfig config = host_config();
    // Set after host_config() returns, so an override cannot change the check session or the
    // ticket.
    config.host.checks = peer::CheckSession{kConnId, check_key()};
    config.host.ticket = ticket();
    auto host = peer::FullHost::start(std::move(config));
    ASSERT_TRUE(host) << host.error().one_line();
    host_ = std::move(*host);
    // The host's side of the relay.
    const proto::wire::RelayBind bind{relay_token(), kConnId, 1};
    ASSERT_TRUE(host_->host().send_raw(bind.encode(), relay_->addr()));
    // Waits until the relay has counted the host's binding, so that a test body starts with the
    // host's side already in place.
    ASSERT_TRUE(eventually([&] { return relay_->stats().binds == 1; }, kPatience));

    broker_.emplace(server_->signal());
    // Passes the client's candidates on to the host. Entries without a textual address, or whose
    // address or kind does not parse, are dropped; a missing priority counts as 0.
    broker_->on_client_candidate([this](const nlohmann::json& c) {
      if (!c.is_object() || !c.contains("addr") || !c["addr"].is_string()) return;
      auto addr = core::SocketAddr::parse(c["addr"].get<std::string>());
      auto kind = rendezvous::kind_from_name(c.value("type", ""));
      if (addr && kind) host_->host().add_client_candidate({*addr, c.value("priority", 0u), *kind});
    });
  }

  void TearDown() override {
    // The network thread is joined before the connection it runs on is ended. The broker goes
    // before the host, since its callback reaches into host_.
    stop_stream();
    if (connection_) connection_->end();
    connection_.reset();
    broker_.reset();
    if (host_) host_->stop();
    if (relay_) relay_->stop();
    // An EXPECT rather than an ASSERT, so the base class is still torn down when a signalling
    // thread lingers.
    EXPECT_TRUE(eventually([] { return server::Signal::threads_running() == 0; }, kPatience));
    AgainstServer::TearDown();
  }

  // Called from SetUp, when the object is fully built, so a derived fixture's override takes
  // effect.
  virtual peer::FullHostConfig host_config() {
    peer::FullHostConfig config;
    config.audio = false;
    return config;
  }

  // The offer as the server sends it for this host and this relay.
  nlohmann::json offer() const {
    // Reads the running host's public key and the relay's actual address, so it can be called only
    // once SetUp has started both.
    return {
        {"session_id", kSessionId},
        {"conn_id", "0123456789abcdef"},
        {"role", "client"},
        {"peer", {{"name", "host de test"}, {"dh_pk", core::base64_encode(host_->host().public_key())}}},
        {"ticket", core::base64_encode(ticket())},
        {"check_key", core::base64_encode(check_key())},
        {"relay", {{"addr", relay_->addr().to_string()}, {"token", core::base64_encode(relay_token())}}},
    };
  }

  nlohmann::json host_candidate(const core::SocketAddr& addr) const {
    return {{"type", "host"}, {"proto", "udp"}, {"addr", addr.to_string()},
            {"priority", rendezvous::priority(transport::ice::CandidateKind::Host, addr)}};
  }

  // The script of a host that offers at once, announcing its own address.
  peer::BrokerScript offering() const {
    peer::BrokerScript script;
    script.offer = offer();
    script.host_candidates = {host_candidate(host_->host().addr())};
    return script;
  }

  server::HostSummary host_summary() const {
    return server::HostSummary{.id = *core::Uuid::parse(kHostId), .name = "host de test", .owner = "alice",
                               .online = true};
  }

  OpenTimings timings() const {
    OpenTimings t;
    // Short retry delays keep tests that lose the signalling connection quick; the other timings
    // keep their defaults.
    t.signal.backoff_first = 20ms;
    t.signal.backoff_max = 100ms;
    return t;
  }

  core::Result<Connection> open(shell::StreamOpts opts = {}, std::optional<OpenTimings> t = std::nullopt) {
    // Timings passed in replace timings() entirely, short retry delays included. Start from
    // timings() to change just one value.
    return connect::open(host_summary(), session_, std::move(opts), t ? *t : timings());
  }

  // The stream's network side on the connection's target, its thread
  // running; frames are counted as they come.
  void start_stream(client::NetTimeLimits limits = {}) {
    // The target is moved out and cleared below, so a second call on the same connection stops
    // here. A failed ASSERT returns from this function only, not from the calling test.
    ASSERT_TRUE(connection_ && connection_->target);
    client::Target target = std::move(*connection_->target);
    connection_->target.reset();
    // Read from the target before the next statement moves it away.
    auto choices = client::session_choices(target.opts, target.host_key);
    client::NetInit init = client::net_init(std::move(target), choices);
    init.limits = limits;
    auto built = client::build_net(std::move(init));
    ASSERT_TRUE(built) << built.error().one_line();
    // The fixture and the thread each hold a reference; stop_stream() needs the fixture's one to
    // reach the end slot.
    net_ = built->net;
    playback_.emplace(std::move(built->playback));
    auto [tx, rx] = core::channel<client::NetEvent>();
    events_.emplace(std::move(rx));
    net_thread_ = std::thread([net = net_, tx = std::move(tx)]() mutable {
      client::net_loop(std::move(net), std::move(tx), client::LoopProxy([] {}));
    });
  }

  // Reads the stream's events for up to `timeout`, until `frames` more
  // frames have come; whether they did.
  bool frames_arrive(size_t frames, std::chrono::milliseconds timeout = kPatience) {
    // Waits in 20 ms slices, so the deadline can be overrun by about one slice. Asking for 0
    // frames returns true without reading an event.
    const auto end = std::chrono::steady_clock::now() + timeout;
    size_t seen = 0;
    while (seen < frames && std::chrono::steady_clock::now() < end) {
      auto got = events_->recv_timeout(20ms);
      if (!got) continue;
      if (std::holds_alternative<client::NetEvent::Frame>(got->value)) ++seen;
      // Closing only records the reason; the loop goes on to its frame count or its deadline.
      if (auto* closed = std::get_if<client::NetEvent::Closed>(&got->value)) closed_ = closed->reason;
    }
    return seen >= frames;
  }

  void stop_stream() {
    // Makes a second call harmless: a test may stop the stream itself before TearDown does.
    if (!net_thread_.joinable()) return;
    // Set before the join, as this is what tells the network loop to finish.
    net_->end_slot()->set("session fermée");
    net_thread_.join();
    if (playback_) playback_->stop();
    playback_.reset();
  }

  std::shared_ptr<server::Session> session_;
  std::shared_ptr<client::Net> net_;
  std::optional<audio::PlaybackThread> playback_;
  std::optional<core::Receiver<client::NetEvent>> events_;
  std::optional<std::string> closed_;
  std::thread net_thread_;
  std::unique_ptr<peer::RelayServer> relay_;
  std::unique_ptr<peer::FullHost> host_;
  std::optional<peer::Broker> broker_;
  std::optional<Connection> connection_;
};

}  // namespace varnel::connect::testing
