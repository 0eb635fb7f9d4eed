// The transport the stream hands to its bot: each model request travels to
// the host through the session's relay, and the calling thread (the bot's
// "bot-llm") waits for the answer, or until the request is abandoned, when
// the relay forgets it.
#pragma once

#include <chrono>
#include <memory>

#include "bot/bot.h"
#include "session/net.h"

namespace varnel::client {

inline constexpr std::chrono::milliseconds kModelAnswerWait{180'000};

// Holds the session weakly: once it is gone, a request fails with
// "session fermée", and one waiting fails at once.
[[nodiscard]] bot::ModelTransport bot_relay(std::weak_ptr<Net> net,
                                            std::chrono::milliseconds wait = kModelAnswerWait);

}  // namespace varnel::client
