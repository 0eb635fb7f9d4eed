// What the network side of a session is built from, for the receive-path
// tests and benchmarks: a loopback socket towards a test host, asking for
// H.264 at a given size and rate without a bandwidth test.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <utility>

#include "core/socket_addr.h"
#include "session/net/socket.h"
#include "session/opts.h"
#include "session/stream_net.h"

namespace varnel::client::session_media {

// The session from `socket` to the host at `towards`, whose key is
// `host_key`, with the network thread's time limits `limits`.
inline NetInit loopback_init(net::BoundSocket socket, const core::SocketAddr& towards, const core::Key32& host_key,
                             uint32_t width, uint32_t height, uint32_t fps, const NetTimeLimits& limits = {}) {
  NetInit init{.socket = std::move(socket),
               .host_addr = towards,
               .host_name = "banc de test",
               .address_text = towards.to_string(),
               .host_key = host_key,
               .end = new_end_slot()};
  init.choices.resolution = fmt::format("{}x{}", width, height);
  init.choices.fps = fps;
  init.choices.codec = 1;
  init.opts = shell::default_opts();
  init.opts.no_probe = true;
  init.limits = limits;
  return init;
}

}  // namespace varnel::client::session_media
