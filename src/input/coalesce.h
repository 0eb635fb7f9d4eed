// Merges one loop turn's queued input before it is sent, so a burst of
// mouse or pad updates costs the link a few events instead of hundreds.
#pragma once

#include <vector>

#include "input/event.h"

namespace varnel::input {

// In place, order preserved. Neighbouring relative motions add up (each sum
// saturated to the i16 range); a pad state or pad sensor report replaces the
// one just before it for the same slot; then, when more than 64 absolute
// moves remain, they are thinned to about 64, keeping every move that ends a
// run of moves.
void coalesce(std::vector<InputEvent>& events);

}  // namespace varnel::input
