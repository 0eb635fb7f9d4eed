// The bot's picture: an RGB image with 8-bit channels, reduced from the
// stream's decoded pictures or read from a PNG file, never changed once
// built, so any thread may read it. Every operation returns a new value.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"

namespace varnel::bot::frame {

// A region of one colour found on the cell grid.
struct Blob {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t w = 0;
  uint32_t h = 0;
  uint32_t cells = 0;
  friend bool operator==(const Blob&, const Blob&) = default;
};

struct Rgb {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct Box {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t w = 0;
  uint32_t h = 0;
  friend bool operator==(const Box&, const Box&) = default;
};

struct Match {
  uint32_t x = 0;
  uint32_t y = 0;
  double score = 0;
};

// A flag that asks the work on a picture to give up, looked at between rows:
// a recipe's pictures may be large, and its stop must not wait for them.
// What a call returns once the flag is set is unfinished, for the caller to
// drop. None: the work runs to its end.
using Stop = const std::atomic<bool>*;
[[nodiscard]] inline bool stopped(Stop stop) { return stop && stop->load(std::memory_order_relaxed); }

// Pictures wider than this are reduced by a whole factor on intake.
inline constexpr uint32_t kMaxWidth = 960;
// A PNG whose pixels would take more than this is refused before decoding.
inline constexpr uint64_t kMaxPngBytes = 64ull << 20;

class Frame {
 public:
  Frame() = default;
  // `data` holds width × height × 3 bytes; anything else gives no frame.
  [[nodiscard]] static std::optional<Frame> from_rgb(std::vector<uint8_t> data, uint32_t width, uint32_t height,
                                                     uint64_t number = 0);
  // A BGRA picture of `height` rows `bytes_per_row` apart, reduced by the
  // whole factor that brings it to kMaxWidth or less (one source pixel per
  // output pixel). A buffer shorter than its rows, or rows shorter than
  // 4 × width, give no frame.
  [[nodiscard]] static std::optional<Frame> from_bgra(std::span<const uint8_t> bgra, uint64_t bytes_per_row,
                                                      uint32_t width, uint32_t height, uint64_t number);

  [[nodiscard]] Frame crop(uint32_t x, uint32_t y, uint32_t w, uint32_t h, Stop stop = nullptr) const;
  [[nodiscard]] Frame scaled(uint32_t new_width, Stop stop = nullptr) const;
  [[nodiscard]] Rgb mean(uint32_t x, uint32_t y, uint32_t w, uint32_t h, Stop stop = nullptr) const;
  [[nodiscard]] Box content_box(uint8_t threshold, Stop stop = nullptr) const;
  [[nodiscard]] std::vector<Blob> blobs(Rgb colour, uint8_t tolerance, uint32_t cell, Stop stop = nullptr) const;
  [[nodiscard]] uint64_t diff(const Frame& tpl, uint32_t ox, uint32_t oy, uint32_t step, uint64_t limit,
                              Stop stop = nullptr) const;
  [[nodiscard]] std::optional<Match> find(const Frame& tpl, Stop stop = nullptr) const;
  // The pixel at (x, y), clamped to the last column and row; black for an
  // empty frame.
  [[nodiscard]] Rgb at(uint32_t x, uint32_t y) const;

  // Image files.
  // Once `stop` is set, these fail with "bot arrêté".
  [[nodiscard]] static core::Result<Frame> load_png(const std::filesystem::path& path, Stop stop = nullptr);
  // Written to a temporary file beside `path` and renamed over it, so a
  // failed write leaves the previous picture whole.
  [[nodiscard]] core::Status save_png(const std::filesystem::path& path, Stop stop = nullptr) const;
  [[nodiscard]] core::Result<core::Bytes> png_bytes(Stop stop = nullptr) const;
  [[nodiscard]] core::Result<core::Bytes> jpeg_bytes() const;

  const std::vector<uint8_t>& data() const { return data_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  uint64_t number() const { return number_; }
  bool empty() const { return width_ == 0 || height_ == 0; }

 private:
  Frame(std::vector<uint8_t> data, uint32_t width, uint32_t height, uint64_t number)
      : data_(std::move(data)), width_(width), height_(height), number_(number) {}
  const uint8_t* pixel(uint32_t x, uint32_t y) const;

  std::vector<uint8_t> data_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint64_t number_ = 0;
};

using FrameRef = std::shared_ptr<const Frame>;

}  // namespace varnel::bot::frame
