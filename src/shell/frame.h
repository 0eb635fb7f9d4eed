// What the shell draws in one GUI pass: the frame of the current view. The
// views come later; until then a pass draws nothing and the window shows
// the cleared surface.
#pragma once

namespace varnel::shell {

class Shell;

// Draws the shell's frame into the current GUI context, inside a pass.
void frame(Shell& shell);

}  // namespace varnel::shell
