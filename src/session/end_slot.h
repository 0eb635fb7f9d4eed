// The stream's stop signal: whoever ends the session (the shell when the
// user leaves, the per-session thread when the server ends it) puts the
// reason text here, and the network thread ends the stream with it on its
// next turn.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "session/guarded.h"

namespace varnel::client {

using EndSlot = Guarded<std::optional<std::string>>;

// A new, empty slot, shared by everyone who may end the session.
[[nodiscard]] inline std::shared_ptr<EndSlot> new_end_slot() { return std::make_shared<EndSlot>(); }

}  // namespace varnel::client
