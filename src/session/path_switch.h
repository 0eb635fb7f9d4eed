// Moving a brokered session between its direct path and the relay: the
// Net's current host path, the socket's marking for the new family, the
// user's line, the parent program's "@ui" event and the note for the
// session's signalling thread, which reports "session.path".
//
// A switch asks for no key frame: what was lost while a path died is found
// by loss recovery, which asks for one when it must; a switch that loses
// nothing costs none.
#pragma once

#include <cstdint>
#include <optional>

#include "core/socket_addr.h"
#include "session/net.h"
#include "session/paths.h"
#include "session/rules/path_health.h"

namespace varnel::client {

struct PathSwitch {
  net_rules::PathState state;

  // To the relay or back to the direct path; the new address, none (and
  // nothing done) when that path is not known.
  std::optional<core::SocketAddr> switch_to(Net& net, const Paths& paths, bool to_relay, uint64_t now);
};

}  // namespace varnel::client
