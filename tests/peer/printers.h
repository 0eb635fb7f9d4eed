// How test failures show the protocol's values: addresses as text rather
// than as raw bytes.
#pragma once

#include <ostream>

#include "core/socket_addr.h"

namespace varnel::core {

inline void PrintTo(const SocketAddr& addr, std::ostream* os) {
  *os << addr.to_string();
  if (addr.flowinfo() != 0) *os << " (flow " << addr.flowinfo() << ")";
}

}  // namespace varnel::core
