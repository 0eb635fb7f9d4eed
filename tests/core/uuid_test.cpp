#include "core/uuid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>

namespace varnel::core {
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(Uuid, ParsesEitherCaseAndPrintsLowerCaseInBothForms) {
  auto u = Uuid::parse("0189B3C2-7d4e-7A1B-9c3d-0123456789AB");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->to_string(), "0189b3c2-7d4e-7a1b-9c3d-0123456789ab");
  EXPECT_EQ(u->to_simple(), "0189b3c27d4e7a1b9c3d0123456789ab");
  EXPECT_EQ(u->octets()[0], 0x01);
  EXPECT_EQ(u->octets()[15], 0xab);
  EXPECT_EQ(u->version(), 7);
  EXPECT_TRUE(u->is_rfc_variant());
}

TEST(Uuid, NilAndMax) {
  EXPECT_EQ(Uuid().to_string(), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(Uuid().is_nil());
  auto max = Uuid::parse("FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->to_simple(), std::string(32, 'f'));
}

TEST(Uuid, RefusesEveryFormButTheHyphenatedOne) {
  for (const char* bad :
       {"", "0189b3c27d4e7a1b9c3d0123456789ab", "{0189b3c2-7d4e-7a1b-9c3d-0123456789ab}",
        "urn:uuid:0189b3c2-7d4e-7a1b-9c3d-0123456789ab", " 0189b3c2-7d4e-7a1b-9c3d-0123456789ab",
        "0189b3c2-7d4e-7a1b-9c3d-0123456789ab ", "0189b3c2-7d4e-7a1b-9c3d-0123456789a",
        "0189b3c2-7d4e-7a1b-9c3d-0123456789abc", "0189b3c27-d4e-7a1b-9c3d-0123456789ab",
        "0189b3c2-7d4e-7a1b-9c3d0-123456789ab", "0189b3c2_7d4e_7a1b_9c3d_0123456789ab",
        "0189b3c2-7d4e-7a1b-9c3g-0123456789ab", "0189b3c2-7d4e-7a1b-9c3d-0123456789a\xC3",
        "+189b3c2-7d4e-7a1b-9c3d-0123456789ab", "0189b3c2--7d4e7a1b-9c3d-0123456789ab"}) {
    EXPECT_EQ(Uuid::parse(bad), std::nullopt) << '"' << bad << '"';
  }
}

TEST(Uuid, Version7LaysOutTimeVersionVariantAndRandomBits) {
  std::array<uint8_t, 10> ones;
  ones.fill(0xFF);
  std::array<uint8_t, 10> zeros{};
  EXPECT_EQ(Uuid::v7_from_parts(0x0189B3C27D4E, ones).to_string(), "0189b3c2-7d4e-7fff-bfff-ffffffffffff");
  EXPECT_EQ(Uuid::v7_from_parts(0x0189B3C27D4E, zeros).to_string(), "0189b3c2-7d4e-7000-8000-000000000000");
  // Only 48 bits of time are kept.
  EXPECT_EQ(Uuid::v7_from_parts(0xABCD000000000001, zeros).to_simple(), "00000000000170008000000000000000");
}

TEST(Uuid, Version7CarriesTheCurrentTimeAndLaterIdsSortLater) {
  auto ms_now = [] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  };
  uint64_t before = ms_now();
  auto id = Uuid::new_v7();
  uint64_t after = ms_now();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->version(), 7);
  EXPECT_TRUE(id->is_rfc_variant());
  uint64_t stamp = 0;
  for (int i = 0; i < 6; ++i) stamp = (stamp << 8) | id->octets()[i];
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  std::array<uint8_t, 10> ones;
  ones.fill(0xFF);
  std::array<uint8_t, 10> zeros{};
  EXPECT_LT(Uuid::v7_from_parts(stamp, ones), Uuid::v7_from_parts(stamp + 1, zeros));
}

TEST(Uuid, RandomIdsHaveTheirVersionAndDoNotRepeat) {
  std::set<Uuid> seen;
  for (int i = 0; i < 200; ++i) {
    auto v4 = Uuid::new_v4();
    auto v7 = Uuid::new_v7();
    ASSERT_TRUE(v4);
    ASSERT_TRUE(v7);
    EXPECT_EQ(v4->version(), 4);
    EXPECT_TRUE(v4->is_rfc_variant());
    EXPECT_TRUE(seen.insert(*v4).second);
    EXPECT_TRUE(seen.insert(*v7).second);
    EXPECT_EQ(Uuid::parse(v4->to_string()), v4);
  }
}

TEST(Uuid, MutatedTextNeverCrashesAndWhatParsesPrintsBackInLowerCase) {
  std::mt19937 rng(5);
  const std::string chars = "0123456789abcdefABCDEFg-{} ";
  const std::string base = "0189b3c2-7d4e-7a1b-9c3d-0123456789ab";
  for (int i = 0; i < 20000; ++i) {
    std::string s = base;
    for (int n = 1 + rng() % 3; n > 0; --n) {
      size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0: s[at] = chars[rng() % chars.size()]; break;
        case 1: s.erase(at, 1); break;
        default: s.insert(at, 1, chars[rng() % chars.size()]); break;
      }
      if (s.empty()) s = "-";
    }
    if (auto u = Uuid::parse(s)) {
      EXPECT_EQ(u->to_string(), lower(s));
    }
  }
}

}  // namespace
}  // namespace varnel::core
