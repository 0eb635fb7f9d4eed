#include "input/cursor.h"

#include <algorithm>
#include <cstddef>

#include "core/inflate.h"

namespace varnel::input::cursor {

namespace {

// The fixed fields of a shape part.
struct PartHeader {
  uint32_t id;
  uint16_t width;
  uint16_t height;
  uint16_t hotspot_x;
  uint16_t hotspot_y;
  uint32_t size;
  uint32_t offset;
};

PartHeader read_header(const uint8_t* p) {
  return PartHeader{
      .id = core::load_u32le(p + 2),
      .width = core::load_u16le(p + 6),
      .height = core::load_u16le(p + 8),
      .hotspot_x = core::load_u16le(p + 10),
      .hotspot_y = core::load_u16le(p + 12),
      .size = core::load_u32le(p + 14),
      .offset = core::load_u32le(p + 18),
  };
}

uint64_t pixel_bytes(uint16_t width, uint16_t height) { return uint64_t(width) * height * 4; }

bool same_image(const Partial& partial, const PartHeader& h) {
  return partial.width == h.width && partial.height == h.height && partial.hotspot_x == h.hotspot_x &&
         partial.hotspot_y == h.hotspot_y && partial.data.size() == h.size;
}

}  // namespace

std::optional<CursorMessage> CursorReceiver::push(core::ByteView payload) {
  if (payload.size() < 2 || payload[0] != kChannel) return std::nullopt;
  switch (payload[1]) {
    case kSubtypeState: {
      if (payload.size() < kStateSize) return std::nullopt;
      const uint8_t* p = payload.data();
      return CursorMessage{CursorMessage::State{
          .shape_id = core::load_u32le(p + 3),
          .x = core::load_u16le(p + 7),
          .y = core::load_u16le(p + 9),
          .width = core::load_u16le(p + 11),
          .height = core::load_u16le(p + 13),
          .visible = (p[2] & 0x01) != 0,
      }};
    }
    case kSubtypeShapePart:
      return push_part(payload);
    default:
      return std::nullopt;
  }
}

std::optional<CursorMessage> CursorReceiver::push_part(core::ByteView payload) {
  if (payload.size() <= kShapeHeaderSize) return std::nullopt;
  const PartHeader h = read_header(payload.data());
  if (h.width < 1 || h.width > kMaxSide || h.height < 1 || h.height > kMaxSide) return std::nullopt;
  const uint64_t raw_size = pixel_bytes(h.width, h.height);
  if (h.size == 0 || h.size > raw_size + kCompressedSlack) return std::nullopt;

  const core::ByteView bytes = payload.subspan(kShapeHeaderSize);
  const uint64_t n = bytes.size();
  const uint64_t end = uint64_t(h.offset) + n;
  // Only the last part may be shorter, so any other part, and a first part
  // (which may also be the last), gives the length of every part.
  const bool shows_chunk = h.offset == 0 || end != h.size;

  auto it = partials_.find(h.id);
  if (it != partials_.end() && !same_image(it->second, h)) {
    // The host reuses an id for a new image. Dropping only the stale partial
    // and starting over from this part keeps the new image: were this part
    // dropped too, an image sent as a single part would be lost until the
    // host happened to send it again.
    partials_.erase(it);
    it = partials_.end();
  }
  if (it == partials_.end()) {
    Partial fresh;
    fresh.id = h.id;
    fresh.data.assign(h.size, 0);
    fresh.width = h.width;
    fresh.height = h.height;
    fresh.hotspot_x = h.hotspot_x;
    fresh.hotspot_y = h.hotspot_y;
    fresh.chunk = shows_chunk ? n : 0;
    it = partials_.emplace(h.id, std::move(fresh)).first;
  }
  Partial& partial = it->second;
  if (partial.chunk == 0 && shows_chunk) partial.chunk = n;

  // A short last part seen before any full-length one cannot be placed yet;
  // the host sends it again.
  if (partial.chunk == 0 || end > h.size || h.offset % partial.chunk != 0) return std::nullopt;
  const uint64_t parts = (uint64_t(h.size) + partial.chunk - 1) / partial.chunk;
  if (partial.received.size() < parts) partial.received.resize(parts, false);
  const uint64_t index = h.offset / partial.chunk;
  if (!partial.received[index]) {
    partial.received[index] = true;
    ++partial.count;
    std::copy(bytes.begin(), bytes.end(), partial.data.begin() + static_cast<std::ptrdiff_t>(h.offset));
  }
  if (partial.count < parts) return std::nullopt;

  Partial done = std::move(partial);
  partials_.erase(it);
  // inflate_raw refuses a stream that would grow past the pixel size.
  auto rgba = core::inflate_raw(done.data, raw_size);
  if (!rgba || rgba->size() != raw_size) return std::nullopt;
  return CursorMessage{CursorShape{
      .rgba = std::move(*rgba),
      .id = done.id,
      .width = done.width,
      .height = done.height,
      .hotspot_x = done.hotspot_x,
      .hotspot_y = done.hotspot_y,
  }};
}

}  // namespace varnel::input::cursor
