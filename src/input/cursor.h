// The host's mouse cursor, reported on payload channel 5: small state
// messages (shape in use, position, visibility) and cursor images sent in
// parts of one raw-DEFLATE stream. The receiver reassembles the parts and
// hands each message on; the stream window caches the shapes by id. What
// the images under reassembly hold is bounded, whatever the host sends.
#pragma once

#include <cstdint>
#include <map>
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
// Images under reassembly at once: as many as the stream window caches.
inline constexpr size_t kMaxPartials = 64;
// Bytes those images may hold together. A real cursor set, 64 shapes of
// 64 × 64 pixels even uncompressed, is 1 MiB; the largest image a header
// may declare is 257 KiB.
inline constexpr size_t kMaxHeldBytes = size_t{4} << 20;
// What the receiver counts for each part it keeps besides the part's bytes:
// about a map node with the allocator's own header.
inline constexpr size_t kPartBookkeeping = 64;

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

// Where the bytes of a part received sit in its image's store.
struct PlacedPart {
  uint32_t at = 0;
  uint32_t length = 0;
};

// An image under reassembly. All parts of an image have one length
// (`chunk`) but the last, which may be shorter, so the length is learnt from
// the first full-length part that arrives. It holds the bytes of the parts
// received and no more: the image of `size` bytes is laid out only once
// every part is in.
struct Partial {
  uint32_t id = 0;
  uint32_t size = 0;  // of the compressed image, as its header declares
  core::Bytes data;   // the parts' bytes, in arrival order
  std::map<uint32_t, PlacedPart> received;  // by part index (offset / chunk)
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t hotspot_x = 0;
  uint16_t hotspot_y = 0;
  uint64_t chunk = 0;  // part length, 0 until known
  uint64_t begun = 0;  // when its first part came, in the receiver's count
};

class CursorReceiver {
 public:
  // Takes one channel-5 payload: gives the state of a valid state message,
  // the shape when this part completes an image, and nothing for anything
  // else (other channels, malformed or inconsistent payloads, images still
  // incomplete, images that do not inflate to exactly their pixel size).
  [[nodiscard]] std::optional<CursorMessage> push(core::ByteView payload);

  // What the images under reassembly hold, their parts' bookkeeping
  // included: at most kMaxHeldBytes once a push returns.
  [[nodiscard]] size_t held_bytes() const { return held_; }
  // Images under reassembly dropped, the one begun first first, to stay
  // within kMaxPartials and kMaxHeldBytes.
  [[nodiscard]] uint64_t dropped() const { return dropped_; }

 private:
  std::optional<CursorMessage> push_part(core::ByteView payload);
  void erase(std::unordered_map<uint32_t, Partial>::iterator it);
  void drop_oldest();

  std::unordered_map<uint32_t, Partial> partials_;
  size_t held_ = 0;
  uint64_t begun_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace varnel::input::cursor
