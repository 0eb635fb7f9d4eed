// Magic packets: the plan a server's "wake.send" gives, the sender that
// follows it, and the packets as a listener on the loopback receives them.
#include <array>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "session/net/socket.h"
#include "shell/wake.h"
#include "shell/wake/own_network.h"

namespace varnel::shell::wake {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr Mac kMac{0xAA, 0xBB, 0xCC, 0x01, 0x02, 0x03};
// Starts with a zero byte, so a parser that lost leading zeros would show.
constexpr Mac kOtherMac{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr Ipv4 kEverywhere{255, 255, 255, 255};

// The targets list everything expected, including the limited broadcast that the plan appends to
// whatever the server gave.
struct PlanCase {
  const char* name;
  json data;
  std::vector<Mac> macs;
  std::vector<Ipv4> targets;
  uint16_t port;
};

// Unlike an overload for a type of the enclosing namespace, this one can sit in the unnamed
// namespace because PlanCase is declared there too.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class MagicPlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(MagicPlanTest, TakesWhatFitsAndEndsWithTheLimitedBroadcast) {
  const PlanCase& c = GetParam();
  const MagicPlan plan = magic_plan(c.data);
  EXPECT_EQ(plan.macs, c.macs);
  EXPECT_EQ(plan.targets, c.targets);
  EXPECT_EQ(plan.port, c.port);
  // The number of rounds is the same for every case, whatever the data holds.
  EXPECT_EQ(plan.rounds, 3);
}

std::vector<Ipv4> subnet_broadcasts(int count) {
  std::vector<Ipv4> out;
  for (int i = 1; i <= count; ++i) out.push_back(Ipv4{10, 0, static_cast<uint8_t>(i), 255});
  return out;
}

json as_texts(const std::vector<Ipv4>& ips) {
  json out = json::array();
  // fmt writes a uint8_t as a number, where an ostream would write it as a character.
  for (const Ipv4& ip : ips) out.push_back(fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]));
  return out;
}

std::vector<Ipv4> and_everywhere(std::vector<Ipv4> ips) {
  ips.push_back(kEverywhere);
  return ips;
}

// One more than the plan keeps: the address ending in 09 must be missing from first_eight_macs.
json nine_macs() {
  json out = json::array();
  for (int i = 1; i <= 9; ++i) out.push_back(fmt::format("02:00:00:00:00:{:02x}", i));
  return out;
}

std::vector<Mac> first_eight_macs() {
  std::vector<Mac> out;
  for (int i = 1; i <= 8; ++i) out.push_back(Mac{0x02, 0, 0, 0, 0, static_cast<uint8_t>(i)});
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MagicPlanTest,
    ::testing::Values(
        PlanCase{"dashes_and_upper_case", {{"macs", {"AA-BB-CC-01-02-03"}}}, {kMac}, {kEverywhere}, 9},
        PlanCase{"colons_and_lower_case", {{"macs", {"aa:bb:cc:01:02:03"}}}, {kMac}, {kEverywhere}, 9},
        PlanCase{"no_separators", {{"macs", {"aabbcc010203"}}}, {kMac}, {kEverywhere}, 9},
        PlanCase{"six_digits_are_skipped", {{"macs", {"aabbcc", "00-11-22-33-44-55"}}}, {kOtherMac}, {kEverywhere}, 9},
        PlanCase{"thirteen_digits_are_skipped", {{"macs", {"aabbcc0102030"}}}, {}, {kEverywhere}, 9},
        PlanCase{"entries_that_are_no_text_are_skipped",
                 {{"macs", {42, nullptr, json::array({"aabbcc010203"}), "aabbcc010203"}}},
                 {kMac},
                 {kEverywhere},
                 9},
        PlanCase{"the_first_eight_macs", {{"macs", nine_macs()}}, first_eight_macs(), {kEverywhere}, 9},
        PlanCase{"macs_not_a_list", {{"macs", "aabbcc010203"}}, {}, {kEverywhere}, 9},
        PlanCase{"broadcasts_missing", {{"macs", {"aabbcc010203"}}, {"port", 7}}, {kMac}, {kEverywhere}, 7},
        PlanCase{"nine_broadcasts_give_the_first_eight",
                 {{"broadcasts", as_texts(subnet_broadcasts(9))}},
                 {},
                 and_everywhere(subnet_broadcasts(8)),
                 9},
        PlanCase{"broadcasts_that_do_not_read_as_ipv4",
                 {{"broadcasts",
                   {"10.0.0.255 ", "300.1.1.1", "1.2.3", "010.000.000.255", "::1", 7, std::string("10.0.0.9\0x", 10),
                    std::string("10.0.0.9\0", 9), "192.168.1.255"}}},
                 {},
                 {Ipv4{192, 168, 1, 255}, kEverywhere},
                 9},
        PlanCase{"a_port_past_65535", {{"port", 70000}}, {}, {kEverywhere}, 9},
        PlanCase{"a_port_in_text", {{"port", "7"}}, {}, {kEverywhere}, 9},
        PlanCase{"a_negative_port", {{"port", -1}}, {}, {kEverywhere}, 9},
        PlanCase{"a_fractional_port", {{"port", 7.5}}, {}, {kEverywhere}, 9},
        PlanCase{"the_highest_port", {{"port", 65535}}, {}, {kEverywhere}, 65535},
        PlanCase{"port_zero", {{"port", 0}}, {}, {kEverywhere}, 0},
        PlanCase{"data_that_is_no_object", json::array({"aabbcc010203"}), {}, {kEverywhere}, 9}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MagicPacketTest, IsSixFFThenTheMacSixteenTimes) {
  const MagicPacket packet = magic_packet(kMac);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(packet[i], 0xFF) << "byte " << i;
  // Byte 6 maps to index 0 and byte 101 to 95 % 6 = 5, so the sixteen copies end on a whole
  // address.
  for (size_t i = 6; i < packet.size(); ++i) EXPECT_EQ(packet[i], kMac[(i - 6) % 6]) << "byte " << i;
}

// ---- the sender follows the plan

using Send = std::tuple<Mac, Ipv4, uint16_t>;

TEST(FollowPlanTest, SendsEachMacToEachTargetInEveryRoundAndCountsOnlyTheSendsTaken) {
  const MagicPlan plan = magic_plan({{"macs", {"aa:bb:cc:01:02:03", "00:11:22:33:44:55"}},
                                     {"broadcasts", {"192.168.1.255"}},
                                     {"port", 4000}});
  std::vector<Send> sends;
  const int taken = follow_plan(plan, 0ms, [&](const MagicPacket& packet, const Ipv4& target, uint16_t port) {
    Mac mac{};
    // The first copy of the address follows the six FF bytes, so bytes 6 to 11 tell which MAC this
    // packet is for. Rebuilding the packet from it then checks all the other bytes.
    std::copy_n(packet.begin() + 6, 6, mac.begin());
    EXPECT_EQ(packet, magic_packet(mac));
    sends.emplace_back(mac, target, port);
    // The limited broadcast cannot leave this machine's network here.
    return target != kEverywhere;
  });

  const Ipv4 subnet{192, 168, 1, 255};
  // The order matters to the comparison: within a round, one MAC goes to every target before the
  // next MAC begins.
  const std::vector<Send> round{{kMac, subnet, 4000},
                                {kMac, kEverywhere, 4000},
                                {kOtherMac, subnet, 4000},
                                {kOtherMac, kEverywhere, 4000}};
  std::vector<Send> three_rounds;
  for (int i = 0; i < 3; ++i) three_rounds.insert(three_rounds.end(), round.begin(), round.end());
  EXPECT_EQ(sends, three_rounds);
  EXPECT_EQ(sends.size(), 12u);
  // Three rounds of two MACs to two targets make 12 sends. The callback refuses the broadcast
  // half, which leaves 3 * 2 = 6.
  EXPECT_EQ(taken, 6) << "a failed send only lowers the count";
}

TEST(FollowPlanTest, SendsNothingWithoutAMac) {
  int calls = 0;
  // The callback would accept any send, so a zero count can only mean that it was never called.
  // The plan still has two targets and three rounds.
  const int taken = follow_plan(magic_plan({{"broadcasts", {"10.0.0.255"}}}), 0ms,
                                [&](const MagicPacket&, const Ipv4&, uint16_t) { return ++calls > 0; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(taken, 0);
}

// ---- real packets, inside the test's own network

TEST(SendMagicTest, AListenerOnTheLoopbackGetsThreePacketsOfEachMac) {
  // send_magic also sends to the limited broadcast, so without a network of its own the test would
  // put packets on the machine's real one.
  if (!shell_test::kOwnNetwork.entered) GTEST_SKIP() << shell_test::kOwnNetwork.why;
  // Port 0 lets the system pick a free port, which is read back through local_addr and handed to
  // the plan.
  auto listener = net::open(core::SocketAddr::v4(127, 0, 0, 1, 0), false);
  ASSERT_TRUE(listener) << listener.error().one_line();
  // UDP reports no loss to the receiver, so without a timeout a missing packet would block the
  // test for good.
  ASSERT_TRUE(listener->set_recv_timeout(20s));
  auto bound = listener->local_addr();
  ASSERT_TRUE(bound);

  const int sent = send_magic(
      {{"macs", {"AA-BB-CC-01-02-03", "00:11:22:33:44:55"}}, {"broadcasts", {"127.0.0.1"}}, {"port", bound->port()}},
      1ms);
  // Two MACs over three rounds make 6 sends to 127.0.0.1. The limited broadcast may add up to 6
  // more if this network takes them, hence a lower bound and not an equality.
  EXPECT_GE(sent, 6) << "every send to 127.0.0.1 is taken";

  // Counted per MAC because UDP doesn't promise the order of arrival.
  std::map<Mac, int> received;
  std::array<uint8_t, 512> buffer{};
  for (int i = 0; i < 6; ++i) {
    auto got = listener->recv_from(buffer);
    ASSERT_TRUE(got && *got) << "packet " << i << " never came";
    // The size is 6 + 16 * 6 = 102. The buffer is larger than that, so a packet that is too long
    // shows its excess instead of being cut to fit.
    ASSERT_EQ((*got)->size, 102u);
    Mac mac{};
    std::copy_n(buffer.begin() + 6, 6, mac.begin());
    MagicPacket packet{};
    std::copy_n(buffer.begin(), packet.size(), packet.begin());
    EXPECT_EQ(packet, magic_packet(mac));
    ++received[mac];
  }
  EXPECT_EQ(received, (std::map<Mac, int>{{kOtherMac, 3}, {kMac, 3}}));
}

}  // namespace
}  // namespace varnel::shell::wake
