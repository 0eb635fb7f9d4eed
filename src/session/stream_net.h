// The network half of a stream's set-up: from a connection target's parts
// to the session's shared Net, with the device keys loaded, the socket's
// 5 ms receive time-out (so the network thread turns at least that often),
// the audio jitter buffer and its playback thread, and the socket marked
// for the current path.
#pragma once

#include <memory>

#include "session/net.h"
#include "audio/playback.h"
#include "core/error.h"

namespace varnel::client {

// How long one receive of the network thread waits.
inline constexpr auto kReceiveTimeout = std::chrono::microseconds(5'000);

struct NetSession {
  std::shared_ptr<Net> net;
  // "audio-playback", fed from the Net's jitter buffer; ends when dropped.
  audio::PlaybackThread playback;
};

// `init` carries the target's parts and the session's choices; its device
// keys are filled here, and its jitter buffer when it has none. Fails with
// the device keys' error, the socket's, or the playback thread's, in that
// order of steps; the socket is closed on failure.
[[nodiscard]] core::Result<NetSession> build_net(NetInit init, audio::PlaybackOptions playback = {});

}  // namespace varnel::client
