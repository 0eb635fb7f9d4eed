// An overlay rig with its menu open on one page.
#pragma once

#include "overlay/frame/overlay_rig.h"

namespace varnel::overlay::test {

class PageRig : public OverlayRig {
 public:
  explicit PageRig(uint8_t page, Prefs prefs = {}) : OverlayRig(prefs) {
    overlay().menu_open = true;
    overlay().page = page;
    // The menu's opening.
    for (int i = 0; i < 16; ++i) pass();
  }

  // The actions of the clicks since the last call.
  Actions take() { return std::exchange(actions, {}); }

  // A press on the control at `from`, moved to `to` while held, then let go;
  // `while_held` runs before the release.
  template <class F>
  void drag(std::pair<float, float> from, std::pair<float, float> to, F while_held) {
    pass(from);
    pass(from, true);
    for (int i = 1; i <= 4; ++i)
      pass(std::pair{from.first + (to.first - from.first) * float(i) / 4, from.second}, true);
    pass(to, true);
    while_held();
    pass(to, false);
    pass(to);
  }
};

}  // namespace varnel::overlay::test
