// How probe tests print their values on failure: a step result in words.
#pragma once

#include <ostream>

#include "probe/step_result.h"

namespace varnel::probe {

inline void PrintTo(const StepResult& r, std::ostream* os) {
  *os << r.kbps << " kbit/s planned: " << r.recv_kbps << " kbit/s received, loss " << r.loss << ", delay "
      << r.delay_slope_us_per_s << " µs/s";
}

}  // namespace varnel::probe
