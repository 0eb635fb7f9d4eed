#include "session/bot_transport.h"

#include "core/random.h"
#include "session/relay_texts.h"
#include "transport/clock.h"

namespace varnel::client {

bot::ModelTransport bot_relay(std::weak_ptr<Net> weak, std::chrono::milliseconds wait) {
  return std::make_shared<const std::function<core::Result<bot::ModelAnswer>(const core::Bytes&)>>(
      [weak = std::move(weak), wait](const core::Bytes& body) -> core::Result<bot::ModelAnswer> {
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
        auto reply = receiver.recv_timeout(wait);
        if (reply) return bot::ModelAnswer{reply->first, std::move(reply->second)};
        if (std::shared_ptr<Net> net = weak.lock())
          net->bot_relay.with([&](BotRelay& relay) { forget_request(relay, id); });
        return core::fail(texts::kRelayNoAnswer);
      });
}

}  // namespace varnel::client
