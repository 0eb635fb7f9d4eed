/*
 * Builds packed RGB frames from raw buffers and derives smaller frames, averages, bounding boxes,
 * colour regions and template matches from them. Pixels lie row after row, three bytes each and no
 * padding, so the pixel at (x, y) starts at (y × width + x) × 3, and the loops here rely on that.
 * The factories check the buffer size before a frame exists, and later code indexes without
 * checking again. Long work polls the stop between rows or batches of cells and then returns early
 * with a partial or empty result. Template search runs on the difference sum, first coarsely, then
 * exactly around the best place.
 */
#include "bot/frame.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace varnel::bot::frame {

// Widened to size_t before multiplying, so the product is not cut to 32 bits. A 2 × 2 picture
// needs exactly 12 bytes; a zero side with no data is accepted and gives an empty frame.
std::optional<Frame> Frame::from_rgb(std::vector<uint8_t> data, uint32_t width, uint32_t height, uint64_t number) {
  if (data.size() != size_t(width) * height * 3) return std::nullopt;
  return Frame(std::move(data), width, height, number);
}

std::optional<Frame> Frame::from_bgra(std::span<const uint8_t> bgra, uint64_t bytes_per_row, uint32_t width,
                                      uint32_t height, uint64_t number) {
  if (bytes_per_row < uint64_t(width) * 4) return std::nullopt;
  // The last row needs only its pixels, not its padding.
  if (height > 0 && width > 0) {
    // With width 2, height 3 and rows 16 bytes apart this is 16 × 2 + 8 = 40 bytes, not 48.
    const uint64_t needed = bytes_per_row * (height - 1) + uint64_t(width) * 4;
    if (bgra.size() < needed) return std::nullopt;
  }
  // Division rounded up: a width of 1920 gives 2879 / 960 = 2 and an output 960 wide, while 1921
  // gives 3 and an output 640 wide. The floor of 1 covers a width of zero.
  const uint32_t f = std::max<uint32_t>(1, (width + kMaxWidth - 1) / kMaxWidth);
  const uint32_t out_w = width / f;
  const uint32_t out_h = height / f;
  // A picture with fewer rows than the factor ends here: 1920 × 1 gives a height of 0 and a frame
  // without pixels.
  if (out_w == 0 || out_h == 0) return Frame({}, out_w, out_h, number);
  std::vector<uint8_t> out(size_t(out_w) * out_h * 3);
  uint8_t* dst = out.data();
  for (uint32_t j = 0; j < out_h; ++j) {
    // Takes the top left pixel of each f × f block; columns and rows left over by the division are
    // not read.
    const uint8_t* row = bgra.data() + size_t(bytes_per_row) * (size_t(f) * j);
    for (uint32_t i = 0; i < out_w; ++i) {
      const uint8_t* src = row + size_t(4) * f * i;
      // Blue and red change places, and the alpha byte is dropped.
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
      dst += 3;
    }
  }
  return Frame(std::move(out), out_w, out_h, number);
}

// Needs a frame that is not empty: with a side of zero, the subtraction would wrap and the clamp
// would let the coordinate through. Callers check this first or have no rows to loop over.
const uint8_t* Frame::pixel(uint32_t x, uint32_t y) const {
  const size_t cx = std::min(x, width_ - 1);
  const size_t cy = std::min(y, height_ - 1);
  return data_.data() + (cy * width_ + cx) * 3;
}

Rgb Frame::at(uint32_t x, uint32_t y) const {
  if (empty()) return {};
  const uint8_t* p = pixel(x, y);
  return {p[0], p[1], p[2]};
}

// The origin is clamped before the size, so the subtractions cannot wrap. On a frame 100 wide, x =
// 90 and w = 50 give 10 columns, and x = 120 gives none. A stop gives a default frame, without
// size or number.
Frame Frame::crop(uint32_t x, uint32_t y, uint32_t w, uint32_t h, Stop stop) const {
  const uint32_t x0 = std::min(x, width_);
  const uint32_t y0 = std::min(y, height_);
  const uint32_t cw = std::min(w, width_ - x0);
  const uint32_t ch = std::min(h, height_ - y0);
  // Filled a row at a time, so that the pages of a large crop are also
  // taken a row at a time, between looks at the stop.
  std::vector<uint8_t> out;
  if (cw > 0 && ch > 0) {
    out.reserve(size_t(cw) * ch * 3);
    for (uint32_t row = 0; row < ch; ++row) {
      if (stopped(stop)) return {};
      const uint8_t* src = data_.data() + ((size_t(y0) + row) * width_ + x0) * 3;
      out.insert(out.end(), src, src + size_t(cw) * 3);
    }
  }
  return Frame(std::move(out), cw, ch, number_);
}

// Only shrinks, by nearest pixel without blending; zero or a width not below the current one
// returns a copy. The height follows the ratio, rounded down but at least 1: 960 × 540 at width
// 320 becomes 320 × 180, and output row 1 reads source row 3.
Frame Frame::scaled(uint32_t new_width, Stop stop) const {
  if (new_width == 0 || new_width >= width_) return *this;
  // A frame without rows stays without rows: there is nothing to sample.
  uint32_t new_height = 0;
  if (height_ > 0) new_height = uint32_t(std::max<uint64_t>(1, uint64_t(height_) * new_width / width_));
  // Made a row at a time, as a crop is.
  std::vector<uint8_t> out;
  out.reserve(size_t(new_width) * new_height * 3);
  for (uint32_t j = 0; j < new_height; ++j) {
    if (stopped(stop)) return {};
    out.resize(out.size() + size_t(new_width) * 3);
    uint8_t* dst = out.data() + out.size() - size_t(new_width) * 3;
    const uint32_t sy = uint32_t(std::min<uint64_t>(uint64_t(j) * height_ / new_height, height_ - 1));
    for (uint32_t i = 0; i < new_width; ++i) {
      const uint32_t sx = uint32_t(std::min<uint64_t>(uint64_t(i) * width_ / new_width, width_ - 1));
      const uint8_t* p = pixel(sx, sy);
      dst[0] = p[0];
      dst[1] = p[1];
      dst[2] = p[2];
      dst += 3;
    }
  }
  return Frame(std::move(out), new_width, new_height, number_);
}

// The edges are summed in 64 bits so that x + w cannot wrap, then cut to the frame. A region with
// nothing inside gives black, which also keeps the division below from dividing by zero. Averages
// round down: 10 and 11 give 10.
Rgb Frame::mean(uint32_t x, uint32_t y, uint32_t w, uint32_t h, Stop stop) const {
  const uint64_t x1 = std::min<uint64_t>(width_, uint64_t(x) + w);
  const uint64_t y1 = std::min<uint64_t>(height_, uint64_t(y) + h);
  if (w == 0 || h == 0 || x >= x1 || y >= y1) return {};
  uint64_t sum[3] = {0, 0, 0};
  for (uint64_t row = y; row < y1 && !stopped(stop); ++row) {
    for (uint64_t col = x; col < x1; ++col) {
      const uint8_t* p = data_.data() + (size_t(row) * width_ + size_t(col)) * 3;
      sum[0] += p[0];
      sum[1] += p[1];
      sum[2] += p[2];
    }
  }
  const uint64_t n = (x1 - x) * (y1 - y);
  return {uint8_t(sum[0] / n), uint8_t(sum[1] / n), uint8_t(sum[2] / n)};
}

// Scans rows, then columns, for the first and last one with a channel strictly above the
// threshold. Each scan looks at every second pixel along its line, so a lone bright pixel may be
// missed; if either scan finds nothing, the whole frame is returned.
Box Frame::content_box(uint8_t threshold, Stop stop) const {
  const Box whole{0, 0, width_, height_};
  if (empty()) return whole;
  auto bright = [&](uint32_t x, uint32_t y) {
    const uint8_t* p = pixel(x, y);
    return p[0] > threshold || p[1] > threshold || p[2] > threshold;
  };
  std::optional<uint32_t> top, bottom, left, right;
  for (uint32_t y = 0; y < height_ && !stopped(stop); ++y) {
    for (uint32_t x = 0; x < width_; x += 2) {
      if (bright(x, y)) {
        if (!top) top = y;
        bottom = y;
        break;
      }
    }
  }
  for (uint32_t x = 0; x < width_ && !stopped(stop); ++x) {
    for (uint32_t y = 0; y < height_; y += 2) {
      if (bright(x, y)) {
        if (!left) left = x;
        right = x;
        break;
      }
    }
  }
  if (!top || !left) return whole;
  // Both ends are inclusive, hence the 1: columns 10 to 19 make a width of 10.
  return {*left, *top, *right - *left + 1, *bottom - *top + 1};
}

// Marks the grid cells that hold enough of the colour, then joins marked cells that share a side
// with a flood fill. Boxes are in pixels, but the size used for sorting is a count of cells.
std::vector<Blob> Frame::blobs(Rgb colour, uint8_t tolerance, uint32_t cell, Stop stop) const {
  cell = std::max<uint32_t>(cell, 2);
  std::vector<Blob> found;
  if (empty()) return found;
  const size_t gw = (size_t(width_) + cell - 1) / cell;
  const size_t gh = (size_t(height_) + cell - 1) / cell;
  auto near = [&](uint8_t a, uint8_t b) { return std::abs(int(a) - int(b)) <= tolerance; };
  std::vector<uint8_t> on(gw * gh, 0);
  for (size_t gy = 0; gy < gh; ++gy) {
    if (stopped(stop)) return found;
    for (size_t gx = 0; gx < gw; ++gx) {
      const size_t x0 = gx * cell, x1 = std::min<size_t>(width_, (gx + 1) * cell);
      const size_t y0 = gy * cell, y1 = std::min<size_t>(height_, (gy + 1) * cell);
      size_t matching = 0;
      for (size_t y = y0; y < y1; ++y) {
        for (size_t x = x0; x < x1; ++x) {
          const uint8_t* p = data_.data() + (y * width_ + x) * 3;
          if (near(p[0], colour.r) && near(p[1], colour.g) && near(p[2], colour.b)) ++matching;
        }
      }
      // A quarter of the cell must match, measured on its real area: 4 of 16 pixels in a full 4 ×
      // 4 cell, 2 of 8 in one cut to 2 × 4 by the frame's edge.
      on[gy * gw + gx] = 4 * matching >= (x1 - x0) * (y1 - y0);
    }
  }
  std::vector<uint8_t> seen(gw * gh, 0);
  std::vector<size_t> stack;
  for (size_t start = 0; start < gw * gh; ++start) {
    if (start % gw == 0 && stopped(stop)) return found;
    if (!on[start] || seen[start]) continue;
    size_t min_x = gw, max_x = 0, min_y = gh, max_y = 0, cells = 0;
    // Marked when pushed, not when popped, so a cell reached from several neighbours enters the
    // stack once and is counted once.
    seen[start] = 1;
    stack.push_back(start);
    while (!stack.empty()) {
      const size_t at = stack.back();
      stack.pop_back();
      const size_t gx = at % gw, gy = at / gw;
      if (++cells % 4096 == 0 && stopped(stop)) return found;
      min_x = std::min(min_x, gx);
      max_x = std::max(max_x, gx);
      min_y = std::min(min_y, gy);
      max_y = std::max(max_y, gy);
      auto visit = [&](size_t next) {
        if (on[next] && !seen[next]) {
          seen[next] = 1;
          stack.push_back(next);
        }
      };
      // The column tests keep the fill from running off one row's end into the next, since the
      // grid is one flat array.
      if (gx > 0) visit(at - 1);
      if (gx + 1 < gw) visit(at + 1);
      if (gy > 0) visit(at - gw);
      if (gy + 1 < gh) visit(at + gw);
    }
    const size_t x = min_x * cell, y = min_y * cell;
    found.push_back(Blob{uint32_t(x), uint32_t(y), uint32_t(std::min<size_t>(width_, (max_x + 1) * cell) - x),
                         uint32_t(std::min<size_t>(height_, (max_y + 1) * cell) - y), uint32_t(cells)});
  }
  // Largest first; equal counts keep the scan order, so the result is repeatable.
  std::ranges::stable_sort(found, std::greater<>{}, &Blob::cells);
  return found;
}

// Sums the absolute channel differences with the template's corner at (ox, oy), reading every
// step-th row and column. Each sample is weighted by step², so step 2 counts it four times to
// stand for its block. Places past the frame's edge read the nearest edge pixel.
uint64_t Frame::diff(const Frame& tpl, uint32_t ox, uint32_t oy, uint32_t step, uint64_t limit, Stop stop) const {
  step = std::max<uint32_t>(step, 1);
  const uint64_t weight = uint64_t(step) * step;
  uint64_t sum = 0;
  if (empty()) return sum;
  for (uint32_t ty = 0; ty < tpl.height_; ty += step) {
    for (uint32_t tx = 0; tx < tpl.width_; tx += step) {
      const uint8_t* a = pixel(uint32_t(std::min<uint64_t>(uint64_t(ox) + tx, UINT32_MAX)),
                               uint32_t(std::min<uint64_t>(uint64_t(oy) + ty, UINT32_MAX)));
      const uint8_t* b = tpl.data_.data() + (size_t(ty) * tpl.width_ + tx) * 3;
      sum += weight * uint64_t(std::abs(int(a[0]) - int(b[0])) + std::abs(int(a[1]) - int(b[1])) +
                               std::abs(int(a[2]) - int(b[2])));
    }
    // Past the limit the sum is only a lower bound, enough for the caller to reject this place.
    if (sum > limit || stopped(stop)) return sum;
  }
  return sum;
}

std::optional<Match> Frame::find(const Frame& tpl, Stop stop) const {
  const uint32_t tw = tpl.width_, th = tpl.height_;
  if (tw == 0 || th == 0 || tw > width_ || th > height_) return std::nullopt;
  // A quarter of the template's shorter side, held to 1 to 4: a side of 12 gives a stride of 3,
  // and 16 or more gives 4.
  const uint32_t s = std::clamp<uint32_t>(std::min(tw, th) / 4, 1, 4);
  const uint32_t c = std::max<uint32_t>(s, 2);
  const uint32_t maxx = width_ - tw, maxy = height_ - th;
  uint64_t best = std::numeric_limits<uint64_t>::max();
  uint32_t bx = 0, by = 0;
  for (uint32_t y = 0; y <= maxy; y += s) {
    if (stopped(stop)) return std::nullopt;
    for (uint32_t x = 0; x <= maxx; x += s) {
      // The best sum so far is the limit, so poor places end early. The strict comparison keeps
      // the first of equal places.
      const uint64_t d = diff(tpl, x, y, c, best, stop);
      if (d < best) {
        best = d;
        bx = x;
        by = y;
      }
    }
  }
  // Coarse sums are weighted samples and cannot be compared with the exact sums that follow, so
  // the best starts afresh.
  best = std::numeric_limits<uint64_t>::max();
  // One stride each way covers the places the coarse pass skipped, cut so that the template still
  // fits. With maxy 10 and stride 4, a coarse best of 8 is refined over rows 4 to 10.
  const uint32_t y_from = by >= s ? by - s : 0, y_to = std::min(by + s, maxy);
  const uint32_t x_from = bx >= s ? bx - s : 0, x_to = std::min(bx + s, maxx);
  for (uint32_t y = y_from; y <= y_to; ++y) {
    if (stopped(stop)) return std::nullopt;
    for (uint32_t x = x_from; x <= x_to; ++x) {
      const uint64_t d = diff(tpl, x, y, 1, best, stop);
      if (d < best) {
        best = d;
        bx = x;
        by = y;
      }
    }
  }
  // A stop during the last comparison may have left a partial sum that looks like a good match, so
  // the result is dropped.
  if (stopped(stop)) return std::nullopt;
  // 1 means identical pixels, 0 a difference of 255 in every channel.
  const double score = 1.0 - double(best) / (255.0 * 3.0 * double(tw) * double(th));
  return Match{bx, by, score};
}

}  // namespace varnel::bot::frame
