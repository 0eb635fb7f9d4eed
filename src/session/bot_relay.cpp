/*
 * Pairs each model request with the channel waiting for its reply through a shared id, so that an
 * entry leaves the waiters when its answer is taken or when the request is forgotten.
 */
#include "session/bot_relay.h"

#include <algorithm>

namespace varnel::client {

std::optional<std::pair<core::Sender<ModelReply>, botlink::Completed>> take_model_answer(BotRelay& relay,
                                                                                        botlink::Completed answer) {
  auto it = relay.waiters.find(answer.id);
  if (it == relay.waiters.end()) return std::nullopt;
  // Moved out before the erase, which destroys the map entry.
  core::Sender<ModelReply> sender = std::move(it->second);
  relay.waiters.erase(it);
  return std::make_pair(std::move(sender), std::move(answer));
}

uint64_t add_request(BotRelay& relay, core::ByteView body, core::Sender<ModelReply> reply, uint64_t seed,
                     uint64_t now_us) {
  // The low bit keeps the seeded value from being 0, which marks an unseeded relay: a seed of 8
  // gives 5, and the first request takes 6.
  if (relay.next_id == 0) relay.next_id = (seed >> 1) | 1;
  const uint64_t id = ++relay.next_id;
  relay.waiters.insert_or_assign(id, std::move(reply));
  relay.link.send(id, false, 0, body, now_us);
  return id;
}

void forget_request(BotRelay& relay, uint64_t id) {
  relay.waiters.erase(id);
  std::erase_if(relay.link.outgoing, [&](const botlink::Outgoing& o) { return o.id == id; });
  std::erase_if(relay.link.incoming, [&](const auto& kv) { return kv.first.first == id; });
}

}  // namespace varnel::client
