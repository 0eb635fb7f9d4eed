/*
 * Drives the client's signalling channel against a test peer that can delay, refuse, redirect,
 * flood or drop it, and checks both what the owner receives and what went over the wire. A test
 * typically prepares the peer, spawns a channel on the signed-in session, waits for the
 * connection, then reads events in order. The peer's records of upgrades, hellos and frames
 * accumulate over a test, so expected counts include earlier connections. The last tests skip the
 * channel and open TLS sockets directly.
 */
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/account_fixture.h"
#include "server/signal.h"
#include "peer/account_signal.h"
#include "support/eventually.h"
#include "support/peak_memory.h"

namespace varnel::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using peer::WsFrame;
using test_support::eventually;

// Only bounds a test that is stuck.
constexpr auto kPatience = 20s;

// The bracketed texts stand for no event and for an event of another kind, so a failed comparison
// shows which of the two occurred.
std::string ended_text(const std::optional<Event>& e) {
  if (!e) return "(rien)";
  if (auto* ended = std::get_if<Event::Ended>(&e->what)) return ended->text;
  return "(pas une fin)";
}

class SignalChannel : public testing::AgainstServer {
 protected:
  // A dropped channel's thread still closes its connection; the leak check
  // at the program's exit must not find it half way.
  void TearDown() override {
    // Channels local to a test body are already destroyed here, so the thread count can fall to
    // zero. The wait must come before the base teardown, while the server those threads talk to is
    // still up.
    EXPECT_TRUE(eventually([] { return Signal::threads_running() == 0; }, kPatience));
    AgainstServer::TearDown();
  }

  void SetUp() override {
    AgainstServer::SetUp();
    auto account = sign_in();
    ASSERT_TRUE(account) << account.error().one_line();
    account_ = *account;
    session_ = open_session();
  }

  // Short back-off so reconnecting tests do not wait whole seconds.
  SignalOptions options() const {
    SignalOptions o;
    o.backoff_first = 20ms;
    o.backoff_max = 100ms;
    return o;
  }

  // Without o, the short back-off of options() applies. EXPECT is used because gtest's ASSERT
  // macros need a function returning void.
  Signal spawn(bool reconnecting, std::optional<SignalOptions> o = std::nullopt) {
    auto made = Signal::spawn(session_, reconnecting, o ? *o : options());
    EXPECT_TRUE(made) << made.error().one_line();
    return std::move(*made);
  }

  // A timeout and a closed channel both give nullopt; tests that must tell them apart call
  // recv_timeout themselves.
  std::optional<Event> next_event(Signal& signal) {
    auto got = signal.events().recv_timeout(kPatience);
    if (!got) return std::nullopt;
    return std::move(*got);
  }

  peer::SignalPeer& peer() { return server_->signal(); }

  // Keeps the recorded order and mixes all connections of the test; a frame's connection field
  // tells them apart.
  std::vector<WsFrame> frames_of(WsFrame::Kind kind) const {
    std::vector<WsFrame> out;
    for (auto& f : server_->signal().frames()) {
      if (f.kind == kind) out.push_back(f);
    }
    return out;
  }

  // The WebSocket address of the test server.
  std::string ws_url() const { return "ws://127.0.0.1:" + std::to_string(server_->port()) + "/ws/agent"; }

  Account account_;
  std::shared_ptr<Session> session_;
};

TEST_F(SignalChannel, TheHelloCarriesTheDeviceAndAFreshTokenByteForByte) {
  Signal signal = spawn(false);
  auto connected = signal.wait_connected(kPatience);
  ASSERT_TRUE(connected) << connected.error().one_line();
  EXPECT_EQ(*connected, json({{"observed_ip", "127.0.0.1"}}));

  const auto hellos = peer().hellos();
  ASSERT_EQ(hellos.size(), 1u);
  // The hello has just made the session fetch a token, so this returns the cached one, the same
  // that was sent.
  auto token = session_->access_token();
  ASSERT_TRUE(token);
  // The id differs from one envelope to the next, so it is read from the received hello and put
  // back into the expected text. Everything else, key order included, is compared literally.
  auto hello = Envelope::from_wire(hellos[0]);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hellos[0], R"({"v":1,"id":")" + hello->id + R"(","type":"hello","re":null,"data":{"access_token":")" +
                           *token + R"(","app_version":"0.1.262","device_id":")" + account_.device_id.to_string() +
                           R"(","machine_id":null,"role":"app"}})");
  const auto upgrades = peer().upgrades();
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0].subprotocols, "varnel.v1");
  EXPECT_EQ(upgrades[0].host, "127.0.0.1:" + std::to_string(server_->port()));
  EXPECT_EQ(upgrades[0].target, "/ws/agent");
}

TEST_F(SignalChannel, EnvelopesQueuedEarlyLeaveInOrderRightAfterTheHelloOk) {
  // The 200 ms delay leaves time to queue both envelopes before the hello.ok, so the test sees
  // them held back and then sent in order.
  peer().set_hello_reply(peer::HelloReply::kLate, 200ms);
  Signal signal = spawn(false);
  const std::string first = signal.send("host.wake", json{{"host_id", "h1"}});
  const std::string second = signal.send("host.power", json{{"action", "shutdown"}, {"host_id", "h2"}});
  ASSERT_TRUE(signal.wait_connected(kPatience));
  // Three text frames: the hello and the two queued envelopes.
  ASSERT_TRUE(eventually([&] { return frames_of(WsFrame::Kind::kText).size() == 3; }, kPatience));
  const auto texts = frames_of(WsFrame::Kind::kText);
  EXPECT_EQ(Envelope::from_wire(texts[0].payload)->type, "hello");
  EXPECT_EQ(texts[1].payload,
            R"({"v":1,"id":")" + first + R"(","type":"host.wake","re":null,"data":{"host_id":"h1"}})");
  EXPECT_EQ(texts[2].payload, R"({"v":1,"id":")" + second +
                                  R"(","type":"host.power","re":null,"data":{"action":"shutdown","host_id":"h2"}})");
}

TEST_F(SignalChannel, ReceivedEnvelopesArriveAndWhatIsNoEnvelopeIsSkipped) {
  Signal signal = spawn(false);
  ASSERT_TRUE(signal.wait_connected(kPatience));
  // None of the next four sends may produce an event: text that is not JSON, an object without the
  // needed fields, a binary frame and a ping. The first event read below must therefore come from
  // the fifth.
  peer().push_text("pas du JSON");
  peer().push_text("{}");
  peer().push_binary("\x01\x02");
  peer().ping();
  peer().push_text(R"({"v":1,"type":"x"})");
  peer().push_envelope("session.pending", json::object(), "abc");
  auto one = next_event(signal);
  ASSERT_TRUE(one && std::holds_alternative<Event::Received>(one->what));
  // An envelope with only a version and a type is accepted: a missing id reads as empty, a missing
  // re as none and missing data as null.
  EXPECT_EQ(std::get<Event::Received>(one->what).envelope, (Envelope{1, "", "x", std::nullopt, nullptr}));
  auto two = next_event(signal);
  ASSERT_TRUE(two && std::holds_alternative<Event::Received>(two->what));
  EXPECT_EQ(std::get<Event::Received>(two->what).envelope.type, "session.pending");
  EXPECT_EQ(std::get<Event::Received>(two->what).envelope.re, "abc");
}

// A hostile server's messages may cost the client this much memory at
// most: a bound on what one message can hold, not on what it says.
constexpr size_t kMemoryMargin = 16u << 20;

TEST_F(SignalChannel, AMessagePastTheSizeLimitIsRefusedFromItsHeaderAndTheChannelReconnects) {
  struct Row {
    const char* what;
    uint64_t length;
    char fill;
  };
  // Both lengths are past the limit of 1048576 bytes: 8u << 20 is 8388608, eight times as much.
  const Row rows[] = {
      {"8 MiB of [", 8u << 20, '['},
      {"100 MB", 100'000'000, 'x'},
  };
  Signal signal = spawn(true);
  ASSERT_TRUE(signal.wait_connected(kPatience));
  uint64_t dropped = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Created for each row, so that growth is measured from just before that row's frame.
    test_support::PeakMemory memory;
    peer().push_raw_frame(row.length, row.fill);
    std::optional<Event> ended;
    // Stops at the first event or as soon as memory has grown by more than 16 MiB, so a client
    // that buffers the message fails here without waiting out the full patience.
    ASSERT_TRUE(eventually(
        [&] {
          // Once the end has been taken nothing more is read, which leaves the Connected event of
          // the reconnection for next_event below.
          if (!ended) {
            if (auto got = signal.events().try_recv()) ended = std::move(*got);
          }
          return ended || memory.growth() > kMemoryMargin;
        },
        kPatience));
    ASSERT_LE(memory.growth(), kMemoryMargin);
    EXPECT_EQ(ended_text(ended), "message du serveur de plus de 1048576 octets refusé");
    // Each oversized message counts once: 1 after the first row, 2 after the second.
    EXPECT_EQ(signal.dropped(), ++dropped);
    auto again = next_event(signal);
    ASSERT_TRUE(again && std::holds_alternative<Event::Connected>(again->what)) << ended_text(again);
    peer().push_envelope("session.pending", json::object());
    auto after = next_event(signal);
    ASSERT_TRUE(after && std::holds_alternative<Event::Received>(after->what)) << ended_text(after);
    EXPECT_EQ(std::get<Event::Received>(after->what).envelope.type, "session.pending");
    EXPECT_LE(memory.growth(), kMemoryMargin);
  }
  // The first connection plus one reconnection after each of the two rows.
  EXPECT_EQ(peer().connections(), 3);
}

TEST_F(SignalChannel, TextNestedPastTheDepthLimitIsDroppedAndTheConnectionGoesOn) {
  Signal signal = spawn(true);
  ASSERT_TRUE(signal.wait_connected(kPatience));
  test_support::PeakMemory memory;
  // This text is exactly at the size limit, not past it, and never closes its brackets. The next
  // one is well-formed JSON with 200 nested arrays, so only its depth can have it dropped. Neither
  // may end the connection, unlike a message that is too long.
  peer().push_text(std::string(kMaxMessageBytes, '['));
  peer().push_text(R"({"v":1,"type":"x","data":)" + std::string(200, '[') + std::string(200, ']') + "}");
  peer().push_envelope("session.pending", json::object());
  auto next = next_event(signal);
  ASSERT_TRUE(next && std::holds_alternative<Event::Received>(next->what)) << ended_text(next);
  EXPECT_EQ(std::get<Event::Received>(next->what).envelope.type, "session.pending");
  EXPECT_EQ(signal.dropped(), 2u);
  EXPECT_EQ(peer().connections(), 1);
  EXPECT_LE(memory.growth(), kMemoryMargin);
}

TEST_F(SignalChannel, ATokenTheServerDroppedIsReplacedAndTheSameAttemptConnects) {
  auto stale = session_->access_token();  // cached now
  ASSERT_TRUE(stale);
  // Only the server forgets the token; the session still holds it as fresh and will offer it in
  // the first hello.
  server_->expire_access_tokens();
  const size_t refreshes = server_->refresh_attempts().size();
  Signal signal = spawn(false);
  auto connected = signal.wait_connected(kPatience);
  ASSERT_TRUE(connected) << connected.error().one_line();
  // One refresh for the whole attempt: the first hello is refused, the session refreshes, and the
  // second hello carries the new token.
  EXPECT_EQ(server_->refresh_attempts().size(), refreshes + 1);
  const auto hellos = peer().hellos();
  ASSERT_EQ(hellos.size(), 2u);
  EXPECT_EQ(Envelope::from_wire(hellos[0])->data["access_token"], *stale);
  // Answered from the cache, so it must equal the token of the second hello.
  auto fresh = session_->access_token();
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *stale);
  EXPECT_EQ(Envelope::from_wire(hellos[1])->data["access_token"], *fresh);
  EXPECT_EQ(peer().connections(), 2) << "the second hello goes on a connection of its own";
  // The channel works as any other.
  peer().push_envelope("session.pending", json::object());
  auto next = next_event(signal);
  ASSERT_TRUE(next && std::holds_alternative<Event::Received>(next->what)) << ended_text(next);
}

// Refusing the token costs one refresh and a second hello; any other refusal ends the attempt at
// once and leaves the cached token in use. For the first row that gives 2 hellos and 1 refresh,
// then 1 more refresh for the next connection. For the second it gives 1 hello and no refresh at
// all.
TEST_F(SignalChannel, ARefusalThatNoFreshTokenMendsEndsTheAttempt) {
  struct Row {
    const char* what;
    peer::HelloReply reply;
    std::string ended;
    size_t hellos;          // said before the attempt ended
    size_t refreshes;       // by the attempt
    size_t refreshes_by_next;  // by the next connection, which the server takes
  };
  const Row rows[] = {
      // The second refusal drops the fresh token too: the next connection
      // starts with a refresh.
      {"the token refused twice", peer::HelloReply::kRefuseAuth, "refusé : jeton refusé", 2, 1, 1},
      {"a refusal about no token", peer::HelloReply::kRefuseOther, "refusé : accès interdit", 1, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(session_->access_token());  // cached now
    // The server's records grow from row to row, so each row compares against counts taken at its
    // start.
    const size_t hellos = peer().hellos().size();
    const size_t refreshes = server_->refresh_attempts().size();
    peer().set_hello_reply(row.reply);
    {
      Signal signal = spawn(false);
      auto refused = signal.wait_connected(kPatience);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().one_line(), "signalisation : " + row.ended);
    }
    EXPECT_EQ(peer().hellos().size(), hellos + row.hellos);
    EXPECT_EQ(server_->refresh_attempts().size(), refreshes + row.refreshes);
    // The peer must accept again before the next channel is spawned, or that channel would be
    // refused like the first.
    peer().set_hello_reply(peer::HelloReply::kAnswer);
    Signal next = spawn(false);
    auto connected = next.wait_connected(kPatience);
    ASSERT_TRUE(connected) << connected.error().one_line();
    EXPECT_EQ(server_->refresh_attempts().size(), refreshes + row.refreshes + row.refreshes_by_next);
  }
}

// A failed attempt's channel, reconnecting as the connection set-up's is,
// is dropped by its owner during its back-off: it says no further hello
// and asks for no further token, however long it would have waited.
TEST_F(SignalChannel, AChannelDroppedAfterAFailedAttemptOpensNoOtherRound) {
  ASSERT_TRUE(session_->access_token());  // cached now
  const size_t refreshes = server_->refresh_attempts().size();
  peer().set_hello_reply(peer::HelloReply::kRefuseAuth);
  SignalOptions o = options();
  // The owner's drop comes within it however slowly the machine runs.
  o.backoff_first = 10min;
  o.backoff_max = 10min;
  {
    Signal signal = spawn(true, o);
    auto refused = signal.wait_connected(kPatience);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().one_line(), "signalisation : refusé : jeton refusé");
  }
  ASSERT_TRUE(eventually([] { return Signal::threads_running() == 0; }, kPatience));
  // Both hellos belong to the single attempt: one with the cached token, one with the refreshed
  // token, each on its own connection.
  EXPECT_EQ(peer().hellos().size(), 2u);
  EXPECT_EQ(peer().connections(), 2);
  EXPECT_EQ(server_->refresh_attempts().size(), refreshes + 1);
}

TEST_F(SignalChannel, TheServersCloseEndsTheChannel) {
  Signal signal = spawn(false);
  ASSERT_TRUE(signal.wait_connected(kPatience));
  peer().close();
  EXPECT_EQ(ended_text(next_event(signal)), "fermée par le serveur");
}

TEST_F(SignalChannel, AServersCloseReadsAsSuchEvenWhenTheConnectionGoesRightAfterIt) {
  struct Row {
    const char* what;
    // A pointer to member function, so each row chooses how the peer ends the connection while the
    // checks stay the same.
    void (peer::SignalPeer::*act)();
  };
  const Row rows[] = {
      {"the server waits for the client's Close", &peer::SignalPeer::close},
      {"the server closes the connection right after its Close", &peer::SignalPeer::close_and_drop},
  };
  Signal signal = spawn(true);
  ASSERT_TRUE(signal.wait_connected(kPatience));
  // One reconnecting channel goes through both ways of closing three times. After each of the six
  // closes the end must read as the server's, and a new connection must follow.
  for (int round = 0; round < 3; ++round) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      (peer().*row.act)();
      EXPECT_EQ(ended_text(next_event(signal)), "fermée par le serveur");
      auto again = next_event(signal);
      ASSERT_TRUE(again && std::holds_alternative<Event::Connected>(again->what)) << ended_text(again);
    }
  }
}

TEST_F(SignalChannel, AReconnectRequestClosesWithoutStatusAndSaysHelloAgain) {
  Signal signal = spawn(true);
  ASSERT_TRUE(signal.wait_connected(kPatience));
  // The reconnect request goes through send like an envelope, but the channel handles it itself:
  // the loop at the end checks that its name never reached the server.
  signal.send(std::string(kReconnect), nullptr);
  EXPECT_EQ(ended_text(next_event(signal)), "reconnexion demandée");
  auto again = next_event(signal);
  ASSERT_TRUE(again && std::holds_alternative<Event::Connected>(again->what)) << ended_text(again);
  const auto closes = frames_of(WsFrame::Kind::kClose);
  ASSERT_EQ(closes.size(), 1u);
  // The Close frame carries no status code, and it was sent on the first connection, before the
  // second hello.
  EXPECT_EQ(closes[0].close_code, std::nullopt);
  EXPECT_EQ(closes[0].connection, 1);
  EXPECT_EQ(peer().hellos().size(), 2u);
  for (const auto& text : frames_of(WsFrame::Kind::kText))
    EXPECT_EQ(text.payload.find("@reconnect"), std::string::npos);
}

TEST_F(SignalChannel, ADroppedHandleClosesWithoutStatus) {
  {
    Signal signal = spawn(false);
    ASSERT_TRUE(signal.wait_connected(kPatience));
  }
  // Leaving the block destroyed the handle; its thread sends the Close on its own time, hence the
  // wait.
  ASSERT_TRUE(eventually([&] { return !frames_of(WsFrame::Kind::kClose).empty(); }, kPatience));
  EXPECT_EQ(frames_of(WsFrame::Kind::kClose)[0].close_code, std::nullopt);
}

TEST_F(SignalChannel, AnOwnerThatStopsListeningIsLeftWithoutAClose) {
  Signal signal = spawn(false);
  ASSERT_TRUE(signal.wait_connected(kPatience));
  { auto gone = std::move(signal.events()); }
  // Gives the thread an event to deliver. The receiver was destroyed just above, so the delivery
  // fails and shows the thread that its owner has stopped listening.
  peer().push_envelope("session.pending", json::object());
  // The peer records a connection that ended as kGone; no Close frame may be among the frames by
  // then.
  ASSERT_TRUE(eventually([&] { return !frames_of(WsFrame::Kind::kGone).empty(); }, kPatience));
  EXPECT_TRUE(frames_of(WsFrame::Kind::kClose).empty());
}

TEST_F(SignalChannel, SendingAfterTheThreadEndedStillGivesAnId) {
  Signal signal = spawn(false);
  ASSERT_TRUE(signal.wait_connected(kPatience));
  peer().close();
  EXPECT_EQ(ended_text(next_event(signal)), "fermée par le serveur");
  // Disconnected, unlike a timeout, means the sending side is gone, so the send below comes after
  // the thread has let go of its events.
  ASSERT_TRUE(eventually([&] { return signal.events().recv_timeout(1ms).error() == core::RecvError::Disconnected; },
                         kPatience));
  const std::string id = signal.send("host.wake", json{{"host_id", "h"}});
  EXPECT_EQ(id.size(), 32u);
}

TEST_F(SignalChannel, ALostConnectionIsReopenedWhenReconnecting) {
  Signal signal = spawn(true);
  ASSERT_TRUE(signal.wait_connected(kPatience));
  peer().drop();
  auto ended = next_event(signal);
  // Only the kind of event is checked here, not its text.
  ASSERT_TRUE(ended && std::holds_alternative<Event::Ended>(ended->what));
  auto again = next_event(signal);
  ASSERT_TRUE(again && std::holds_alternative<Event::Connected>(again->what)) << ended_text(again);
  EXPECT_EQ(peer().hellos().size(), 2u);
}

TEST_F(SignalChannel, ALostConnectionEndsASingleChannelOnce) {
  Signal signal = spawn(false);
  ASSERT_TRUE(signal.wait_connected(kPatience));
  peer().drop();
  auto ended = next_event(signal);
  ASSERT_TRUE(ended && std::holds_alternative<Event::Ended>(ended->what));
  // After the single Ended the event channel must itself be closed: Disconnected shows that no
  // second end and no reconnection can follow.
  auto after = signal.events().recv_timeout(kPatience);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), core::RecvError::Disconnected);
  EXPECT_EQ(peer().hellos().size(), 1u);
}

TEST_F(SignalChannel, EmptyPingsGoOutOnTheirPeriod) {
  SignalOptions o = options();
  o.ping_every = 100ms;
  Signal signal = spawn(false, o);
  ASSERT_TRUE(signal.wait_connected(kPatience));
  // Two pings are needed to show that they repeat; one could be a single ping sent after
  // connecting.
  ASSERT_TRUE(eventually([&] { return frames_of(WsFrame::Kind::kPing).size() >= 2; }, kPatience));
  for (const auto& ping : frames_of(WsFrame::Kind::kPing)) EXPECT_EQ(ping.payload, "");
}

TEST_F(SignalChannel, ASilentServerEndsTheHelloWaitAtItsLimit) {
  peer().set_hello_reply(peer::HelloReply::kSilence);
  SignalOptions o = options();
  // Far below kPatience, so the failure comes from the channel's own limit. The text shows it too:
  // a wait_connected that runs out of time itself says "pas de réponse du serveur".
  o.hello_limit = 300ms;
  Signal signal = spawn(false, o);
  auto connected = signal.wait_connected(kPatience);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().one_line(), "signalisation : pas de hello.ok");
}

TEST_F(SignalChannel, AnUnrelatedEnvelopeBeforeTheHelloOkIsLost) {
  peer().set_hello_reply(peer::HelloReply::kUnrelatedFirst);
  Signal signal = spawn(false);
  auto connected = signal.wait_connected(kPatience);
  ASSERT_TRUE(connected) << connected.error().one_line();
  // The absence of an event can only be seen by waiting. The envelope came before the hello.ok, so
  // it must not turn up afterwards either.
  auto nothing = signal.events().recv_timeout(200ms);
  EXPECT_FALSE(nothing);
}

TEST_F(SignalChannel, WaitConnectedSaysWhatCameFirst) {
  // Each row on a channel of its own, one after the other: a row's thread
  // must not take a later row's switch.
  {
    Signal signal = spawn(false);
    auto got = signal.wait_connected(kPatience);
    ASSERT_TRUE(got) << got.error().one_line();
    EXPECT_EQ((*got)["observed_ip"], "127.0.0.1");
  }
  {
    // The prepared answer serves one upgrade only: the next row connects without any reset.
    peer().answer_upgrades({{404, ""}});
    Signal signal = spawn(false);
    auto got = signal.wait_connected(kPatience);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().one_line(),
              "signalisation : connexion à " + ws_url() + " : le serveur a répondu 404 (introuvable)");
  }
  {
    // The server stays silent, so wait_connected gives up after its own 100 ms. The hello count
    // awaited below is 2: one from the first row and this one, since the 404 row never got as far
    // as a hello.
    peer().set_hello_reply(peer::HelloReply::kSilence);
    Signal signal = spawn(false);
    auto got = signal.wait_connected(100ms);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().one_line(), "signalisation : pas de réponse du serveur");
    // Its hello has been sent: no later row's switch is taken by it.
    ASSERT_TRUE(eventually([&] { return peer().hellos().size() == 2; }, kPatience));
  }
  {
    // The owner's end of a thread that is gone.
    auto [tx, rx] = core::channel<Event>();
    { auto drop = std::move(tx); }
    peer().set_hello_reply(peer::HelloReply::kAnswer);
    Signal signal = spawn(false);
    // Replaces the receiver with one whose sender is already destroyed. wait_connected reads from
    // events(), so it sees a closed channel and reports it with the same text as a timeout.
    signal.events() = std::move(rx);
    auto got = signal.wait_connected(kPatience);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().one_line(), "signalisation : pas de réponse du serveur");
  }
  {
    auto [tx, rx] = core::channel<Event>();
    // Queued before the receiver is swapped in, so wait_connected finds an ordinary envelope first
    // and must name its type in the error.
    ASSERT_TRUE(tx.send(Event{Event::Received{Envelope{1, "", "x", std::nullopt, nullptr}}}));
    Signal signal = spawn(false);
    signal.events() = std::move(rx);
    auto got = signal.wait_connected(kPatience);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().one_line(), "signalisation : message inattendu x");
  }
}

// One way of opening a connection: arrange prepares the peer before the channel is spawned. It
// receives the origin because the port is known only at run time.
struct OpeningRow {
  const char* what;
  std::function<void(peer::SignalPeer&, const std::string& origin)> arrange;
  std::string error;  // after "connexion à {url}: "; empty: it opens
};

TEST_F(SignalChannel, EachOpeningFailureNamesTheAddress) {
  const std::vector<OpeningRow> rows = {
      {"no subprotocol", [](peer::SignalPeer& p, auto&) { p.select_subprotocol(std::nullopt); },
       "le serveur n'a pas choisi le sous-protocole varnel.v1"},
      {"another subprotocol", [](peer::SignalPeer& p, auto&) { p.select_subprotocol("autre.v2"); },
       "le serveur n'a pas choisi le sous-protocole varnel.v1"},
      {"401",
       [](peer::SignalPeer& p, auto&) {
         p.answer_upgrades({{401, ""}});
       },
       "le serveur a répondu 401 (non autorisé)"},
      {"404",
       [](peer::SignalPeer& p, auto&) {
         p.answer_upgrades({{404, ""}});
       },
       "le serveur a répondu 404 (introuvable)"},
      {"three redirects, relative ones too",
       [](peer::SignalPeer& p, const std::string& origin) {
         // Covers three forms of target: an absolute path, a relative one and a full address.
         // "agent?n=2" resolves against /ws/agent?n=1 to /ws/agent?n=2. Three redirects are still
         // followed, so this row opens.
         p.answer_upgrades({{301, "/ws/agent?n=1"}, {307, "agent?n=2"}, {308, origin + "/ws/agent?n=3"}});
       },
       ""},
      {"a fourth redirect",
       [](peer::SignalPeer& p, auto&) {
         // One redirect more than the limit: the first three are followed and the fourth ends the
         // opening.
         p.answer_upgrades(
             {{302, "/ws/agent?n=1"}, {303, "/ws/agent?n=2"}, {302, "/ws/agent?n=3"}, {302, "/ws/agent?n=4"}});
       },
       "plus de 3 redirections"},
  };
  const std::string origin = "ws://127.0.0.1:" + std::to_string(server_->port());
  for (const auto& row : rows) {
    // Undoes the choice of the subprotocol rows, which would otherwise make the later rows fail
    // for the wrong reason.
    peer().select_subprotocol("varnel.v1");
    row.arrange(peer(), origin);
    Signal signal = spawn(false);
    auto got = signal.wait_connected(kPatience);
    if (row.error.empty()) {
      EXPECT_TRUE(got) << row.what << ": " << got.error().one_line();
    } else {
      ASSERT_FALSE(got) << row.what;
      // The error names the address first asked for, even in the row where redirects led
      // elsewhere.
      EXPECT_EQ(got.error().one_line(), "signalisation : connexion à " + ws_url() + " : " + row.error) << row.what;
    }
  }
  const auto upgrades = peer().upgrades();
  std::vector<std::string> targets;
  for (const auto& u : upgrades) targets.push_back(u.target);
  // A superset, because the list also holds the upgrades of the rows without redirects. It shows
  // that the relative target was resolved as intended.
  EXPECT_THAT(targets, ::testing::IsSupersetOf({"/ws/agent?n=1", "/ws/agent?n=2", "/ws/agent?n=3"}));
}

TEST_F(SignalChannel, AClosedPortFailsTheOpening) {
  // Built while the server is still running, since the address depends on its port.
  const std::string url = ws_url();
  server_->stop();
  Signal signal = spawn(false);
  auto got = signal.wait_connected(kPatience);
  ASSERT_FALSE(got);
  // The session has no cached token here, yet the error is about the WebSocket address: the
  // connection is opened before a token is asked for. The reason after the address is left open.
  EXPECT_THAT(got.error().one_line(), ::testing::StartsWith("signalisation : connexion à " + url + " : "));
}

// wss: the test authority is trusted from code only.
class SecureSignal : public SignalChannel {
 protected:
  // Opens a WebSocket without a Signal or a session, so errors come without the "signalisation"
  // prefix. With trust false the test authority is not passed, and the server's certificate has no
  // known issuer.
  core::Result<std::unique_ptr<WebSocket>> open_wss(const std::string& url, bool trust = true) {
    WsOptions o{.subprotocol = "varnel.v1", .open_limit = 20s};
    if (trust) o.extra_authority_pem = peer().authority_pem();
    return WebSocket::open(url, o);
  }
};

TEST_F(SecureSignal, ATrustedCertificateForTheAddressOpens) {
  auto port = peer().start_tls(peer::TlsName::kLoopback);
  ASSERT_TRUE(port) << port.error().one_line();
  auto socket = open_wss("wss://127.0.0.1:" + std::to_string(*port) + "/ws/agent");
  ASSERT_TRUE(socket) << socket.error().one_line();
  ASSERT_TRUE((*socket)->write_text("bonjour"));
  // The text arriving at the peer shows that data passes over the encrypted connection, not merely
  // that the handshake ended well.
  ASSERT_TRUE(eventually([&] { return !frames_of(WsFrame::Kind::kText).empty(); }, kPatience));
  EXPECT_TRUE(peer().upgrades()[0].tls);
}

TEST_F(SecureSignal, AnUnknownAuthorityOrAnotherNameIsRefused) {
  auto good = peer().start_tls(peer::TlsName::kLoopback);
  auto other = peer().start_tls(peer::TlsName::kOther);
  ASSERT_TRUE(good && other);
  // This certificate matches the address, so only the unknown authority can have it refused.
  auto unknown = open_wss("wss://127.0.0.1:" + std::to_string(*good) + "/ws/agent", false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().one_line(), "TLS : certificat refusé : unable to get local issuer certificate");
  // Here the authority is trusted and the certificate is made for another name, so only the
  // address check can refuse it.
  auto wrong = open_wss("wss://127.0.0.1:" + std::to_string(*other) + "/ws/agent");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().one_line(), "TLS : certificat refusé : IP address mismatch");
  // Both openings failed during the TLS handshake, before any upgrade request was sent.
  EXPECT_TRUE(peer().upgrades().empty());
}

TEST_F(SecureSignal, ARedirectStaysOnWssOrIsRefused) {
  auto port = peer().start_tls(peer::TlsName::kLoopback);
  ASSERT_TRUE(port);
  const std::string wss = "wss://127.0.0.1:" + std::to_string(*port) + "/ws/agent";
  // The redirect stays on the same TLS port, so following it gives two upgrades: the first request
  // and the redirected one.
  peer().answer_upgrades({{302, wss + "?n=1"}});
  auto followed = open_wss(wss);
  ASSERT_TRUE(followed) << followed.error().one_line();
  ASSERT_EQ(peer().upgrades().size(), 2u);

  // The target is the running server's own plain address, so the refusal is due to the change from
  // wss to ws and not to an unreachable host.
  peer().answer_upgrades({{302, ws_url()}});
  auto refused = open_wss(wss);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().one_line(), "redirection de wss vers ws refusée : " + ws_url());
  // An upgrade without TLS in the records would mean that the client had followed the redirect to
  // ws before refusing it.
  for (const auto& u : peer().upgrades()) EXPECT_TRUE(u.tls);
}

}  // namespace
}  // namespace varnel::server
