#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/envelope.h"
#include "server/signal.h"
#include "core/uuid.h"

namespace varnel::server {
namespace {

using nlohmann::json;

uint64_t now_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

TEST(Envelope, ANewOneIsWrittenCompactInItsOrderWithNestedDataSorted) {
  const uint64_t before = now_ms();
  auto made =
      Envelope::make("session.request", json::parse(R"({"z": 1, "a": {"y": [1, {"d": 2, "c": 3}], "b": null}})"));
  const uint64_t after = now_ms();
  ASSERT_TRUE(made);
  const std::string& id = made->id;
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id[12], '7');                                          // version 7
  EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos);  // variant 10
  const uint64_t stamp = std::stoull(id.substr(0, 12), nullptr, 16);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);

  EXPECT_EQ(made->to_wire(),
            R"({"v":1,"id":")" + id +
                R"(","type":"session.request","re":null,"data":{"a":{"b":null,"y":[1,{"c":3,"d":2}]},"z":1}})");
}

TEST(Envelope, TextThatIsNotUtf8IsWrittenWithReplacementsNotRefused) {
  auto made = Envelope::make("x", json{{"name", std::string("a\xFF")}});
  ASSERT_TRUE(made);
  EXPECT_NE(made->to_wire().find("\"name\":\"a\xEF\xBF\xBD\""), std::string::npos);
}

struct ReadRow {
  const char* what;
  std::string text;
  std::optional<Envelope> expected;
};

TEST(Envelope, ReadingTakesMembersInAnyOrderAndIgnoresWhatIsNoEnvelope) {
  const std::vector<ReadRow> rows = {
      {"empty object", "{}", std::nullopt},
      {"only v and type", R"({"v":1,"type":"x"})", Envelope{1, "", "x", std::nullopt, nullptr}},
      {"members in another order, unknown ones", R"({"data":{"k":2},"extra":true,"re":"r1","type":"t","id":"i","v":3})",
       Envelope{3, "i", "t", "r1", json{{"k", 2}}}},
      {"re null", R"({"v":1,"id":"a","type":"t","re":null,"data":null})", Envelope{1, "a", "t", std::nullopt, nullptr}},
      {"v 255", R"({"v":255,"type":"t"})", Envelope{255, "", "t", std::nullopt, nullptr}},
      {"v 256", R"({"v":256,"type":"t"})", std::nullopt},
      {"v negative", R"({"v":-1,"type":"t"})", std::nullopt},
      {"v a string", R"({"v":"1","type":"t"})", std::nullopt},
      {"v a fraction", R"({"v":1.5,"type":"t"})", std::nullopt},
      {"no type", R"({"v":1})", std::nullopt},
      {"type a number", R"({"v":1,"type":3})", std::nullopt},
      {"an array", R"([1,"x"])", std::nullopt},
      {"a string", R"("hello")", std::nullopt},
      {"not JSON", "hello", std::nullopt},
      {"1 MiB of not JSON", std::string(1 << 20, '{'), std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Envelope::from_wire(row.text), row.expected) << row.what;
  }
}

TEST(Envelope, WhatIsWrittenReadsBack) {
  auto made = Envelope::make("ice.candidate", json{{"session_id", "s"}, {"candidate", {{"priority", 7}}}});
  ASSERT_TRUE(made);
  EXPECT_EQ(Envelope::from_wire(made->to_wire()), *made);
}

// Random bytes and broken envelopes are refused or read, never a crash; what
// is read writes back as something that reads the same.
TEST(Envelope, RandomAndMutatedFramesNeverCrash) {
  std::mt19937 rng(20261215);
  const std::vector<std::string> seeds = {
      R"({"v":1,"id":"0189b3c27d4e7a1b9c3d0123456789ab","type":"session.offer","re":"x","data":{"relay":{"addr":"a:1"}}})",
      R"({"v":1,"type":"x"})",
      R"({"type":"hello.ok","v":1,"data":{"observed_ip":"203.0.113.7"}})",
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    if (round % 3 == 0) {
      text.resize(rng() % 64);
      for (auto& ch : text) ch = static_cast<char>(rng());
    } else {
      text = seeds[rng() % seeds.size()];
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits && !text.empty(); ++e) {
        const size_t at = rng() % text.size();
        switch (rng() % 3) {
          case 0:
            text[at] = static_cast<char>(rng());
            break;
          case 1:
            text.erase(at, 1 + rng() % 8);
            break;
          default:
            text.insert(at, 1, "{}[],:\"\\0-e"[rng() % 12]);
            break;
        }
      }
    }
    auto read = Envelope::from_wire(text);
    if (read) {
      EXPECT_EQ(Envelope::from_wire(read->to_wire()), read) << text;
    }
  }
}

TEST(SignalAddress, FollowsTheServerAddressAsTyped) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"https://exemple.fr", "wss://exemple.fr/ws/agent"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/ws/agent"},
      {"https://exemple.fr:8443/varnel", "wss://exemple.fr:8443/varnel/ws/agent"},
      {"https://exemple.fr/", "wss://exemple.fr//ws/agent"},
      {"https://exemple.fr/http://x", "wss://exemple.fr/ws://x/ws/agent"},
  };
  for (const auto& [base, url] : rows) EXPECT_EQ(signal_url(base), url) << base;
}

TEST(SignalTiming, NoPingBeforeTwentySecondsThenAtTheFirstTurnFromThem) {
  using namespace std::chrono_literals;
  const SteadyTime last{1000s};
  EXPECT_FALSE(ping_due(last, last, 20s));
  EXPECT_FALSE(ping_due(last, last + 19s, 20s));
  EXPECT_FALSE(ping_due(last, last + 19999ms, 20s));
  EXPECT_TRUE(ping_due(last, last + 20s, 20s));
  EXPECT_TRUE(ping_due(last, last + 20050ms, 20s));
}

TEST(SignalTiming, TheHelloWaitEndsAtItsLimit) {
  using namespace std::chrono_literals;
  const SteadyTime sent{50s};
  EXPECT_FALSE(hello_expired(sent, sent + 9999ms, 10s));
  EXPECT_TRUE(hello_expired(sent, sent + 10s, 10s));
}

TEST(SignalTiming, BackoffDoublesToThirtySecondsAndRestartsAfterAHello) {
  using namespace std::chrono_literals;
  Backoff backoff(1s, 30s);
  std::vector<std::chrono::milliseconds> waits;
  for (int i = 0; i < 7; ++i) waits.push_back(backoff.take());
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
  backoff.reset();
  EXPECT_EQ(backoff.take(), 1s);
  EXPECT_EQ(backoff.take(), 2s);
}

}  // namespace
}  // namespace varnel::server
