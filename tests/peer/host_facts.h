// What the test host tells a client about itself besides the video: its
// displays, its hardware, the text focus and its cursor (a shape sent in
// raw-deflated parts on channel 5, then its state).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "proto/control.h"

namespace varnel::peer {

struct HostFacts {
  proto::control::DisplayList displays;
  proto::control::HostInfo info;
  bool text_editing = false;
  // The model names a BotModelSelect query gets back.
  std::vector<std::string> bot_models;

  // Two displays, the first one primary and shown; a plain machine running
  // the host as a service.
  static HostFacts defaults();
};

// The id of display `index` of the default list.
[[nodiscard]] std::string display_id(size_t index);

struct CursorImage {
  uint32_t shape_id = 1;
  uint16_t width = 32;
  uint16_t height = 32;
  uint16_t hotspot_x = 0;
  uint16_t hotspot_y = 0;
  core::Bytes rgba;  // width x height x 4

  // An arrow-ish test shape: opaque white triangle, transparent elsewhere.
  static CursorImage arrow();
};

// The channel-5 shape parts of `image`, each carrying at most `part_len`
// compressed bytes.
[[nodiscard]] core::Result<std::vector<core::Bytes>> cursor_shape_payloads(const CursorImage& image,
                                                                           size_t part_len = 512);

// The channel-5 state payload.
[[nodiscard]] core::Bytes cursor_state_payload(uint32_t shape_id, uint16_t x, uint16_t y, uint16_t display_width,
                                               uint16_t display_height, bool visible);

// A control message as a channel-4 payload.
template <typename Set>
core::Bytes control_payload(Set&& set) {
  proto::control::ControlMessage message;
  set(message);
  return proto::control::encode(message);
}

}  // namespace varnel::peer
