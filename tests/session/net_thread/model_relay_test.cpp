// The bot's model requests through the session's relay against the test
// host's own relay: requests cut in parts and put back together there,
// answers in parts (in order or not, resent, malformed) handed to the
// caller, and what is left once a request gives up or the session ends.
#include <atomic>
#include <future>

#include "peer/model_relay.h"
#include "session/bot_relay.h"
#include "session/bot_transport.h"
#include "session_fixture.h"

namespace varnel::client::session_test {
namespace {

using Acks = peer::ModelRelayConfig::Acks;

std::string text(const core::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
core::Bytes bytes(const std::string& s) { return core::Bytes(s.begin(), s.end()); }
// A request whose caller waits for its answer to the end.
const std::atomic<bool> kWaitedFor{false};

// The answer to a request: "re:" and the request's length, padded to 2,600
// bytes so that it travels in three parts.
std::pair<uint32_t, std::string> respond(const std::string& request) {
  std::string body = "re:" + std::to_string(request.size());
  body.resize(2600, '.');
  return {200, body};
}

class Relayed : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    start_host();
    open();
    ASSERT_TRUE(next<NetEvent::Config>()) << seen_text() << output();
  }
  void TearDown() override {
    relay_.reset();
    SessionTest::TearDown();
  }

  void attach(peer::ModelRelayConfig config) {
    relay_ = peer::ModelRelay::attach(host_->router(), host_->host(), respond, config);
  }

  bool relay_empty() {
    return net_->bot_relay.with([](BotRelay& relay) {
      return relay.waiters.empty() && relay.link.outgoing.empty() && relay.link.incoming.empty();
    });
  }

  std::shared_ptr<peer::ModelRelay> relay_;
};

struct Case {
  const char* what;
  peer::ModelRelayConfig config;
  std::optional<uint16_t> status;  // none: the request gets no answer
};

TEST_F(Relayed, RequestsAndAnswersCrossTheRelayWhateverTheHostsWays) {
  const std::string request(2500, 'q');
  const std::vector<Case> cases = {
      {"acknowledged as the client does", {}, 200},
      {"every part acknowledged", {.acks = Acks::EveryPart}, 200},
      {"acknowledgements withheld", {.acks = Acks::Withheld}, 200},
      {"a bitmap one byte short", {.acks = Acks::ShortBitmap}, 200},
      {"answer parts in the order 2, 0, 1", {.order_201 = true}, 200},
      {"a duplicate after completion", {.duplicate_after_completion = true}, 200},
      {"status 70,000", {.status = 70'000}, 500},
      {"no answer", {.silent = true}, std::nullopt},
      {"65,537 parts announced", {.parts = 65'537}, std::nullopt},
      {"an answer marked as a request", {.response_false = true}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    attach(c.config);
    const auto wait = c.status ? kPatience : std::chrono::milliseconds(1500);
    auto transport = bot_relay(net_, wait);
    auto answer = (*transport)(bytes(request), kWaitedFor);
    if (c.status) {
      ASSERT_TRUE(answer) << answer.error().outermost();
      EXPECT_EQ(answer->status, *c.status);
      EXPECT_EQ(text(answer->body).substr(0, 8), "re:2500.");
      EXPECT_EQ(answer->body.size(), 2600u);
      ASSERT_TRUE(eventually([&] { return relay_->answers_acknowledged() == 1; }, kPatience));
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().outermost(), "pas de réponse du modèle (relayé par le host)");
      EXPECT_TRUE(relay_empty()) << "nothing of the request stays";
    }
    // A resend of the previous case's request may reach this relay too.
    const auto requests = relay_->requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& r : requests) EXPECT_EQ(r, request);
    uint32_t most = 0;
    for (const auto& [id, count] : relay_->parts_received()) most = std::max(most, count);
    EXPECT_GE(most, 3u) << "three parts: 1,000, 1,000 and 500 bytes";
    relay_.reset();
  }
}

TEST_F(Relayed, ALateAnswerIsDroppedAndTheNextRequestGetsItsOwn) {
  attach({.silent = true});
  EXPECT_FALSE((*bot_relay(net_, std::chrono::milliseconds(500)))(bytes("première"), kWaitedFor));
  relay_->set_config({});
  auto answer = (*bot_relay(net_, kPatience))(bytes("seconde"), kWaitedFor);
  ASSERT_TRUE(answer) << answer.error().outermost();
  EXPECT_EQ(text(answer->body).substr(0, 5), "re:7.");
}

TEST_F(Relayed, TheSessionsEndEndsAWaitingRequestAtOnceAndLaterOnesFindItClosed) {
  attach({.silent = true});
  auto transport = bot_relay(net_, std::chrono::seconds(60));
  auto pending = std::async(std::launch::async, [transport] { return (*transport)(bytes("q"), kWaitedFor); });
  ASSERT_TRUE(eventually([&] { return relay_->requests().size() == 1; }, kPatience));
  relay_.reset();
  stop_session();
  net_.reset();
  ASSERT_EQ(pending.wait_for(kPatience), std::future_status::ready);
  auto first = pending.get();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().outermost(), "pas de réponse du modèle (relayé par le host)");
  auto later = (*transport)(bytes("q"), kWaitedFor);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().outermost(), "session fermée");
}

// A request its caller abandons (the recipe that asked was stopped) ends
// long before its wait, and nothing of it stays: its parts are not held
// for the minutes a model may take.
TEST_F(Relayed, AnAbandonedRequestEndsAndLeavesNothing) {
  attach({.silent = true});
  auto transport = bot_relay(net_, std::chrono::seconds(60));
  std::atomic<bool> abandoned{false};
  auto pending = std::async(std::launch::async, [&] { return (*transport)(bytes(std::string(2500, 'q')), abandoned); });
  ASSERT_TRUE(eventually([&] { return relay_->requests().size() == 1; }, kPatience));
  EXPECT_FALSE(relay_empty());
  abandoned = true;
  ASSERT_EQ(pending.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(pending.get());
  EXPECT_TRUE(relay_empty());
}

TEST_F(Relayed, WithoutTheHostsListTheQueryComesBackEveryFewSeconds) {
  auto queries = std::make_shared<std::atomic<int>>(0);
  host_->router().on(pc::ControlMessage::kBotModelSelect, [queries](peer::TestHost&, const pc::ControlMessage& m) {
    if (m.bot_model_select().query() && m.bot_model_select().name().empty()) ++*queries;
  });
  // This host stays silent from now on, and the client forgets its list.
  // The answer to the session's first query may still be on its way under
  // load: the list is forgotten again at each look, so that a late answer
  // cannot end the queries.
  EXPECT_TRUE(eventually(
      [&] {
        net_->bot_relay.with([](BotRelay& relay) { relay.models_known = false; });
        return *queries >= 2;
      },
      kPatience));
}

}  // namespace
}  // namespace varnel::client::session_test
