// Shared pieces of the video reassembly tests: access units made of NAL
// units, frames cut by the test host's fragmenter, and printers that show
// frames and NACK entries in words.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "peer/fragmenter.h"
#include "proto/video_header.h"
#include "support/nack_printer.h"
#include "transport/nack.h"
#include "transport/video/assembled_frame.h"

namespace varnel::transport::video {
inline void PrintTo(const AssembledFrame& f, std::ostream* os) {
  *os << "frame{id " << f.frame_id << ", " << f.data.size() << " bytes, " << int(f.parts) << " part(s), rebuilt "
      << f.rebuilt << (f.keyframe ? ", key" : "") << (f.recovery_point ? ", recovery point" : "")
      << (f.salvaged ? ", salvaged" : "") << "}";
}
}  // namespace varnel::transport::video

namespace varnel::transport::video::testing {

using core::Bytes;
using peer::Fragment;
using peer::FrameLayout;

// An Annex-B access unit of NAL units of the given sizes (start code
// included). Each starts with 00 00 01, then bytes that are never zero, so
// no other start code appears inside.
struct AccessUnit {
  Bytes bytes;
  std::vector<size_t> starts;  // where each unit's start code begins

  // The salvaged form of units [from, to): each as 00 00 00 01 + its body.
  Bytes units(size_t from, size_t to) const {
    Bytes out;
    for (size_t i = from; i < to; ++i) {
      const size_t end = i + 1 < starts.size() ? starts[i + 1] : bytes.size();
      out.push_back(0);
      out.insert(out.end(), bytes.begin() + starts[i], bytes.begin() + end);
    }
    return out;
  }
};

inline AccessUnit annexb(const std::vector<size_t>& sizes, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  AccessUnit au;
  for (size_t size : sizes) {
    au.starts.push_back(au.bytes.size());
    au.bytes.insert(au.bytes.end(), {0, 0, 1});
    for (size_t i = 3; i < size; ++i) au.bytes.push_back(static_cast<uint8_t>(2 + rng() % 254));
  }
  return au;
}

inline Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// The fragments of one frame; a failed cut fails the test.
inline std::vector<Fragment> cut(const Bytes& access_unit, const FrameLayout& layout) {
  auto fragments = peer::fragment(access_unit, layout);
  if (!fragments) {
    ADD_FAILURE() << "fragmenter: " << fragments.error().one_line();
    return {};
  }
  return *std::move(fragments);
}

inline FrameLayout layout(uint32_t frame_id, uint16_t shard_len, uint16_t parity = 0, size_t parts = 1) {
  FrameLayout l;
  l.frame_id = frame_id;
  l.timestamp = 1000 + frame_id;
  l.shard_len = shard_len;
  l.parity = parity;
  l.parts = parts;
  return l;
}

// Fragments selected by where they sit.
inline bool is_data(const Fragment& f) { return !f.is_parity(); }
inline size_t global_shard(const Fragment& f) { return size_t{f.header.block_index} * 64 + f.header.shard_index; }

}  // namespace varnel::transport::video::testing
