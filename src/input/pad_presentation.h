// How a physical PlayStation controller is presented to the host: as an
// Xbox 360 pad or as a DualShock 4. One process-wide value that the overlay's
// gamepad page and the stream's attach set on the main thread, and that the
// stream's controller handling reads every turn; a stale read for a turn is
// harmless, so it takes no lock.
#pragma once

namespace varnel::input {

// False until a stream has read the overlay's preferences.
void set_ps_as_xbox(bool as_xbox);
[[nodiscard]] bool ps_as_xbox();

}  // namespace varnel::input
