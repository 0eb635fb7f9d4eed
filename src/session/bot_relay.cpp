#include "session/bot_relay.h"

namespace varnel::client {

std::optional<std::pair<core::Sender<ModelReply>, botlink::Completed>> take_model_answer(BotRelay& relay,
                                                                                        botlink::Completed answer) {
  auto it = relay.waiters.find(answer.id);
  if (it == relay.waiters.end()) return std::nullopt;
  core::Sender<ModelReply> sender = std::move(it->second);
  relay.waiters.erase(it);
  return std::make_pair(std::move(sender), std::move(answer));
}

}  // namespace varnel::client
