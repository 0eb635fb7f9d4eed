/*
 * Turns a prepared NetInit into a running session: keys, socket time-out, playback thread, then
 * the Net. A failing step returns its error before the later ones start.
 */
#include "session/stream_net.h"

#include "store/identity.h"

namespace varnel::client {

core::Result<NetSession> build_net(NetInit init, audio::PlaybackOptions playback) {
  auto keys = identity::device_keypair();
  if (!keys) return std::unexpected(std::move(keys.error()));
  init.device_keys = *keys;

  if (auto timeout = init.socket.socket.set_recv_timeout(kReceiveTimeout); !timeout)
    return std::unexpected(std::move(timeout.error()));

  // Must be settled before the playback thread starts and `init` is moved, so that both sides
  // share one buffer.
  if (!init.jitter) init.jitter = std::make_shared<audio::jitter::SharedJitterBuffer>();
  auto thread = audio::spawn_playback(init.jitter, std::move(playback));
  if (!thread) return std::unexpected(std::move(thread.error()));

  auto net = Net::create(std::move(init));
  net->mark_qos();
  return NetSession{.net = std::move(net), .playback = std::move(*thread)};
}

}  // namespace varnel::client
