#include "session/bot_transport.h"

#include <algorithm>
#include <atomic>

#include "core/random.h"
#include "session/relay_texts.h"
#include "transport/clock.h"

namespace varnel::client {
namespace {

// How often a waiting request looks whether it is still wanted.
constexpr auto kAbandonStep = std::chrono::milliseconds(100);

}  // namespace

bot::ModelTransport bot_relay(std::weak_ptr<Net> weak, std::chrono::milliseconds wait) {
  return std::make_shared<const bot::ModelCall>(
      [weak = std::move(weak), wait](const core::Bytes& body,
                                     const std::atomic<bool>& abandoned) -> core::Result<bot::ModelAnswer> {
        auto [sender, receiver] = core::channel<ModelReply>();
        uint64_t id = 0;
        {
          std::shared_ptr<Net> net = weak.lock();
          if (!net) return core::fail(texts::kRelaySessionClosed);
          auto seed = core::random_u64();
          if (!seed) return std::unexpected(std::move(seed.error()));
          id = net->bot_relay.with([&](BotRelay& relay) {
            return add_request(relay, body, std::move(sender), *seed, transport::clock::now_us());
          });
        }
        // In steps, so that a request nobody waits for any more lets its
        // parts go at once rather than at the end of the wait.
        const auto until = std::chrono::steady_clock::now() + wait;
        while (!abandoned.load()) {
          const auto left = until - std::chrono::steady_clock::now();
          if (left <= left.zero()) break;
          auto reply = receiver.recv_timeout(std::min<std::chrono::steady_clock::duration>(left, kAbandonStep));
          if (reply) return bot::ModelAnswer{reply->first, std::move(reply->second)};
          if (reply.error() == core::RecvError::Disconnected) break;
        }
        if (std::shared_ptr<Net> net = weak.lock())
          net->bot_relay.with([&](BotRelay& relay) { forget_request(relay, id); });
        return core::fail(texts::kRelayNoAnswer);
      });
}

}  // namespace varnel::client
