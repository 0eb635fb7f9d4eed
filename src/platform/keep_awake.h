// Whether the screen may dim, lock or start its saver while the user is not
// touching anything. A stream keeps it awake (awake.h holds the guard).
#pragma once

namespace varnel::platform {

// Main thread only, while the event loop exists (before that and after it
// the system's own setting applies). Outside a stream the screen may sleep.
void set_idle_sleep_disabled(bool disabled);

// What the window layer has in force now.
[[nodiscard]] bool idle_sleep_disabled();

}  // namespace varnel::platform
