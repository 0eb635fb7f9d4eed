// The session's share of the language-model relay through the host: the
// transfer state and the requests waiting for their answer. The network
// thread feeds it every turn and for each incoming `BotModel`; the bot's
// request calls add to it. Guarded by its own mutex in the Net.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "bot/botlink.h"
#include "core/bytes.h"
#include "core/channel.h"

namespace varnel::client {

// What a waiting request receives: the answer's status and body.
using ModelReply = std::pair<uint16_t, core::Bytes>;

struct BotRelay {
  botlink::Link link;
  std::map<uint64_t, core::Sender<ModelReply>> waiters;
  uint64_t next_id = 0;        // the last request id used; 0 before the first
  uint64_t last_query_us = 0;  // when the model list was last asked for
  bool models_known = false;   // the host's list arrived
};

// The status handed to the caller: the answer's own when it fits a u16, 500 otherwise.
[[nodiscard]] constexpr uint16_t reply_status(uint32_t status) {
  return status > 65535 ? 500 : static_cast<uint16_t>(status);
}

// With the relay locked: the sender of the request that waits for
// `answer`, taken out of the waiters, with the answer; nothing when nobody
// waits any more (the request gave up), and the answer is dropped.
[[nodiscard]] std::optional<std::pair<core::Sender<ModelReply>, botlink::Completed>> take_model_answer(
    BotRelay& relay, botlink::Completed answer);

// With the relay locked: a new request of `body`, under a fresh id whose
// reply goes to `reply`. The first id is seeded from `seed` (shifted right
// one bit, lowest bit set); each request takes the next one.
uint64_t add_request(BotRelay& relay, core::ByteView body, core::Sender<ModelReply> reply, uint64_t seed,
                     uint64_t now_us);

// With the relay locked: forgets everything of request `id` (it gave up).
void forget_request(BotRelay& relay, uint64_t id);

}  // namespace varnel::client
