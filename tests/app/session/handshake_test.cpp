// The key exchange of the network thread against the test host: the
// banner, what the host sees of the hello, known_hosts, the two refusals,
// a host that never answers, an answer that cannot be read, and the end
// slot while handshaking.
#include <regex>

#include "app/net_rules/texts.h"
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
  EXPECT_TRUE(wait_output("clé du host mémorisée : --host-key n'est plus nécessaire"));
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
