// Which thread is the main one: the thread that owns the windows, the event
// loop and the GPU, and on which display ticks run.
#pragma once

namespace varnel::platform {

[[nodiscard]] bool on_main_thread();

}  // namespace varnel::platform
