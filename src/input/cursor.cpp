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
         partial.hotspot_y == h.hotspot_y && partial.size == h.size;
}

size_t held_by(const Partial& partial) {
  return partial.data.capacity() + partial.received.size() * kPartBookkeeping;
}

// Appends `bytes` to an image's store. The store doubles as it grows, so
// parts cost no quadratic copying, but stops at the declared size, which
// the parts of a sound image add up to.
void store(Partial& partial, core::ByteView bytes) {
  const size_t needed = partial.data.size() + bytes.size();
  if (partial.data.capacity() < needed) {
    const size_t doubled = std::max(needed, 2 * partial.data.capacity());
    partial.data.reserve(needed <= partial.size ? std::min<size_t>(doubled, partial.size) : doubled);
  }
  partial.data.insert(partial.data.end(), bytes.begin(), bytes.end());
}

// The compressed image laid out from its parts, each at its offset in
// arrival order: where a part ran into its neighbour's slot, the later of
// the two is on top, as if each had been copied in as it came. What no part
// covered is zeros.
core::Bytes laid_out(const Partial& partial) {
  std::vector<std::pair<uint32_t, PlacedPart>> parts(partial.received.begin(), partial.received.end());
  std::ranges::sort(parts, {}, [](const auto& p) { return p.second.at; });
  core::Bytes image(partial.size, 0);
  for (const auto& [index, placed] : parts) {
    std::copy_n(partial.data.begin() + static_cast<std::ptrdiff_t>(placed.at), placed.length,
                image.begin() + static_cast<std::ptrdiff_t>(index * partial.chunk));
  }
  return image;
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
    erase(it);
    it = partials_.end();
  }
  if (it == partials_.end()) {
    if (partials_.size() >= kMaxPartials) drop_oldest();
    Partial fresh;
    fresh.id = h.id;
    fresh.size = h.size;
    fresh.begun = begun_++;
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
  const auto index = static_cast<uint32_t>(h.offset / partial.chunk);
  if (!partial.received.contains(index)) {
    held_ -= held_by(partial);
    partial.received.emplace(index, PlacedPart{static_cast<uint32_t>(partial.data.size()), static_cast<uint32_t>(n)});
    store(partial, bytes);
    held_ += held_by(partial);
  }
  if (partial.received.size() < parts) {
    while (held_ > kMaxHeldBytes) drop_oldest();  // this image too, were it the oldest
    return std::nullopt;
  }

  // inflate_raw refuses a stream that would grow past the pixel size.
  auto rgba = core::inflate_raw(laid_out(partial), raw_size);
  CursorShape shape{.id = partial.id,
                    .width = partial.width,
                    .height = partial.height,
                    .hotspot_x = partial.hotspot_x,
                    .hotspot_y = partial.hotspot_y};
  erase(it);
  if (!rgba || rgba->size() != raw_size) return std::nullopt;
  shape.rgba = std::move(*rgba);
  return CursorMessage{std::move(shape)};
}

void CursorReceiver::erase(std::unordered_map<uint32_t, Partial>::iterator it) {
  held_ -= held_by(it->second);
  partials_.erase(it);
}

void CursorReceiver::drop_oldest() {
  auto oldest = std::ranges::min_element(partials_, {}, [](const auto& entry) { return entry.second.begun; });
  if (oldest == partials_.end()) return;
  erase(oldest);
  ++dropped_;
}

}  // namespace varnel::input::cursor
