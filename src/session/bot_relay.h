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
  uint64_t last_id = 0;
  uint64_t model_query_us = 0;  // when the model list was last asked for
  bool model_list_received = false;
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

}  // namespace varnel::client
