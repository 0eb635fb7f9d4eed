// A window cursor that writes down what a stream told it, in words and in
// order ("image 16x16", "arrow", "system 1", "shown", "hidden"), where the
// test can read it after the stream took the cursor.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/cursor.h"

namespace varnel::client::stream_test {

struct CursorCalls {
  std::vector<platform::CursorImage> images;
  std::vector<std::string> said;

  // The look last set ("image …", "arrow" or "system …"); empty for none.
  std::string look() const {
    for (auto it = said.rbegin(); it != said.rend(); ++it)
      if (*it != "shown" && *it != "hidden") return *it;
    return {};
  }
  // Whether the cursor shows, as last set (it does until told otherwise).
  bool shown() const {
    for (auto it = said.rbegin(); it != said.rend(); ++it)
      if (*it == "shown" || *it == "hidden") return *it == "shown";
    return true;
  }
  size_t count(const std::string& what) const { return size_t(std::ranges::count(said, what)); }
};

inline std::string said_system(platform::SystemCursor shape) { return fmt::format("system {}", int(shape)); }

class RecordingCursor final : public platform::Cursor {
 public:
  explicit RecordingCursor(std::shared_ptr<CursorCalls> calls) : calls_(std::move(calls)) {}
  core::Status set_image(const platform::CursorImage& image) override {
    calls_->images.push_back(image);
    calls_->said.push_back(fmt::format("image {}x{}", image.width, image.height));
    return {};
  }
  void set_default() override { calls_->said.push_back("arrow"); }
  void set_system(platform::SystemCursor shape) override { calls_->said.push_back(said_system(shape)); }
  void set_visible(bool visible) override { calls_->said.push_back(visible ? "shown" : "hidden"); }

 private:
  std::shared_ptr<CursorCalls> calls_;
};

}  // namespace varnel::client::stream_test
