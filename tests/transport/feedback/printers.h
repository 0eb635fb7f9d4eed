// How feedback tests print their values on failure: windows and NACKs in
// words rather than as raw bytes.
#pragma once

#include <ios>
#include <optional>
#include <ostream>

#include "peer/feedback_host.h"
#include "support/nack_printer.h"
#include "transport/feedback.h"
#include "transport/nack.h"

namespace varnel::transport::feedback {

inline void PrintTo(const CongestionFeedback& window, std::ostream* os) {
  *os << "window from " << window.base << ": [";
  for (size_t i = 0; i < window.arrivals.size(); ++i) {
    if (i > 0) *os << ", ";
    if (window.arrivals[i]) {
      *os << *window.arrivals[i];
    } else {
      *os << "lost";
    }
  }
  *os << "]";
}

}  // namespace varnel::transport::feedback

namespace varnel::peer {

inline void PrintTo(const NackRequest& request, std::ostream* os) {
  *os << "NACK of stream " << int{request.stream_id} << " with " << request.entries.size() << " entries";
}

}  // namespace varnel::peer
