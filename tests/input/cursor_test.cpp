#include "input/cursor.h"

#include <zlib.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace varnel::input::cursor {

void PrintTo(const CursorMessage& m, std::ostream* os) {
  if (auto* s = std::get_if<CursorMessage::State>(&m.kind)) {
    *os << fmt::format("State(shape {}, at {},{} of {}x{}, {})", s->shape_id, s->x, s->y, s->width, s->height,
                       s->visible ? "visible" : "hidden");
  } else {
    const auto& c = std::get<CursorShape>(m.kind);
    *os << fmt::format("Shape(id {}, {}x{}, hotspot {},{}, {} bytes)", c.id, c.width, c.height, c.hotspot_x,
                       c.hotspot_y, c.rgba.size());
  }
}

namespace {

using core::Bytes;
using core::ByteView;
using State = CursorMessage::State;

Bytes deflate_raw(ByteView in, int level) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&s, static_cast<uLong>(in.size())));
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// What a shape part's header says.
struct Header {
  uint32_t id = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t hotspot_x = 0;
  uint16_t hotspot_y = 0;
  uint32_t size = 0;
};

// A cursor image as the host would send it.
struct Image {
  Header header;
  Bytes rgba;
  Bytes compressed;

  CursorShape shape() const {
    return CursorShape{rgba, header.id, header.width, header.height, header.hotspot_x, header.hotspot_y};
  }
};

enum class Pixels { Noise, Solid };

// Noise stored without compression (level 0) gives a compressed size known
// in advance: the pixel bytes plus 5.
Image make_image(uint32_t id, uint16_t width, uint16_t height, Pixels pixels = Pixels::Noise, int level = 0) {
  Image img;
  img.rgba.resize(size_t(width) * height * 4);
  std::mt19937 rng(id * 7919u + width * 31u + height);
  for (auto& b : img.rgba) b = pixels == Pixels::Noise ? static_cast<uint8_t>(rng()) : 0x7F;
  img.compressed = deflate_raw(img.rgba, level);
  img.header = Header{id, width, height, static_cast<uint16_t>(width / 2), static_cast<uint16_t>(height / 3),
                      static_cast<uint32_t>(img.compressed.size())};
  return img;
}

Bytes part_payload(const Header& h, uint32_t offset, ByteView bytes) {
  Bytes out;
  core::ByteWriter w(out);
  w.u8(kChannel).u8(kSubtypeShapePart).u32le(h.id).u16le(h.width).u16le(h.height);
  w.u16le(h.hotspot_x).u16le(h.hotspot_y).u32le(h.size).u32le(offset).bytes(bytes);
  return out;
}

Bytes part(const Image& img, size_t offset, size_t length) {
  return part_payload(img.header, static_cast<uint32_t>(offset),
                      ByteView(img.compressed).subspan(offset, length));
}

Bytes whole(const Image& img) { return part(img, 0, img.compressed.size()); }

// The image cut into parts of `chunk` bytes, the last one possibly shorter.
std::vector<Bytes> split(const Image& img, size_t chunk) {
  std::vector<Bytes> out;
  for (size_t off = 0; off < img.compressed.size(); off += chunk)
    out.push_back(part(img, off, std::min(chunk, img.compressed.size() - off)));
  return out;
}

Bytes state_payload(uint8_t flags, uint32_t id, uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
  Bytes out;
  core::ByteWriter(out).u8(kChannel).u8(kSubtypeState).u8(flags).u32le(id).u16le(x).u16le(y).u16le(w).u16le(h);
  return out;
}

std::optional<CursorMessage> shape_message(const Image& img) { return CursorMessage{img.shape()}; }

TEST(CursorState, DecodesTheFieldsOfAStateMessage) {
  struct Case {
    std::string name;
    Bytes payload;
    std::optional<CursorMessage> expected;
  };
  Bytes longer = state_payload(1, 9, 1, 2, 3, 4);
  longer.insert(longer.end(), {0xEE, 0xEE, 0xEE});
  const std::vector<Case> cases = {
      {"visible", state_payload(0x01, 0x01020304, 0xFFFF, 17, 1920, 1080),
       CursorMessage{State{0x01020304, 0xFFFF, 17, 1920, 1080, true}}},
      {"hidden", state_payload(0x00, 5, 0, 0, 2560, 1440), CursorMessage{State{5, 0, 0, 2560, 1440, false}}},
      {"only bit 0 means visible", state_payload(0xFE, 5, 1, 1, 8, 8),
       CursorMessage{State{5, 1, 1, 8, 8, false}}},
      {"other bits beside bit 0", state_payload(0x03, 5, 1, 1, 8, 8), CursorMessage{State{5, 1, 1, 8, 8, true}}},
      {"trailing bytes are ignored", longer, CursorMessage{State{9, 1, 2, 3, 4, true}}},
      {"one byte short", [] { auto p = state_payload(1, 5, 1, 1, 8, 8); p.pop_back(); return p; }(), std::nullopt},
      {"another channel", [] { auto p = state_payload(1, 5, 1, 1, 8, 8); p[0] = 4; return p; }(), std::nullopt},
      {"unknown subtype 3", [] { auto p = state_payload(1, 5, 1, 1, 8, 8); p[1] = 3; return p; }(), std::nullopt},
      {"unknown subtype 0", [] { auto p = state_payload(1, 5, 1, 1, 8, 8); p[1] = 0; return p; }(), std::nullopt},
      {"channel byte alone", Bytes{kChannel}, std::nullopt},
      {"empty payload", Bytes{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CursorReceiver rx;
    EXPECT_EQ(rx.push(c.payload), c.expected);
  }
}

TEST(CursorShapeParts, ACursorSentAsOnePartCompletesAtOnce) {
  Image img = make_image(42, 32, 32, Pixels::Noise, Z_DEFAULT_COMPRESSION);
  CursorReceiver rx;
  EXPECT_EQ(rx.push(whole(img)), shape_message(img));
}

// Every order of the parts of one image. The last part cannot tell the part
// length, so when it comes before every other part it is dropped and the
// image waits for it to come again.
TEST(CursorShapeParts, PartsCompleteInAnyOrderOnceTheLastPartCanBePlaced) {
  Image img = make_image(7, 16, 16);
  const size_t size = img.compressed.size();
  ASSERT_EQ(size % 3, 0u) << "the full-length layout needs a size divisible by 3";
  struct Layout {
    std::string name;
    size_t chunk;
  };
  const std::vector<Layout> layouts = {
      {"short last part", size / 4 + 1},
      {"full-length last part", size / 3},
  };
  for (const auto& layout : layouts) {
    std::vector<Bytes> parts = split(img, layout.chunk);
    std::vector<size_t> order(parts.size());
    std::iota(order.begin(), order.end(), 0);
    const size_t last = parts.size() - 1;
    do {
      SCOPED_TRACE(fmt::format("{}, order {}", layout.name, fmt::join(order, " ")));
      CursorReceiver rx;
      for (size_t i = 0; i + 1 < order.size(); ++i) ASSERT_EQ(rx.push(parts[order[i]]), std::nullopt);
      if (order.front() == last) {
        EXPECT_EQ(rx.push(parts[order.back()]), std::nullopt);
        EXPECT_EQ(rx.push(parts[last]), shape_message(img)) << "the last part again";
      } else {
        EXPECT_EQ(rx.push(parts[order.back()]), shape_message(img));
      }
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

TEST(CursorShapeParts, ARepeatedPartCountsOnce) {
  Image img = make_image(8, 16, 16);
  std::vector<Bytes> parts = split(img, 400);
  ASSERT_EQ(parts.size(), 3u);
  CursorReceiver rx;
  EXPECT_EQ(rx.push(parts[0]), std::nullopt);
  EXPECT_EQ(rx.push(parts[0]), std::nullopt);
  EXPECT_EQ(rx.push(parts[1]), std::nullopt);
  EXPECT_EQ(rx.push(parts[2]), shape_message(img));
}

TEST(CursorShapeParts, PartsThatDoNotFitThePartGridAreDropped) {
  Image img = make_image(9, 16, 16);
  std::vector<Bytes> parts = split(img, 400);
  ASSERT_EQ(parts.size(), 3u);
  const size_t size = img.compressed.size();
  CursorReceiver rx;
  EXPECT_EQ(rx.push(parts[0]), std::nullopt);
  // Off the grid of 400-byte parts.
  Bytes garbage(200, 0xAB);
  EXPECT_EQ(rx.push(part_payload(img.header, 200, garbage)), std::nullopt);
  // On the grid but running past the declared size.
  Bytes overlong(size - 800 + 10, 0xCD);
  EXPECT_EQ(rx.push(part_payload(img.header, 800, overlong)), std::nullopt);
  EXPECT_EQ(rx.push(parts[1]), std::nullopt);
  // Neither dropped part left a byte behind.
  EXPECT_EQ(rx.push(parts[2]), shape_message(img));
}

TEST(CursorShapeParts, ImagesUnderDifferentIdsReassembleSideBySide) {
  Image a = make_image(1, 16, 16);
  Image b = make_image(2, 12, 20);
  auto pa = split(a, 500);
  auto pb = split(b, 500);
  ASSERT_EQ(pa.size(), 3u);
  ASSERT_EQ(pb.size(), 2u);
  CursorReceiver rx;
  EXPECT_EQ(rx.push(pa[0]), std::nullopt);
  EXPECT_EQ(rx.push(pb[0]), std::nullopt);
  EXPECT_EQ(rx.push(pa[1]), std::nullopt);
  EXPECT_EQ(rx.push(pb[1]), shape_message(b));
  EXPECT_EQ(rx.push(pa[2]), shape_message(a));
}

TEST(CursorShapeParts, HeadersOutsideTheLimitsAreIgnored) {
  Image img = make_image(3, 4, 4);
  struct Case {
    std::string name;
    Header header;
  };
  auto with = [&](auto change) {
    Header h = img.header;
    change(h);
    return h;
  };
  const std::vector<Case> cases = {
      {"width 0", with([](Header& h) { h.width = 0; })},
      {"width 257", with([](Header& h) { h.width = 257; })},
      {"height 0", with([](Header& h) { h.height = 0; })},
      {"height 257", with([](Header& h) { h.height = 257; })},
      {"size 0", with([](Header& h) { h.size = 0; })},
      {"size beyond the pixels plus 1024", with([](Header& h) { h.size = 4 * 4 * 4 + 1024 + 1; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CursorReceiver rx;
    EXPECT_EQ(rx.push(part_payload(c.header, 0, img.compressed)), std::nullopt);
  }
  CursorReceiver rx;
  EXPECT_EQ(rx.push(part_payload(img.header, 0, {})), std::nullopt) << "a part without bytes";
}

TEST(CursorShapeParts, SidesUpTo256AndSizesUpToThePixelsPlus1024AreAccepted) {
  Image largest = make_image(4, 256, 256, Pixels::Noise, Z_DEFAULT_COMPRESSION);
  CursorReceiver rx;
  std::optional<CursorMessage> done;
  for (const auto& p : split(largest, 1200)) done = rx.push(p);
  EXPECT_EQ(done, shape_message(largest));

  // A 1 × 1 image whose stream is followed by padding up to the largest
  // size the header may declare.
  Image tiny = make_image(5, 1, 1, Pixels::Noise, Z_DEFAULT_COMPRESSION);
  tiny.compressed.resize(1 * 1 * 4 + 1024, 0);
  tiny.header.size = static_cast<uint32_t>(tiny.compressed.size());
  EXPECT_EQ(rx.push(whole(tiny)), shape_message(tiny));
}

TEST(CursorShapeParts, AnImageThatDoesNotInflateToItsPixelSizeGivesNothing) {
  Image img = make_image(6, 32, 32, Pixels::Noise, Z_DEFAULT_COMPRESSION);
  struct Case {
    std::string name;
    Bytes payload;
  };
  Image taller = make_image(6, 32, 33, Pixels::Noise, Z_DEFAULT_COMPRESSION);
  Header claims_smaller = taller.header;
  claims_smaller.height = 32;  // 32 × 33 pixels behind a 32 × 32 header
  Header claims_larger = img.header;
  claims_larger.height = 33;
  Bytes broken = img.compressed;
  broken[0] = 0xFF;  // a reserved block type
  const std::vector<Case> cases = {
      {"more pixels than declared", part_payload(claims_smaller, 0, taller.compressed)},
      {"fewer pixels than declared", part_payload(claims_larger, 0, img.compressed)},
      {"not a DEFLATE stream", part_payload(img.header, 0, broken)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CursorReceiver rx;
    EXPECT_EQ(rx.push(c.payload), std::nullopt);
  }
}

TEST(CursorShapeParts, AFailedImageLeavesNothingBehind) {
  Image img = make_image(10, 16, 16);
  auto parts = split(img, 600);
  ASSERT_EQ(parts.size(), 2u);
  Bytes bad_first = parts[0];
  bad_first[kShapeHeaderSize] = 0xFF;  // a reserved block type
  CursorReceiver rx;
  EXPECT_EQ(rx.push(bad_first), std::nullopt);
  EXPECT_EQ(rx.push(parts[1]), std::nullopt) << "completes the broken image";
  // Had the broken image stayed, these parts would count as already received.
  EXPECT_EQ(rx.push(parts[0]), std::nullopt);
  EXPECT_EQ(rx.push(parts[1]), shape_message(img));
}

// The host reuses an id for a new image while parts of the old one are
// still waiting: the old parts go, and the new image is reassembled from
// the part that showed the change on.
TEST(CursorShapeParts, ANewImageUnderAWaitingIdReplacesTheStalePartial) {
  Image stale = make_image(11, 16, 16);
  auto stale_parts = split(stale, 600);
  ASSERT_EQ(stale_parts.size(), 2u);
  auto hotspot_moved = [&](int dx, int dy) {
    Image img = stale;
    img.header.hotspot_x = static_cast<uint16_t>(img.header.hotspot_x + dx);
    img.header.hotspot_y = static_cast<uint16_t>(img.header.hotspot_y + dy);
    return img;
  };
  struct Case {
    std::string name;
    Image fresh;
  };
  const std::vector<Case> cases = {
      {"another width", make_image(11, 17, 16)},
      {"another height", make_image(11, 16, 17)},
      {"another hotspot x", hotspot_moved(1, 0)},
      {"another hotspot y", hotspot_moved(0, 1)},
      {"another compressed size", make_image(11, 16, 16, Pixels::Solid, Z_DEFAULT_COMPRESSION)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("sent as one part");
      CursorReceiver rx;
      EXPECT_EQ(rx.push(stale_parts[0]), std::nullopt);
      EXPECT_EQ(rx.push(whole(c.fresh)), shape_message(c.fresh));
      EXPECT_EQ(rx.push(stale_parts[1]), std::nullopt) << "the stale image's rest";
    }
    {
      SCOPED_TRACE("sent in two parts");
      auto fresh_parts = split(c.fresh, (c.fresh.compressed.size() + 1) / 2);
      ASSERT_EQ(fresh_parts.size(), 2u);
      CursorReceiver rx;
      EXPECT_EQ(rx.push(stale_parts[0]), std::nullopt);
      EXPECT_EQ(rx.push(fresh_parts[0]), std::nullopt);
      EXPECT_EQ(rx.push(fresh_parts[1]), shape_message(c.fresh));
    }
  }
}

// ---- What a host can make the receiver hold ----

// The largest compressed size a header may declare.
constexpr uint32_t kLargest = 256 * 256 * 4 + kCompressedSlack;

// A part of `n` bytes under `id` at `offset` of an image claiming the
// largest size.
Bytes claiming(uint32_t id, uint32_t offset, size_t n = 1, uint16_t hotspot_x = 0) {
  const Header h{id, 256, 256, hotspot_x, 0, kLargest};
  return part_payload(h, offset, Bytes(n, 0x5A));
}

// The first `bytes` of the largest image under `id`, in 1,000-byte parts.
void holding(uint32_t id, size_t bytes, std::vector<Bytes>& out) {
  for (uint32_t at = 0; at < bytes; at += 1'000) out.push_back(claiming(id, at, 1'000));
}

std::vector<Bytes> for_ids(uint32_t count, const std::function<void(uint32_t id, std::vector<Bytes>&)>& add) {
  std::vector<Bytes> out;
  for (uint32_t id = 1'000; id < 1'000 + count; ++id) add(id, out);
  return out;
}

struct Flood {
  std::string name;
  std::vector<Bytes> payloads;  // in sending order
  // What the receiver may hold at any time: the bound, or far less.
  size_t holds_at_most;
  uint64_t dropped;
};

TEST(CursorReceiverBounds, AHostileHostCannotMakeTheReceiverHoldMoreThanItsBounds) {
  // 64 images of a few parts of a byte or ten.
  constexpr size_t kLittle = kMaxPartials * 4 * (16 + kPartBookkeeping);
  const std::vector<Flood> floods = {
      {"a byte under each of 8,000 ids, each claiming the largest image",
       for_ids(8'000, [](uint32_t id, auto& out) { out.push_back(claiming(id, 0)); }), kLittle,
       8'000 - kMaxPartials},
      {"the first and the last byte of the largest image under each of 1,000 ids",
       for_ids(1'000,
               [](uint32_t id, auto& out) {
                 out.push_back(claiming(id, 0));
                 out.push_back(claiming(id, kLargest - 1));
               }),
       kLittle, 1'000 - kMaxPartials},
      {"last parts that cannot be placed under 1,000 ids",
       for_ids(1'000, [](uint32_t id, auto& out) { out.push_back(claiming(id, kLargest - 10, 10)); }), 0,
       1'000 - kMaxPartials},
      {"one id whose image changes with every part",
       for_ids(1,
               [](uint32_t id, auto& out) {
                 for (uint16_t hx = 0; hx < 2'000; ++hx) out.push_back(claiming(id, 0, 10, hx));
               }),
       kLittle, 0},
      // About 260 KiB each: sixteen of them fill the bound.
      {"all but the last part of the largest image under 40 ids",
       for_ids(40, [](uint32_t id, auto& out) { holding(id, kLargest - 1'000, out); }), kMaxHeldBytes, 40 - 16},
      // A part of a byte costs far more to keep than its byte: an image sent
      // so is dropped before its bookkeeping passes the bound.
      {"the largest image in parts of one byte",
       for_ids(1, [](uint32_t id, auto& out) {
         for (uint32_t at = 0; at < 100'000; ++at) out.push_back(claiming(id, at));
       }), kMaxHeldBytes, 1},
  };
  for (const auto& flood : floods) {
    SCOPED_TRACE(flood.name);
    CursorReceiver rx;
    size_t most = 0;
    for (const auto& p : flood.payloads) {
      ASSERT_EQ(rx.push(p), std::nullopt);
      most = std::max(most, rx.held_bytes());
    }
    EXPECT_LE(most, flood.holds_at_most);
    EXPECT_GE(rx.dropped(), flood.dropped);

    // A real cursor still comes whole.
    Image img = make_image(7, 64, 64);
    std::optional<CursorMessage> done;
    for (const auto& p : split(img, 1'000)) done = rx.push(p);
    EXPECT_EQ(done, shape_message(img));
    EXPECT_LE(rx.held_bytes(), kMaxHeldBytes);
  }
}

TEST(CursorReceiverBounds, TheImageBegunFirstIsTheFirstToGo) {
  Image img = make_image(7, 16, 16);
  auto parts = split(img, 600);
  ASSERT_EQ(parts.size(), 2u);
  // About 260 KiB held by each of these images.
  auto large = [](uint32_t id, std::vector<Bytes>& out) { holding(id, 250'000, out); };
  struct Case {
    std::string name;
    std::vector<Bytes> before_it;
    std::vector<Bytes> after_its_first_part;
    bool completes;
  };
  const std::vector<Case> cases = {
      {"63 other images begun after it", {},
       for_ids(63, [](uint32_t id, auto& out) { out.push_back(claiming(id, 0)); }), true},
      {"64 other images begun after it", {},
       for_ids(64, [](uint32_t id, auto& out) { out.push_back(claiming(id, 0)); }), false},
      {"10 large images begun after it", {}, for_ids(10, large), true},
      {"16 large images begun after it", {}, for_ids(16, large), false},
      // The images begun earlier go, however recently they grew.
      {"16 images begun before it growing large after it",
       for_ids(16, [](uint32_t id, auto& out) { out.push_back(claiming(id, 0, 1'000)); }), for_ids(16, large),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CursorReceiver rx;
    for (const auto& p : c.before_it) ASSERT_EQ(rx.push(p), std::nullopt);
    ASSERT_EQ(rx.push(parts[0]), std::nullopt);
    for (const auto& p : c.after_its_first_part) ASSERT_EQ(rx.push(p), std::nullopt);
    EXPECT_EQ(rx.push(parts[1]), c.completes ? shape_message(img) : std::nullopt);
  }
}

TEST(CursorReceiverBounds, AnImageHoldsWhatItsPartsBroughtNotWhatItsHeaderDeclares) {
  Image img = make_image(7, 128, 128);  // stored: 64 KiB and a few bytes
  auto parts = split(img, 1'000);
  const size_t size = img.compressed.size();
  CursorReceiver rx;
  EXPECT_EQ(rx.held_bytes(), 0u);
  ASSERT_EQ(rx.push(parts[0]), std::nullopt);
  ASSERT_EQ(rx.push(parts.back()), std::nullopt);
  EXPECT_LE(rx.held_bytes(), 2 * 1'000 + 2 * kPartBookkeeping) << "the declared size was claimed";
  for (size_t i = 1; i + 2 < parts.size(); ++i) ASSERT_EQ(rx.push(parts[i]), std::nullopt);
  EXPECT_GE(rx.held_bytes(), size - 1'000);
  EXPECT_LE(rx.held_bytes(), size + parts.size() * kPartBookkeeping);
  EXPECT_EQ(rx.push(parts[parts.size() - 2]), shape_message(img));
  EXPECT_EQ(rx.held_bytes(), 0u);
  EXPECT_EQ(rx.dropped(), 0u);
}

// Garbage and damaged payloads never crash the receiver, and whatever it
// hands on is well formed.
TEST(CursorReceiverRobustness, SurvivesRandomAndMutatedPayloads) {
  std::mt19937 rng(0x1111);
  std::vector<Image> images = {make_image(1, 8, 8), make_image(2, 3, 5, Pixels::Noise, Z_DEFAULT_COMPRESSION),
                               make_image(3, 16, 4, Pixels::Solid, Z_DEFAULT_COMPRESSION)};
  auto check = [](const std::optional<CursorMessage>& m) {
    if (!m) return;
    if (auto* s = std::get_if<CursorShape>(&m->kind)) {
      ASSERT_GE(s->width, 1);
      ASSERT_LE(s->width, kMaxSide);
      ASSERT_GE(s->height, 1);
      ASSERT_LE(s->height, kMaxSide);
      ASSERT_EQ(s->rgba.size(), size_t(s->width) * s->height * 4);
    }
  };
  for (int round = 0; round < 200; ++round) {
    // A fresh receiver now and then bounds what random headers can hold.
    CursorReceiver rx;
    for (int i = 0; i < 50; ++i) {
      Bytes noise(rng() % 48);
      for (auto& b : noise) b = static_cast<uint8_t>(rng());
      if (noise.size() >= 2 && rng() % 2) {
        noise[0] = kChannel;
        noise[1] = static_cast<uint8_t>(1 + rng() % 2);
      }
      check(rx.push(noise));

      const Image& img = images[rng() % images.size()];
      size_t chunk = 1 + rng() % img.compressed.size();
      auto parts = split(img, chunk);
      Bytes p = parts[rng() % parts.size()];
      switch (rng() % 5) {
        case 0: p[rng() % p.size()] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
        case 1: p.resize(rng() % p.size()); break;
        case 2: p[2 + rng() % 20] = static_cast<uint8_t>(rng()); break;  // a header byte
        case 3: p.push_back(static_cast<uint8_t>(rng())); break;
        default: break;  // an intact part, so images also complete
      }
      check(rx.push(p));
    }
  }
}

}  // namespace
}  // namespace varnel::input::cursor
