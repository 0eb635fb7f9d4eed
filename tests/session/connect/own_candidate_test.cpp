#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "peer/udp_socket.h"
#include "session/connect/brokered_fixture.h"
#include "session/net/socket.h"

namespace varnel::connect::testing {
namespace {

using test_support::StdoutCapture;

constexpr uint32_t kTop = std::numeric_limits<uint32_t>::max();

// What a server that turns the client's own socket against it may send
// back once the client announced 127.0.0.1 at port `port`.
struct OwnCase {
  const char* what;
  bool relay_answers;  // else the offer names a relay that never answers
  bool host_listed;    // the host's address comes last; else a silent witness does
  size_t flood;        // loopback candidates in all; 0: the client's own addresses and the last one only
  enum Outcome { kHost, kRelay, kNoPath } outcome;
  EstablishTimings establish;
};
void PrintTo(const OwnCase& c, std::ostream* os) { *os << c.what; }

std::string candidate(const core::SocketAddr& addr, uint32_t priority) {
  return fmt::format(R"({{"type":"host","proto":"udp","addr":"{}","priority":{}}})", addr.to_string(), priority);
}

// Every address the client's socket at `port` is known by on this machine,
// in the forms a server could write them.
std::vector<core::SocketAddr> own_forms(uint16_t port) {
  std::vector<core::SocketAddr> forms = {
      core::SocketAddr::v4(127, 0, 0, 1, port), core::SocketAddr::v4(127, 0, 0, 2, port),
      core::SocketAddr::v4(0, 0, 0, 0, port), core::SocketAddr::v4(127, 0, 0, 1, port).mapped_v6(),
      core::SocketAddr::v6_loopback(port)};
  for (auto ip : net::interface_ips()) {
    ip.set_port(port);
    forms.push_back(ip);
  }
  return forms;
}

class OwnSocketOffered : public Brokered, public ::testing::WithParamInterface<OwnCase> {
 protected:
  void SetUp() override {
    Brokered::SetUp();
    for (auto* socket : {&silent_relay_, &witness_}) {
      auto bound = peer::UdpSocket::bind(core::SocketAddr::v4(127, 0, 0, 1, 0));
      ASSERT_TRUE(bound) << bound.error().one_line();
      socket->emplace(std::move(*bound));
    }
  }

  // The candidates sent back for the client's first host candidate: its
  // own addresses above all, then the host's address or the witness; in a
  // flood, loopback ports nobody serves around the client's own.
  std::vector<std::string> reply(uint16_t port) const {
    const OwnCase& c = GetParam();
    const core::SocketAddr last = c.host_listed ? host_->host().addr() : witness_->local_addr();
    std::vector<std::string> out;
    if (c.flood == 0) {
      for (const auto& own : own_forms(port)) out.push_back(candidate(own, kTop));
      out.push_back(candidate(last, kTop - 1));
      return out;
    }
    out.push_back(candidate(core::SocketAddr::v4(127, 0, 0, 1, port), kTop));
    const uint16_t taken[] = {port, host_->host().addr().port(), relay_->addr().port(),
                              silent_relay_->local_addr().port(), witness_->local_addr().port()};
    // The lowest ports rank highest among the junk: those are the ones
    // kept and checked, and no test on this machine listens there.
    for (uint32_t p = 1; p <= 65535 && out.size() + 1 < c.flood; ++p) {
      if (std::ranges::find(taken, p) != std::end(taken)) continue;
      out.push_back(candidate(core::SocketAddr::v4(127, 0, 0, 1, static_cast<uint16_t>(p)), 1'000'000 - p));
    }
    out.push_back(candidate(last, kTop - 1));
    return out;
  }

  size_t checks_at_witness() const {
    size_t checks = 0;
    for (;;) {
      auto got = witness_->recv(std::chrono::milliseconds(0));
      if (!got || !*got) return checks;
      if (!(*got)->bytes.empty() && (*got)->bytes[0] == 0x45) ++checks;
    }
  }

  std::optional<peer::UdpSocket> silent_relay_;
  std::optional<peer::UdpSocket> witness_;
  // The client's port as it announced it; the server's thread writes it.
  std::atomic<int> own_port_{0};
};

TEST_P(OwnSocketOffered, TheClientFindsTheHostOrGivesUpButNeverTakesItself) {
  const OwnCase& c = GetParam();
  auto script = offering();
  script.host_candidates.clear();
  if (!c.relay_answers) script.offer["relay"]["addr"] = silent_relay_->local_addr().to_string();
  broker_->add_host(kHostId, script);
  broker_->echo_client_candidates([&](const nlohmann::json& announced) -> std::vector<std::string> {
    auto addr = core::SocketAddr::parse(announced.value("addr", ""));
    if (announced.value("type", "") != "host" || !addr || !addr->is_loopback()) return {};
    int none = 0;
    if (!own_port_.compare_exchange_strong(none, addr->port())) return {};
    return reply(addr->port());
  });

  auto t = timings();
  t.establish = c.establish;
  std::string printed;
  auto opened = [&] {
    StdoutCapture out;
    auto result = open({}, t);
    printed = out.text();
    return result;
  }();
  if (opened) connection_.emplace(std::move(*opened));

  // The client announced its loopback address, and the server turned it.
  ASSERT_NE(own_port_.load(), 0) << printed;
  const auto own = core::SocketAddr::v4(127, 0, 0, 1, static_cast<uint16_t>(own_port_.load()));
  EXPECT_EQ(printed.find("chemin : direct (" + own.to_string() + ")"), std::string::npos) << printed;
  switch (c.outcome) {
    case OwnCase::kHost:
      ASSERT_TRUE(opened) << opened.error().one_line();
      EXPECT_NE(printed.find("chemin : direct (" + host_->host().addr().to_string() + ")\n"), std::string::npos)
          << printed;
      break;
    case OwnCase::kRelay:
      ASSERT_TRUE(opened) << opened.error().one_line();
      EXPECT_NE(printed.find("chemin : relais (partagé) (" + relay_->addr().to_string() + ")\n"), std::string::npos)
          << printed;
      break;
    case OwnCase::kNoPath:
      ASSERT_FALSE(opened) << printed;
      EXPECT_EQ(opened.error().one_line(),
                "aucun chemin vers le host : pas de réponse directe, et relais injoignable (UDP 3478)");
      EXPECT_EQ(printed.find("chemin : "), std::string::npos) << printed;
      break;
  }
  // What came after the client's own addresses was read and checked.
  if (!c.host_listed && c.flood == 0) {
    EXPECT_GE(checks_at_witness(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, OwnSocketOffered,
    ::testing::Values(
        OwnCase{"its own addresses alone, then the relay", true, false, 0, OwnCase::kRelay, {}},
        OwnCase{"its own addresses alone, and a silent relay", false, false, 0, OwnCase::kNoPath,
                {.give_up_us = 2'000'000}},
        OwnCase{"its own addresses above the host's", true, true, 0, OwnCase::kHost, {}},
        // A sanitized client on a busy machine may take longer than the
        // search's 8 s to read 60,000 messages: the host's address, the
        // last of them, is then still to come.
        OwnCase{"60,000 loopback candidates, its own port first, then the host's", false, true, 60'000,
                OwnCase::kHost, {.give_up_us = 60'000'000}},
        // The relay waits until the server has built its flood and the
        // client's own port, the first of it, has come.
        OwnCase{"60,000 loopback candidates, its own port first, then the relay", true, false, 60'000,
                OwnCase::kRelay, {.relay_after_us = 6'000'000}}));

}  // namespace
}  // namespace varnel::connect::testing
