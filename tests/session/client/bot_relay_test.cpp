#include "session/bot_relay.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace varnel::client {
namespace {

proto::control::BotModel part(uint64_t id, uint32_t index, uint32_t parts, std::string data, uint32_t status = 0,
                              bool response = true) {
  proto::control::BotModel message;
  message.set_id(id);
  message.set_response(response);
  message.set_part(index);
  message.set_parts(parts);
  message.set_data(std::move(data));
  message.set_status(status);
  return message;
}

proto::control::BotModel ack(uint64_t id, std::string have, bool response = false) {
  proto::control::BotModel message;
  message.set_id(id);
  message.set_response(response);
  message.set_ack(true);
  message.set_have(std::move(have));
  return message;
}

std::string text(const core::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(BotLink, PartsOutOfOrderCompleteOneTransferAndAreAcknowledged) {
  botlink::Link link;
  auto first = link.receive(part(9, 2, 3, "!", 200));
  ASSERT_TRUE(first.ack);
  EXPECT_TRUE(first.ack->ack());
  EXPECT_EQ(first.ack->have(), std::string(1, '\x04'));
  EXPECT_FALSE(first.completed);

  EXPECT_FALSE(link.receive(part(9, 0, 3, "ab", 200)).completed);
  auto last = link.receive(part(9, 1, 3, "cd", 200));
  ASSERT_TRUE(last.completed);
  EXPECT_EQ(last.ack->have(), std::string(1, '\x07'));
  EXPECT_EQ(last.completed->id, 9u);
  EXPECT_TRUE(last.completed->response);
  EXPECT_EQ(last.completed->status, 200u);
  EXPECT_EQ(text(last.completed->payload), "abcd!");
  EXPECT_TRUE(link.incoming.empty());

  // A part resent after completion is acknowledged again, not started over.
  auto again = link.receive(part(9, 1, 3, "cd", 200));
  EXPECT_FALSE(again.completed);
  ASSERT_TRUE(again.ack);
  EXPECT_EQ(again.ack->have(), std::string(1, '\x07'));
}

TEST(BotLink, AcknowledgementSetsTheHaveFlagsOfThatTransfer) {
  botlink::Link link;
  link.outgoing.push_back(botlink::Outgoing{.parts = {{1}, {2}, {3}}, .have = {0, 0, 0}, .id = 5});
  link.outgoing.push_back(botlink::Outgoing{.parts = {{1}}, .have = {0}, .id = 6});
  auto out = link.receive(ack(5, std::string(1, '\x05')));
  EXPECT_FALSE(out.ack);
  EXPECT_FALSE(out.completed);
  EXPECT_EQ(link.outgoing[0].have, (std::vector<uint8_t>{1, 0, 1}));
  EXPECT_EQ(link.outgoing[1].have, (std::vector<uint8_t>{0}));
}

TEST(BotLink, PartsThatDoNotFitAreDropped) {
  botlink::Link link;
  struct Case {
    proto::control::BotModel message;
    const char* why;
  };
  const Case cases[] = {
      {part(1, 0, 0, "x"), "no parts"},
      {part(1, 3, 3, "x"), "index beyond the count"},
      {part(1, 0, botlink::Link::kMaxParts + 1, "x"), "count beyond the bound"},
      {part(1, 0, 4'000'000'000u, "x"), "a forged count"},
  };
  for (const Case& c : cases) {
    auto out = link.receive(c.message);
    EXPECT_FALSE(out.ack) << c.why;
    EXPECT_FALSE(out.completed) << c.why;
  }
  (void)link.receive(part(2, 0, 2, "a"));
  auto other_count = link.receive(part(2, 1, 3, "b"));
  EXPECT_FALSE(other_count.ack) << "a count that disagrees with the parts held";
}

TEST(BotLink, RandomMessagesNeverCrash) {
  std::mt19937_64 rng(20261214);
  botlink::Link link;
  link.outgoing.push_back(botlink::Outgoing{.parts = {{1}, {2}}, .have = {0, 0}, .id = 3});
  for (int i = 0; i < 20'000; ++i) {
    proto::control::BotModel message;
    message.set_id(rng() % 8);
    message.set_response(rng() & 1);
    message.set_part(static_cast<uint32_t>(rng() % 12));
    message.set_parts(static_cast<uint32_t>(rng() % 10));
    message.set_ack(rng() % 4 == 0);
    message.set_have(std::string(rng() % 4, static_cast<char>(rng())));
    message.set_data(std::string(rng() % 16, 'd'));
    auto out = link.receive(message);
    if (out.completed) EXPECT_LE(out.completed->payload.size(), 16u * 10u);
  }
}

TEST(BotRelayAnswers, TheWaitingRequestTakesItsAnswerOnce) {
  BotRelay relay;
  auto [tx, rx] = core::channel<ModelReply>();
  relay.waiters.emplace(41, tx);
  auto taken = take_model_answer(relay, botlink::Completed{.id = 41, .response = true, .status = 200, .payload = {7}});
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->second.status, 200u);
  EXPECT_TRUE(relay.waiters.empty());
  ASSERT_TRUE(taken->first.send({reply_status(taken->second.status), taken->second.payload}));
  EXPECT_EQ(rx.try_recv()->first, 200);

  EXPECT_FALSE(take_model_answer(relay, botlink::Completed{.id = 41, .response = true}));
}

TEST(BotRelayAnswers, StatusBeyondSixteenBitsIsHandedOverAs500) {
  EXPECT_EQ(reply_status(200), 200);
  EXPECT_EQ(reply_status(65535), 65535);
  EXPECT_EQ(reply_status(70000), 500);
}

}  // namespace
}  // namespace varnel::client
