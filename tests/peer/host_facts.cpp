/*
 * Builds the fixed data a test host presents: a default machine with two displays, and the cursor
 * payloads of channel 5. Both cursor builders write the channel byte 5, a kind byte (2 for a shape
 * part, 1 for a state) and then little-endian fields whose order is the wire format. A shape is
 * compressed whole and cut afterwards, so its parts must be joined by offset before they can be
 * inflated. The shape id links a state to the shape it shows.
 */
#include "peer/host_facts.h"

#include <algorithm>

#include <fmt/format.h>
#include <zlib.h>

namespace varnel::peer {

// Indexes count from 0 and ids from 1: index 0 gives "ecran-1".
std::string display_id(size_t index) { return fmt::format("ecran-{}", index + 1); }

HostFacts HostFacts::defaults() {
  HostFacts facts;
  for (size_t i = 0; i < 2; ++i) {
    auto* d = facts.displays.add_displays();
    d->set_id(display_id(i));
    d->set_width(1920);
    d->set_height(1080);
    d->set_refresh_hz(60);
    d->set_primary(i == 0);
  }
  facts.displays.set_current(display_id(0));
  facts.displays.set_can_add(1);
  facts.info.set_cpu("processeur de test");
  facts.info.set_cpu_threads(8);
  facts.info.set_ram_mb(16384);
  auto* gpu = facts.info.add_gpus();
  gpu->set_name("carte de test");
  gpu->set_vendor("test");
  gpu->set_vram_mb(4096);
  // Written as a host writes them: the codecs it streams (its H.265 and AV1
  // loops included), and the service with the account it runs under.
  for (const char* codec : {"H.264", "H.265", "AV1"}) gpu->add_encoders(codec);
  gpu->set_streaming(true);
  facts.info.set_os("Linux");
  facts.info.set_run_as("service (SYSTEM)");
  return facts;
}

CursorImage CursorImage::arrow() {
  CursorImage image;
  // Zero bytes make every pixel transparent until the triangle is drawn. The default 32 x 32 image
  // takes 4096 bytes.
  image.rgba.assign(size_t(image.width) * image.height * 4, 0);
  for (uint16_t y = 0; y < image.height; ++y) {
    // Row y gets y + 1 pixels from the left edge, capped at the width: one in row 0, all 32 in row
    // 31.
    for (uint16_t x = 0; x <= y && x < image.width; ++x) {
      uint8_t* p = &image.rgba[(size_t(y) * image.width + x) * 4];
      p[0] = p[1] = p[2] = p[3] = 255;
    }
  }
  return image;
}

core::Result<std::vector<core::Bytes>> cursor_shape_payloads(const CursorImage& image, size_t part_len) {
  // The buffer must match the dimensions announced in each part, and a part_len of 0 would keep
  // the cutting loop below from ever advancing.
  if (image.rgba.size() != size_t(image.width) * image.height * 4 || part_len == 0)
    return core::fail("image de curseur incohérente");
  z_stream z{};
  // Negative window bits select raw deflate, without zlib header or checksum, so the reader must
  // inflate in raw mode too.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return core::fail("deflateInit2");
  // deflateBound gives the worst-case size for this stream, which lets one Z_FINISH call compress
  // everything. The buffer is trimmed to total_out afterwards.
  core::Bytes packed(deflateBound(&z, uLong(image.rgba.size())));
  z.next_in = const_cast<Bytef*>(image.rgba.data());
  z.avail_in = uInt(image.rgba.size());
  z.next_out = packed.data();
  z.avail_out = uInt(packed.size());
  // The result is checked only after deflateEnd, so the stream's memory is released on failure as
  // well.
  const int ret = deflate(&z, Z_FINISH);
  packed.resize(z.total_out);
  deflateEnd(&z);
  if (ret != Z_STREAM_END) return core::fail("deflate : {}", ret);

  std::vector<core::Bytes> parts;
  for (size_t offset = 0; offset < packed.size(); offset += part_len) {
    // The last part takes what remains: 1200 packed bytes at 512 per part give 512, 512 and 176,
    // at offsets 0, 512 and 1024.
    const size_t n = std::min(part_len, packed.size() - offset);
    core::Bytes p;
    // Every part repeats the full 22-byte header, with the total packed size and its own offset,
    // so it can be placed whatever order it arrives in. part_len does not count this header: 512
    // data bytes make a 534-byte payload.
    core::ByteWriter(p)
        .u8(5)
        .u8(2)
        .u32le(image.shape_id)
        .u16le(image.width)
        .u16le(image.height)
        .u16le(image.hotspot_x)
        .u16le(image.hotspot_y)
        .u32le(uint32_t(packed.size()))
        .u32le(uint32_t(offset))
        .bytes(core::ByteView(packed).subspan(offset, n));
    parts.push_back(std::move(p));
  }
  return parts;
}

core::Bytes cursor_state_payload(uint32_t shape_id, uint16_t x, uint16_t y, uint16_t display_width,
                                 uint16_t display_height, bool visible) {
  core::Bytes p;
  // A fixed 15-byte payload. The display size travels with the position, giving the reader the
  // scale x and y refer to.
  core::ByteWriter(p)
      .u8(5)
      .u8(1)
      .u8(visible ? 1 : 0)
      .u32le(shape_id)
      .u16le(x)
      .u16le(y)
      .u16le(display_width)
      .u16le(display_height);
  return p;
}

}  // namespace varnel::peer
