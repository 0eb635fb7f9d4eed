// The host's mouse cursor, reported on payload channel 5: small state
// messages (shape in use, position, visibility) and cursor images sent in
// parts of one raw-DEFLATE stream. The receiver reassembles the parts and
// hands each message on; the stream window caches the shapes by id.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/bytes.h"

namespace varnel::input::cursor {

inline constexpr uint8_t kChannel = 5;
inline constexpr uint8_t kSubtypeState = 1;
inline constexpr uint8_t kSubtypeShapePart = 2;
inline constexpr size_t kStateSize = 15;
inline constexpr size_t kShapeHeaderSize = 22;
inline constexpr uint16_t kMaxSide = 256;
// What a compressed image may exceed its raw size by.
inline constexpr uint32_t kCompressedSlack = 1024;

// A complete cursor image: width × height RGBA pixels, rows top to bottom.
struct CursorShape {
  core::Bytes rgba;
  uint32_t id = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t hotspot_x = 0;
  uint16_t hotspot_y = 0;

  friend bool operator==(const CursorShape&, const CursorShape&) = default;
};

struct CursorMessage {
  // Which shape is in use, where, and whether it shows; the position is in
  // pixels of a host display of the given size.
  struct State {
    uint32_t shape_id = 0;
    uint16_t x = 0;
    uint16_t y = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    bool visible = false;
    friend bool operator==(const State&, const State&) = default;
  };
  using Shape = CursorShape;

  std::variant<State, Shape> kind;

  friend bool operator==(const CursorMessage&, const CursorMessage&) = default;
};

// An image under reassembly. All parts of an image have one length
// (`chunk`) but the last, which may be shorter, so the length is learnt from
// the first full-length part that arrives.
struct Partial {
  uint32_t id = 0;
  core::Bytes data;            // the compressed image, `size` bytes, zero-filled
  std::vector<bool> received;  // one per part, once the part length is known
  size_t count = 0;            // parts received
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t hotspot_x = 0;
  uint16_t hotspot_y = 0;
  uint64_t chunk = 0;  // part length, 0 until known
};

class CursorReceiver {
 public:
  // Takes one channel-5 payload: gives the state of a valid state message,
  // the shape when this part completes an image, and nothing for anything
  // else (other channels, malformed or inconsistent payloads, images still
  // incomplete, images that do not inflate to exactly their pixel size).
  [[nodiscard]] std::optional<CursorMessage> push(core::ByteView payload);

 private:
  std::optional<CursorMessage> push_part(core::ByteView payload);

  std::unordered_map<uint32_t, Partial> partials_;
};

}  // namespace varnel::input::cursor
