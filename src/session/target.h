// A connection target: everything a stream needs to reach one host, made
// either by a server-brokered connection or, for a host known by address
// and key, by `direct_target` (no rendezvous, no relay: the handshake goes
// straight to the resolved address).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "session/end_slot.h"
#include "session/net.h"
#include "store/host_profile.h"
#include "session/net/socket.h"
#include "session/opts.h"
#include "session/paths.h"
#include "core/bytes.h"
#include "core/crypto.h"
#include "core/error.h"
#include "core/socket_addr.h"

namespace varnel::client {

struct Target {
  // The offer's connection id; none for a direct target (one is drawn for
  // each key exchange).
  std::optional<uint64_t> conn_id;
  shell::StreamOpts opts;
  // The host's display name, for its profile and the connection banner. A
  // direct target starts with its address text; the caller may replace it
  // with the name the user gave the host.
  std::string name;
  // The host's address exactly as the user wrote it: the key of its
  // known_hosts line. Empty for a server-brokered target.
  std::string address;
  core::Bytes ticket;                  // empty for a direct target
  std::optional<std::string> host_id;  // the host's server id, hyphenated lower-case UUID
  core::SocketAddr addr;               // where the handshake goes
  net::BoundSocket socket;
  // The stream's stop signal, new and empty.
  std::shared_ptr<EndSlot> end;
  core::Key32 host_key{};
  // Record the key in known_hosts once the key exchange succeeds: the
  // address had no valid key there, or another one.
  bool remember_key = false;
  // A server-brokered target's paths; none for a direct target.
  std::optional<Paths> paths;
};

// Prepares a direct connection: resolves `address` (port 47800 when it
// names none), compares `key` with the key known_hosts remembers for that
// address text (a different one is announced on standard output; the given
// key is used either way) and binds the session's socket ("[::]:0" for an
// IPv6 host, else "0.0.0.0:0", dual-stack where the system allows).
// Blocking (name resolution); never on the main thread.
//
// Fails with the resolver's error, the data directory's, "--host-key
// invalide (clé base64 de 32 octets attendue)", or the socket's; nothing is
// written and no socket stays open then.
[[nodiscard]] core::Result<Target> direct_target(std::string_view address, std::string_view key,
                                                 shell::StreamOpts opts);

// The Net's parts that come from the target (the socket moves; the device
// keys and the jitter buffer are left for the set-up to fill), with the
// session's choices.
[[nodiscard]] NetInit net_init(Target&& target, host_profile::Choices choices);

}  // namespace varnel::client
