// A brokered stream whose direct path runs through a link the test can cut
// and restore, with the relay beside it, over loopback and with short path
// timings.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "peer/lossy_link.h"
#include "session/connect/brokered_fixture.h"
#include "session/net_thread/patient_limits.h"

namespace varnel::connect::testing {
namespace {

using test_support::StdoutCapture;

// Puts the link in front of the host and has the broker offer the link's address, so cutting the
// link takes away the direct path and leaves the relay alone. Each test body starts with the
// stream already running on the direct path.
class Switching : public Brokered {
 protected:
  void SetUp() override {
    Brokered::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so it is checked here
    // before host_ is used.
    if (HasFatalFailure()) return;
    auto link = peer::LossyLink::start(peer::LossyLinkConfig{.peer = host_->host().addr()});
    ASSERT_TRUE(link) << link.error().one_line();
    link_ = std::move(*link);
    auto script = offering();
    // Replaces the candidates with the link's address alone, leaving no direct route around the
    // link.
    script.host_candidates = {host_candidate(link_->addr())};
    broker_->add_host(kHostId, script);
    // Capturing starts before the connection opens; printed() needs out_ to hold a capture.
    out_.emplace();
    shell::StreamOpts opts;
    opts.no_probe = true;
    opts.ui = true;
    auto opened = open(opts);
    ASSERT_TRUE(opened) << opened.error().one_line();
    connection_.emplace(std::move(*opened));
    ASSERT_TRUE(connection_->target && connection_->target->paths);
    // If the direct path were not the link, set_cut would prove nothing.
    ASSERT_EQ(connection_->target->paths->direct, link_->addr());
    stats_ = connection_->target->paths->stats;
    client::NetTimeLimits limits;
    // One second of calm against a check every 0.2 s: five check intervals fit in it.
    limits.paths.relay_calm_us = 1'000'000;
    limits.paths.check_every_us = 200'000;
    // Once on the relay no datagram is lost on either path: a frame could
    // then be given up only to a busy machine's scheduler, and ask for a key
    // frame that the return to the direct path must not.
    limits.frame_expiry_us = client::session_test::patient_limits().frame_expiry_us;
    start_stream(limits);
    ASSERT_TRUE(frames_arrive(3)) << closed_.value_or("");
  }

  void TearDown() override {
    stop_stream();
    if (link_) link_->stop();
    // The text is read before the capture is destroyed and written only afterwards, so that it
    // reaches the real stdout. Both link_ and out_ may be empty when SetUp stopped early.
    const std::string captured = HasFailure() && out_ ? out_->text() : std::string();
    out_.reset();
    if (!captured.empty()) std::fwrite(captured.data(), 1, captured.size(), stdout);
    Brokered::TearDown();
  }

  // Searches everything captured since SetUp, so it says that a line appeared, not when or how
  // often.
  bool printed(const std::string& line) { return out_->text().find(line) != std::string::npos; }
  std::vector<std::string> paths_reported() const {
    std::vector<std::string> out;
    // A report without a path becomes an empty string, which then fails the comparisons.
    for (const auto& p : broker_->received("session.path")) out.push_back(p.value("path", ""));
    return out;
  }

  std::unique_ptr<peer::LossyLink> link_;
  std::optional<StdoutCapture> out_;
  client::StatsSlot stats_;
};

TEST_F(Switching, ACutLinkMovesTheStreamToTheRelayAndARestoredOneBringsItBack) {
  const auto before = host_->stats();
  link_->set_cut(true);
  const std::string to_relay = "chemin direct perdu : bascule sur le relais (" + relay_->addr().to_string() + ")\n";
  ASSERT_TRUE(eventually([&] { return printed(to_relay); }, kPatience));
  const std::string ui = "@ui {\"addr\":\"" + relay_->addr().to_string() + "\",\"ev\":\"path\",\"relay\":true}\n";
  EXPECT_TRUE(eventually([&] { return printed(ui); }, kPatience));
  // The whole list is compared, so a repeated or extra report fails too; it also makes index 1
  // valid below.
  ASSERT_TRUE(eventually([&] { return paths_reported() == std::vector<std::string>{"p2p", "relay"}; }, kPatience));
  EXPECT_EQ(broker_->received("session.path")[1]["remote"], relay_->addr().to_string());
  ASSERT_TRUE(frames_arrive(5)) << closed_.value_or("");
  EXPECT_EQ(host_->stats().hellos, before.hellos);  // no new key exchange

  // The statistics now name the path.
  stats_->set(nlohmann::json{{"fps", 30}});
  ASSERT_TRUE(eventually([&] { return !broker_->received("session.stats").empty(); }, kPatience));
  EXPECT_EQ(broker_->received("session.stats").back(),
            (nlohmann::json{{"fps", 30}, {"session_id", kSessionId}, {"path", "relay"}}));

  // A second baseline, taken before the link is restored: key frame requests caused by the move to
  // the relay are not charged to the return.
  const auto on_relay = host_->stats();
  link_->set_cut(false);
  ASSERT_TRUE(eventually([&] { return printed("chemin direct rétabli : retour en direct (" + link_->addr().to_string() + ")\n"); },
                         kPatience));
  ASSERT_TRUE(eventually([&] { return paths_reported().size() == 3; }, kPatience));
  EXPECT_EQ(paths_reported().back(), "p2p");
  ASSERT_TRUE(frames_arrive(5)) << closed_.value_or("");
  EXPECT_EQ(host_->stats().keyframe_requests, on_relay.keyframe_requests);
  EXPECT_EQ(host_->stats().hellos, before.hellos);
}

TEST_F(Switching, TheServerImposingTheRelayIsTold) {
  // The link stays up here, so the move comes from the server's message and not from a lost path.
  broker_->push("session.force_relay", nlohmann::json{{"session_id", kSessionId}});
  ASSERT_TRUE(eventually([&] { return printed("relais imposé par un administrateur\n"); }, kPatience));
  ASSERT_TRUE(eventually([&] { return paths_reported() == std::vector<std::string>{"p2p", "relay"}; }, kPatience));
  ASSERT_TRUE(frames_arrive(5)) << closed_.value_or("");
}

TEST_F(Switching, ASilentHostIsLeftForTheRelayThenForANewKeyExchange) {
  // A dead host: nothing through the link, nothing from the host.
  link_->set_cut(true);
  // With the link cut alone the relay would still carry the stream; silencing the host leaves
  // neither path an answer.
  host_->set_silent(true);
  const std::string reconnect = "plus de nouvelles du host, nouvelle connexion…\n";
  ASSERT_TRUE(eventually([&] { return printed(reconnect); }, kPatience));
  const std::string text = out_->text();
  const size_t switched = text.find("chemin direct perdu : bascule sur le relais");
  ASSERT_NE(switched, std::string::npos) << text;
  // Both positions come from one snapshot already known to contain the reconnect line, so
  // comparing offsets gives the order of printing.
  EXPECT_LT(switched, text.find(reconnect));
}

TEST_F(Switching, TheServerEndingTheSessionEndsTheStream) {
  broker_->push("session.end", nlohmann::json{{"session_id", kSessionId}, {"reason", "host"}});
  // SIZE_MAX frames can never arrive, so each poll is bounded by its 50 ms and its result is
  // ignored.
  ASSERT_TRUE(eventually([&] {
    (void)frames_arrive(SIZE_MAX, 50ms);  // reads the events meanwhile
    return closed_.has_value();
  }, kPatience));
  EXPECT_EQ(*closed_, "session terminée (host)");
}

}  // namespace
}  // namespace varnel::connect::testing
