// The presenter's failure: the GPU layer (or the window layer) refused
// something, with its own text.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace varnel::render::gpu {

class RenderError {
 public:
  enum class Kind : uint8_t { Gpu };

  static RenderError gpu(std::string text) { return RenderError(Kind::Gpu, std::move(text)); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "rendu GPU : {}" with the text.
  std::string message() const;
  core::Error to_error() const { return core::Error(message()); }

  friend bool operator==(const RenderError&, const RenderError&) = default;

 private:
  RenderError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

}  // namespace varnel::render::gpu
