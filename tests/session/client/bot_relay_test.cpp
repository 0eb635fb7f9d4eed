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
core::Bytes bytes(std::string_view s) { return core::Bytes(s.begin(), s.end()); }

TEST(BotLink, AnAcknowledgementIsTheseBytes) {
  // id 9 response true ack true have {0x05, 0x01}: nothing else set.
  const auto message = botlink::ack(9, true, {true, false, true, false, false, false, false, false, true});
  std::string wire;
  ASSERT_TRUE(message.SerializeToString(&wire));
  EXPECT_EQ(wire, std::string("\x08\x09\x10\x01\x30\x01\x3a\x02\x05\x01", 10));
}

TEST(BotLink, PartsInTheOrder201AreAcknowledgedOnTheLastIndexAndAtCompletion) {
  botlink::Link link;
  auto after2 = link.receive(part(9, 2, 3, "!", 201));
  ASSERT_TRUE(after2.ack) << "the last index";
  EXPECT_EQ(after2.ack->have(), std::string(1, '\x04'));
  EXPECT_EQ(std::tuple(after2.ack->part(), after2.ack->parts(), after2.ack->status()), std::tuple(0u, 0u, 0u));
  auto after0 = link.receive(part(9, 0, 3, "ab", 500));
  EXPECT_FALSE(after0.ack);
  EXPECT_FALSE(after0.completed);
  auto after1 = link.receive(part(9, 1, 3, "cd", 500));
  ASSERT_TRUE(after1.completed);
  EXPECT_EQ(after1.ack->have(), std::string(1, '\x07'));
  EXPECT_EQ(text(after1.completed->body), "abcd!");
  EXPECT_EQ(after1.completed->status, 201u) << "the first part's status";
  EXPECT_TRUE(link.incoming.empty());

  // Resent after completion: acknowledged whole again, not delivered twice.
  auto again = link.receive(part(9, 0, 3, "ab", 201));
  EXPECT_FALSE(again.completed);
  ASSERT_TRUE(again.ack);
  EXPECT_EQ(again.ack->have(), std::string(1, '\x07'));
}

TEST(BotLink, ADuplicateIsAcknowledgedAndReplacesTheHeldPart) {
  botlink::Link link;
  EXPECT_FALSE(link.receive(part(4, 0, 3, "old")).ack);
  auto dup = link.receive(part(4, 0, 3, "new"));
  ASSERT_TRUE(dup.ack);
  EXPECT_EQ(dup.ack->have(), std::string(1, '\x01'));
  (void)link.receive(part(4, 1, 3, "-"));
  auto done = link.receive(part(4, 2, 3, "!"));
  ASSERT_TRUE(done.completed);
  EXPECT_EQ(text(done.completed->body), "new-!");
}

TEST(BotLink, MalformedPartsAreIgnored) {
  botlink::Link link;
  struct Case {
    proto::control::BotModel message;
    const char* why;
  };
  const Case cases[] = {
      {part(1, 0, 0, "x"), "no parts"},
      {part(1, 3, 3, "x"), "index beyond the count"},
      {part(1, 0, 65'537, "x"), "count beyond 65,536"},
      {part(1, 0, 4'000'000'000u, "x"), "a forged count"},
  };
  for (const Case& c : cases) {
    auto out = link.receive(c.message);
    EXPECT_FALSE(out.ack) << c.why;
    EXPECT_FALSE(out.completed) << c.why;
  }
  EXPECT_TRUE(link.incoming.empty());
  (void)link.receive(part(2, 0, 2, "a"));
  EXPECT_FALSE(link.receive(part(2, 1, 3, "b")).ack) << "a count that disagrees with the transfer";
  auto biggest = link.receive(part(3, 65'535, 65'536, "x"));
  ASSERT_TRUE(biggest.ack) << "65,536 parts are accepted";
  EXPECT_EQ(biggest.ack->have().size(), 8192u);
}

TEST(BotLink, AnAcknowledgementUpdatesTheFirstMatchingTransferAndReopensGaps) {
  botlink::Link link;
  link.send(5, false, 0, bytes(std::string(2500, 'x')), 10);
  link.outgoing.push_back(botlink::Outgoing{.last_sent_us = 1, .parts = {{1}}, .acked = {false}, .id = 5});
  link.outgoing[0].last_sent_us = 20;
  ASSERT_EQ(link.outgoing[0].parts.size(), 3u);
  EXPECT_EQ(link.outgoing[0].parts[2].size(), 500u);

  EXPECT_FALSE(link.receive(ack(5, std::string(1, '\x05'))).ack);
  EXPECT_EQ(link.outgoing[0].acked, (std::vector<bool>{true, false, true}));
  EXPECT_FALSE(link.outgoing[0].last_sent_us) << "the gap goes out at the next turn";
  EXPECT_EQ(link.outgoing[1].acked, std::vector<bool>{false});
  EXPECT_EQ(link.outgoing[1].last_sent_us, 1u);

  link.outgoing[0].last_sent_us = 30;
  (void)link.receive(ack(5, std::string(1, '\x02')));
  EXPECT_EQ(link.outgoing[0].last_sent_us, 30u) << "nothing left to send";
  EXPECT_FALSE(link.receive(ack(77, std::string(1, '\x01'))).ack) << "no such transfer";
}

TEST(BotLink, AShortBitmapAcknowledgesOnlyThePartsItCovers) {
  botlink::Link link;
  link.send(6, false, 0, bytes(std::string(9000, 'y')), 0);
  (void)link.receive(ack(6, std::string(1, '\xff')));
  EXPECT_EQ(link.outgoing[0].acked, (std::vector<bool>{true, true, true, true, true, true, true, true, false}));
}

TEST(BotLink, AnEmptyBodyIsOneEmptyPartAndASecondSendReplacesTheFirst) {
  botlink::Link link;
  link.send(7, false, 0, {}, 0);
  link.send(7, false, 0, bytes("ab"), 0);
  ASSERT_EQ(link.outgoing.size(), 1u);
  EXPECT_EQ(link.outgoing[0].parts, std::vector<core::Bytes>{bytes("ab")});
  link.outgoing.clear();
  link.send(8, false, 0, {}, 0);
  EXPECT_EQ(link.outgoing[0].parts, std::vector<core::Bytes>{core::Bytes{}});
}

TEST(BotLink, SixteenLaterCompletionsForgetAnEarlierOne) {
  botlink::Link link;
  ASSERT_TRUE(link.receive(part(1, 0, 1, "a")).completed);
  for (uint64_t id = 2; id <= 16; ++id) (void)link.receive(part(id, 0, 1, "b"));
  EXPECT_FALSE(link.receive(part(1, 0, 2, "a")).completed) << "still known: acknowledged only";
  EXPECT_TRUE(link.incoming.empty());
  (void)link.receive(part(17, 0, 1, "c"));
  auto again = link.receive(part(1, 0, 2, "a"));
  EXPECT_FALSE(again.ack);
  EXPECT_EQ(link.incoming.count({1, true}), 1u) << "a new transfer began";
}

TEST(BotLink, IncompleteTransfersAreBounded) {
  botlink::Link link;
  for (uint64_t id = 1; id <= 16; ++id) EXPECT_FALSE(link.receive(part(id, 0, 2, "a")).dropped);
  auto seventeenth = link.receive(part(17, 0, 2, "a"));
  ASSERT_TRUE(seventeenth.dropped);
  EXPECT_EQ(*seventeenth.dropped, std::make_pair(uint64_t(1), true));
  EXPECT_EQ(link.incoming.size(), 16u);

  botlink::Link big;
  const std::string chunk(60'000, 'z');
  std::optional<std::pair<uint64_t, bool>> dropped;
  uint32_t index = 0;
  for (; index < 400 && !dropped; ++index) dropped = big.receive(part(3, index, 1000, chunk)).dropped;
  ASSERT_TRUE(dropped);
  EXPECT_EQ(index, 280u) << "past 16 MiB";
  EXPECT_TRUE(big.incoming.empty());
}

TEST(BotLink, RandomMessagesNeverCrash) {
  std::mt19937_64 rng(20261214);
  botlink::Link link;
  link.send(3, false, 0, bytes("0123456789"), 0);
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
    if (out.completed) {
      EXPECT_LE(out.completed->body.size(), 16u * 10u);
    }
  }
}

TEST(BotRelayRequests, IdsAreSeededOddAndCountUp) {
  BotRelay relay;
  auto [tx, rx] = core::channel<ModelReply>();
  EXPECT_EQ(add_request(relay, bytes("a"), tx, 0xFFFF'FFFF'FFFF'FFF0ull, 0), 0x7FFF'FFFF'FFFF'FFF9ull + 1);
  EXPECT_EQ(add_request(relay, bytes("b"), tx, 12345, 0), 0x7FFF'FFFF'FFFF'FFF9ull + 2);
  EXPECT_EQ(relay.waiters.size(), 2u);
  EXPECT_EQ(relay.link.outgoing.size(), 2u);
  const uint64_t first = relay.link.outgoing[0].id;
  relay.link.incoming[{first, true}] = {};
  forget_request(relay, first);
  EXPECT_EQ(relay.waiters.size(), 1u);
  EXPECT_EQ(relay.link.outgoing.size(), 1u);
  EXPECT_TRUE(relay.link.incoming.empty());
}

TEST(BotRelayAnswers, TheWaitingRequestTakesItsAnswerOnce) {
  BotRelay relay;
  auto [tx, rx] = core::channel<ModelReply>();
  relay.waiters.emplace(41, tx);
  auto taken = take_model_answer(relay, botlink::Completed{.body = {7}, .id = 41, .status = 200, .response = true});
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->second.status, 200u);
  EXPECT_TRUE(relay.waiters.empty());
  ASSERT_TRUE(taken->first.send({reply_status(taken->second.status), taken->second.body}));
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
