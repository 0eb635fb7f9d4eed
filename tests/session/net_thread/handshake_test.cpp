// The key exchange of the network thread against the test host: the
// banner, what the host sees of the hello, known_hosts, the two refusals,
// a host that never answers, an answer that cannot be read, stray answers
// from the host's address ahead of a late one, and the end slot while
// handshaking.
#include <mutex>
#include <random>
#include <regex>
#include <set>

#include "session/rules/texts.h"
#include "session_fixture.h"

namespace varnel::client::session_test {
namespace {

using peer::HandshakeScript;

class Handshake : public SessionTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool v6() const override { return GetParam(); }

  std::string known_hosts() const { return read_data_file("known_hosts"); }
};

TEST_P(Handshake, EstablishesPrintsTheSessionAndRemembersTheKeyOnce) {
  start_host();
  open();
  ASSERT_TRUE(wait_output("connexion chiffrée établie")) << output();
  EXPECT_TRUE(std::regex_search(output(), std::regex("connexion chiffrée établie \\(session [0-9a-f]{16}\\)\n")))
      << output();

  auto hello = host_->host().session_hello();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->hello.protocol_version(), 1u);
  EXPECT_EQ(hello->hello.app_version(), "0.1.262");
  EXPECT_TRUE(eventually([&] { return net_->has_sealer(); }));

  // The host key is written under the address as typed, not the display name.
  const std::string line = address_ + " " + host_key_text() + "\n";
  ASSERT_TRUE(eventually([&] { return known_hosts() == line; })) << known_hosts();
  EXPECT_EQ(net_->host_name(), "bureau");
  EXPECT_TRUE(wait_output("clé du host mémorisée : --host-key n'est plus nécessaire\n")) << output();
  stop_session();

  // A second connection finds the key known and adds nothing.
  open();
  ASSERT_TRUE(wait_output("connexion chiffrée établie", kPatience, 2)) << output();
  EXPECT_FALSE(net_->remember_key());
  stop_session();
  EXPECT_EQ(known_hosts(), line);
}

TEST_P(Handshake, HostSilentFromTheStartGetsTheRequestEvery250msAndOneHint) {
  peer::FullHostConfig config;
  config.host.script = HandshakeScript::silence();
  start_host(std::move(config));
  const auto opened = std::chrono::steady_clock::now();
  open();

  const std::string hint_start = "aucune réponse de ";
  ASSERT_TRUE(wait_output(hint_start)) << output();
  // The hint waits 3 s; the requests are never closer than 250 ms, however
  // late this thread looks (a busy machine only makes them fewer).
  const uint64_t hellos = host_->host().stats().hellos;
  const auto elapsed = std::chrono::steady_clock::now() - opened;
  EXPECT_GE(elapsed, 3s);
  EXPECT_GE(hellos, 1u);
  EXPECT_LE(hellos, 1 + uint64_t(elapsed / 250ms)) << "in " << std::chrono::duration<double>(elapsed).count() << " s";
  // And they go on after the hint.
  EXPECT_TRUE(eventually([&] { return host_->host().stats().hellos >= hellos + 2; }));

  const std::string out = output();
  EXPECT_EQ(occurrences(out, hint_start), 1u) << out;
  EXPECT_NE(out.find(fmt::format("aucune réponse de {} après 3 s : vérifier l'IP, la clé du host (--host-key)",
                                 host_->host().addr().to_string())),
            std::string::npos)
      << out;
  EXPECT_FALSE(net_->has_sealer());
  EXPECT_TRUE(seen_of<NetEvent::Closed>().empty());

  // The end slot ends a session that never got an answer.
  stop_session("session fermée");
  drain(50ms);
  ASSERT_TRUE(closed_);
  EXPECT_EQ(*closed_, "session fermée");
}

TEST_P(Handshake, AnUnreadableAnswerStartsAFreshExchangeThatCanSucceed) {
  peer::FullHostConfig config;
  config.host.script = HandshakeScript::corrupted();
  start_host(std::move(config));
  open();
  ASSERT_TRUE(eventually([&] { return host_->host().stats().answers >= 2; })) << output();
  EXPECT_FALSE(net_->has_sealer());
  EXPECT_TRUE(seen_of<NetEvent::Closed>().empty());

  // The client threw the spoilt exchange away: a sound answer to its new
  // request now completes it.
  host_->host().set_script(HandshakeScript::accept());
  ASSERT_TRUE(wait_output("connexion chiffrée établie")) << output();
  EXPECT_FALSE(closed_);
}

TEST_P(Handshake, ClosingTheEndSlotEndsAnEstablishedSessionWithinATurn) {
  start_host();
  prepare();
  // The thread's turns, run here one by one.
  auto thread = NetThread::start(net_, std::move(*sender_), proxy_);
  sender_.reset();
  ASSERT_TRUE(thread);
  ASSERT_TRUE(eventually([&] {
    EXPECT_TRUE(thread->turn());
    drain(0ms);
    return !seen_of<NetEvent::Config>().empty();
  })) << seen_text();

  net_->end_slot()->set(std::string("session fermée"));
  EXPECT_FALSE(thread->turn()) << "the next turn went on";
  drain(0ms);
  ASSERT_TRUE(closed_);
  EXPECT_EQ(*closed_, "session fermée");
  EXPECT_FALSE(net_->end_slot()->get());  // taken, not left for anyone else
}

// --- Answers that are not the current exchange's ----------------------------

// The connection id a hello (0x40) is headed with.
uint64_t conn_id_of(core::ByteView hello) { return core::load_u64le(hello.data() + 4); }

// An answer's header (0x41) under `conn_id`, then `body` bytes of noise.
core::Bytes answer_like(uint64_t conn_id, size_t body, uint32_t seed) {
  core::Bytes out = {0x41, 0, 0, 0};
  core::ByteWriter(out).u64le(conn_id);
  std::mt19937 random(seed);
  for (size_t i = 0; i < body; ++i) out.push_back(static_cast<uint8_t>(random()));
  return out;
}

// A datagram from the host's address and port that begins like an answer.
struct Stray {
  const char* name;
  // Its bytes, given the connection id of the hello it runs ahead of.
  core::Bytes (*bytes)(uint64_t conn_id);
  // Exchanges the client gives up because of it.
  size_t restarts;
};

// What a real answer's body is long: an ephemeral key, a tag, a tagged
// payload of a few bytes.
constexpr size_t kAnswerBody = 32 + 16 + 16 + 8;

const Stray kStrays[] = {
    {"the kind byte alone", [](uint64_t) { return core::Bytes{0x41}; }, 0},
    {"a header cut short",
     [](uint64_t id) {
       core::Bytes out = answer_like(id, 0, 1);
       out.pop_back();
       return out;
     },
     0},
    {"another exchange's answer", [](uint64_t id) { return answer_like(id ^ 0x5A5A, kAnswerBody, 2); }, 0},
    // Headed for the exchange under way, it says that exchange failed: the
    // client begins a new one, whose answer then completes.
    {"this exchange's header over noise", [](uint64_t id) { return answer_like(id, kAnswerBody, 3); }, 1},
};

// The connection ids of the hellos the host heard, and what the test sends
// from the host's socket ahead of its answers.
struct HelloLog {
  std::mutex mutex;
  std::vector<uint64_t> ids;
  std::optional<core::SocketAddr> client;

  size_t exchanges() {
    std::lock_guard lock(mutex);
    return std::set<uint64_t>(ids.begin(), ids.end()).size();
  }
  std::optional<core::SocketAddr> client_addr() {
    std::lock_guard lock(mutex);
    return client;
  }
};

// The host answers 300 ms late, more than the client's resend interval, so
// several answers of one exchange are on their way at once.
constexpr auto kLate = 300ms;

TEST_P(Handshake, AStrayAnswerAheadOfALateOneIsDroppedUnlessHeadedForTheExchangeUnderWay) {
  test_support::StderrCapture log_lines;
  size_t restarts = 0;
  for (size_t i = 0; i < std::size(kStrays); ++i) {
    const Stray& stray = kStrays[i];
    SCOPED_TRACE(stray.name);
    auto log = std::make_shared<HelloLog>();
    peer::FullHostConfig config;
    config.host.script = HandshakeScript::late(kLate);
    config.host.hello_seen = [log, make = stray.bytes](peer::TestHost& host, core::ByteView hello,
                                                       const core::SocketAddr& from) {
      std::lock_guard lock(log->mutex);
      log->ids.push_back(conn_id_of(hello));
      // Once, ahead of the first answer.
      if (log->ids.size() == 1) (void)host.send_raw(make(conn_id_of(hello)), from);
    };
    start_host(std::move(config));
    open();
    ASSERT_TRUE(wait_output("connexion chiffrée établie", 10s, i + 1)) << output();
    EXPECT_EQ(log->exchanges(), stray.restarts + 1);
    EXPECT_GE(net_->counters.stray_answers.load(), 1u);
    EXPECT_FALSE(closed_);
    restarts += stray.restarts;
    stop_session();
    host_.reset();
  }
  // One warning per exchange given up; a dropped datagram is only counted.
  EXPECT_EQ(occurrences(log_lines.text(), "réponse de handshake invalide"), restarts) << log_lines.text();
}

TEST_P(Handshake, AStreamOfStrayAnswersNeverHoldsTheExchangeBack) {
  auto log = std::make_shared<HelloLog>();
  peer::FullHostConfig config;
  config.host.script = HandshakeScript::late(kLate);
  config.host.hello_seen = [log](peer::TestHost&, core::ByteView hello, const core::SocketAddr& from) {
    std::lock_guard lock(log->mutex);
    log->ids.push_back(conn_id_of(hello));
    log->client = from;
  };
  start_host(std::move(config));
  open();
  ASSERT_TRUE(eventually([&] { return log->client_addr().has_value(); })) << output();
  const core::SocketAddr client = *log->client_addr();

  // Strays of every kind that is not the exchange's, from the first hello
  // until the client has its keys, the late answers arriving among them.
  const std::vector<Stray> strays(std::begin(kStrays), std::begin(kStrays) + 3);
  std::mt19937_64 random(5);
  uint64_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!net_->has_sealer() && std::chrono::steady_clock::now() < deadline) {
    const Stray& stray = strays[sent % strays.size()];
    (void)host_->host().send_raw(stray.bytes(random()), client);
    ++sent;
    std::this_thread::sleep_for(1ms);  // a stream, not a flood the socket would drop
  }
  ASSERT_TRUE(wait_output("connexion chiffrée établie")) << output();
  EXPECT_EQ(log->exchanges(), 1u) << "the client gave an exchange up";
  EXPECT_GE(net_->counters.stray_answers.load(), 1u) << sent << " strays sent";
  EXPECT_FALSE(closed_);
}

INSTANTIATE_TEST_SUITE_P(Loopback, Handshake, ::testing::Values(false, true),
                         [](const auto& info) { return family_name(info.param); });

// --- How the host's verdict ends the session ---------------------------------

struct Refusal {
  const char* name;
  HandshakeScript script;
  // The end text; "{}" stands for this device's key fingerprint.
  const char* reason;
};

// Each verdict over IPv4 and IPv6 loopback.
class Refused : public SessionTest, public ::testing::WithParamInterface<std::tuple<Refusal, bool>> {
 protected:
  const Refusal& refusal() const { return std::get<0>(GetParam()); }
  bool v6() const override { return std::get<1>(GetParam()); }
};

TEST_P(Refused, EndsTheSessionWithItsText) {
  peer::FullHostConfig config;
  config.host.script = refusal().script;
  start_host(std::move(config));
  open();
  ASSERT_TRUE(wait_thread_end()) << seen_text();
  const std::string fingerprint = identity::fingerprint(net_->device_keys().public_key);
  EXPECT_EQ(*closed_, fmt::format(fmt::runtime(refusal().reason), fingerprint));
  EXPECT_FALSE(net_->has_sealer());
  EXPECT_EQ(output().find("connexion chiffrée établie"), std::string::npos);
  EXPECT_GE(*wakes_, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Verdicts, Refused,
    ::testing::Combine(
        ::testing::Values(Refusal{"DeviceRefused", HandshakeScript::refuse(7), net_rules::texts::kDeviceRefused},
                          Refusal{"OtherVersion", HandshakeScript::unsupported_version(3),
                                  "version de protocole incompatible avec le host (v3)"}),
        ::testing::Bool()),
    [](const auto& info) {
      return fmt::format("{}_{}", std::get<0>(info.param).name, family_name(std::get<1>(info.param)));
    });

}  // namespace
}  // namespace varnel::client::session_test
