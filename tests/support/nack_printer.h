// How tests print a NACK entry on failure: which frame, part and block of
// it, and which shards, in words rather than as raw bytes.
#pragma once

#include <ios>
#include <ostream>

#include "transport/nack.h"

namespace varnel::transport::nack {

inline void PrintTo(const NackEntry& e, std::ostream* os) {
  *os << "{frame " << e.frame_id << ", part " << (e.block >> 12) << ", block " << (e.block & 0x0FFF) << ", shards ";
  if (e.bitmap == kWholePart)
    *os << "all";
  else
    *os << "0x" << std::hex << e.bitmap << std::dec;
  *os << "}";
}

}  // namespace varnel::transport::nack
