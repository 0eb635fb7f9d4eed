// The bandwidth test of a session through the test host's emulated
// bottleneck: the first stream request carries its result, the result is
// kept in the probe cache and the host's profile, and a second session
// soon after takes it from the cache instead of testing again.
#include "store/host_profile.h"
#include "store/probe_cache.h"
#include "session/net_thread/session_fixture.h"

namespace varnel::client::session_test {
namespace {

class Probe : public SessionTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool v6() const override { return GetParam(); }

  static shell::StreamOpts probing_opts() {
    shell::StreamOpts opts;
    opts.ui = true;
    return opts;
  }

  std::string cache_key() const {
    return identity::probe_cache_key(host_->host().public_key(), host_->host().addr());
  }
};

TEST_P(Probe, FirstRequestCarriesTheMeasuredRateWhichIsStoredAndReusedBySessionsSoonAfter) {
  peer::FullHostConfig config;
  config.probe.bottleneck.rate_kbps = 30'000;
  start_host(std::move(config));
  open(probing_opts());

  auto first = next<NetEvent::Config>();
  ASSERT_TRUE(first) << seen_text() << output();
  auto hello = host_->last_hello();
  ASSERT_TRUE(hello);
  const uint32_t measured = hello->measured_kbps();
  // A rate was measured, and no more than 85 % of what the 30 Mbit/s
  // bottleneck lets through (its packets' headers counted). How far up the
  // plan it got depends on how soon the network thread read each packet,
  // which a busy machine delays: the steps' verdicts through the bottleneck
  // are the probe tests' (on the packets' own arrival times); here what
  // counts is where the result goes.
  EXPECT_GT(measured, 0u) << output();
  EXPECT_LT(measured, 40'000u * 85 / 100) << output();
  // The request waited for the test: the very first one carries the rate
  // (a busy host may hear it resent before it answers).
  const auto first_hello = host_->first_hello();
  ASSERT_TRUE(first_hello);
  EXPECT_EQ(first_hello->measured_kbps(), measured);

  const std::string out = output();
  EXPECT_NE(out.find("test de débit…"), std::string::npos) << out;
  EXPECT_NE(out.find("débit mesuré : "), std::string::npos) << out;
  EXPECT_NE(out.find(R"(@ui {"ev":"probe_start")"), std::string::npos) << out;
  EXPECT_NE(out.find(fmt::format(R"(@ui {{"cached":false,"ev":"probe_done","usable_kbps":{}}})", measured)),
            std::string::npos)
      << out;

  const identity::ProbeCache cache = identity::parse_probe_cache(read_data_file("probe_cache.json"));
  ASSERT_EQ(cache.count(cache_key()), 1u) << read_data_file("probe_cache.json");
  EXPECT_EQ(cache.at(cache_key()).usable_kbps, measured);
  const host_profile::HostProfile profile = host_profile::load(host_key_text());
  ASSERT_TRUE(profile.probe);
  EXPECT_EQ(profile.probe->usable_kbps, measured);
  EXPECT_EQ(profile.probe->path, "direct");
  EXPECT_EQ(cache.at(cache_key()).at, profile.probe->at);

  const auto [view_changes, view] = net_->probe_view();
  EXPECT_GT(view_changes, 0u);
  const auto* result = std::get_if<probe::ProbeView::Result>(&view.state);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->usable_kbps, measured);
  stop_session();

  // A second session to the same host a moment later asks for no new test.
  const size_t plans = host_->probe().steps_sent().size();
  seen_.clear();
  open(probing_opts());
  ASSERT_TRUE(next<NetEvent::Config>()) << seen_text() << output();
  hello = host_->last_hello();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->measured_kbps(), measured);
  EXPECT_EQ(host_->probe().steps_sent().size(), plans);
  EXPECT_NE(output().find("débit mesuré à l'instant"), std::string::npos) << output();
  EXPECT_NE(output().find(R"({"cached":true,"ev":"probe_done")"), std::string::npos) << output();
}

TEST_P(Probe, ARetestAskedDuringTheSessionSendsItsResultInANewRequest) {
  start_host();
  // The options skip the test at the start; a re-test asked later still runs.
  open(quick_opts());
  ASSERT_TRUE(next<NetEvent::Config>()) << seen_text() << output();
  EXPECT_EQ(output().find("test de débit…"), std::string::npos);
  ASSERT_TRUE(host_->last_hello());
  EXPECT_EQ(host_->last_hello()->measured_kbps(), 0u);

  // A busy host may hear the first request resent before it answered; none
  // of those carries a rate, and exactly one request carries the re-test's.
  net_->retest = true;
  ASSERT_TRUE(wait_output("débit mesuré : ")) << output();
  ASSERT_TRUE(eventually([&] { return host_->stats().hellos_with_rate == 1; })) << output();
  EXPECT_GT(host_->last_hello()->measured_kbps(), 0u);
  drain(400ms);
  EXPECT_EQ(host_->stats().hellos_with_rate, 1u);
  EXPECT_FALSE(net_->retest.load());
}

TEST_P(Probe, AHostThatIgnoresTheTestGetsTheRequestWithoutARate) {
  start_host();
  // The host's prober is gone: probe requests go unanswered.
  host_->probe().stop_sending();
  open(probing_opts());
  ASSERT_TRUE(next<NetEvent::Config>()) << seen_text() << output();
  auto hello = host_->last_hello();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->measured_kbps(), 0u);
  EXPECT_NE(output().find(R"({"cached":false,"ev":"probe_done","usable_kbps":null})"), std::string::npos)
      << output();
  EXPECT_TRUE(identity::parse_probe_cache(read_data_file("probe_cache.json")).empty());
}

INSTANTIATE_TEST_SUITE_P(Loopback, Probe, ::testing::Values(false, true),
                         [](const auto& info) { return family_name(info.param); });

}  // namespace
}  // namespace varnel::client::session_test
