// Whether the system pointer is hidden over the stream window. On this
// desktop the window layer shows its own pointer, so only the wish is kept,
// for the code that draws or grabs the pointer to read.
#pragma once

namespace varnel::mobile {

// Main thread only.
void set_pointer_hidden(bool hidden);
[[nodiscard]] bool pointer_hidden();

}  // namespace varnel::mobile
