// NACK payloads: their bytes, the 64-entry limit, and what the test host
// reads back.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "support/hex.h"
#include "peer/feedback_host.h"
#include "peer/session_client.h"
#include "peer/test_host.h"
#include "transport/feedback/printers.h"
#include "transport/nack.h"

namespace varnel::transport::nack {
namespace {

using namespace std::chrono_literals;

// Frame 0x01020304, part 1 block 5, data shards 0 and 63.
constexpr NackEntry kEntry{.bitmap = 0x8000000000000001, .frame_id = 0x01020304, .block = 0x1005};

// Entries differ from one another in each of the three fields, so a dropped, repeated or reordered
// entry shows up when lists are compared.
std::vector<NackEntry> numbered(size_t count) {
  std::vector<NackEntry> out;
  for (uint32_t i = 0; i < count; ++i) out.push_back({.bitmap = kWholePart - i, .frame_id = 1000 + i, .block = static_cast<uint16_t>(i)});
  return out;
}

std::string hex_of(const core::Bytes& bytes) { return test_support::to_hex(bytes); }

TEST(NackEncoding, TheMainStreamHasSubtypeTwoAndNoStreamId) {
  core::Bytes out = {1, 2, 3};  // cleared first
  encode(0, std::vector{kEntry}, out);
  // Two kind bytes and a one-byte count, then 14 bytes an entry: frame id, block and bitmap, each
  // little-endian, so block 0x1005 is written 0510.
  EXPECT_EQ(hex_of(out), "060201" "04030201" "0510" "0100000000000080");
}

TEST(NackEncoding, AnExtraStreamHasSubtypeThreeAndItsId) {
  core::Bytes out;
  encode(2, std::vector{kEntry, kEntry}, out);
  // The stream id makes this header four bytes long, one more than the main stream's.
  ASSERT_EQ(out.size(), 4 + 2 * kEntrySize);
  EXPECT_EQ(hex_of(core::Bytes(out.begin(), out.begin() + 4)), "06030202");
}

TEST(NackEncoding, AnEmptyListIsJustTheHeader) {
  core::Bytes out;
  encode(0, {}, out);
  EXPECT_EQ(hex_of(out), "060200");
}

TEST(NackEncoding, WritesOnlyTheFirst64Entries) {
  core::Bytes out;
  const auto entries = numbered(70);
  encode(0, entries, out);
  ASSERT_EQ(out.size(), 3 + 64 * kEntrySize);
  // The count must be the 64 entries written and not the 70 given, or a reader would look for
  // entries past the end.
  EXPECT_EQ(out[2], 64);
  auto read = peer::decode_nack(out);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->entries, std::vector<NackEntry>(entries.begin(), entries.begin() + 64));
}

TEST(NackToHost, TheHostReadsEveryRequestOfEveryStream) {
  auto started = peer::TestHost::start();
  ASSERT_TRUE(started) << started.error().one_line();
  std::unique_ptr<peer::TestHost> host = std::move(*started);
  auto reader = peer::FeedbackHost::attach(*host);
  auto client = peer::SessionClient::connect(*host);
  ASSERT_TRUE(client) << client.error().one_line();

  // Stream 0 takes the short header and the others the long one; 255 is the largest id a byte
  // holds. The lists cover one entry, the limit of 64, and none.
  const std::vector<peer::NackRequest> requests = {
      {.stream_id = 0, .entries = {kEntry}},
      {.stream_id = 3, .entries = numbered(64)},
      {.stream_id = 255, .entries = {}},
  };
  // One buffer serves all requests, since `encode` clears it first.
  core::Bytes payload;
  for (const auto& request : requests) {
    encode(request.stream_id, request.entries, payload);
    ASSERT_TRUE(client->send(payload));
  }
  // All requests are sent before the first is read, so this also expects them to arrive in sending
  // order.
  for (const auto& request : requests) {
    auto got = reader->received().recv_timeout(20s);
    ASSERT_TRUE(got) << "the host read nothing (" << reader->unreadable() << " unreadable)";
    // Checked before `std::get`, which would throw on the other alternative and hide what arrived.
    ASSERT_TRUE(std::holds_alternative<peer::NackRequest>(*got));
    EXPECT_EQ(std::get<peer::NackRequest>(*got), request);
  }
}

}  // namespace
}  // namespace varnel::transport::nack
