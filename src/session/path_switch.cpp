/*
 * Switches a session to its relay or direct address, then announces the change to the user, the
 * parent program and the signalling thread. An unknown target returns before any of this.
 */
#include "session/path_switch.h"

#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "session/texts.h"
#include "session/ui_event.h"

namespace varnel::client {

std::optional<core::SocketAddr> PathSwitch::switch_to(Net& net, const Paths& paths, bool to_relay, uint64_t now) {
  const std::optional<core::SocketAddr>& target = to_relay ? paths.relay : paths.direct;
  if (!target) return std::nullopt;
  const core::SocketAddr addr = *target;
  fmt::print(stdout, "{} ({})\n", to_relay ? texts::kPathToRelay : texts::kPathToDirect, addr.to_string());
  std::fflush(stdout);
  ui_event(net.opts().ui, nlohmann::json{{"ev", "path"}, {"relay", to_relay}, {"addr", addr.to_string()}});
  net.set_addr(addr);
  net.mark_qos();
  state.switched(to_relay, now);
  // Raised after the address, marking and path state are updated, so a reader that sees true finds
  // the switch made.
  net.path_switched.store(true);
  // The signalling thread may be gone; the note is then dropped.
  (void)paths.notes.send(PathNote{to_relay ? kPathRelay : kPathDirect, addr});
  return addr;
}

}  // namespace varnel::client
