// Why the audio path could not start or decode: the Opus codec or the audio
// output, with the library's own text.
#pragma once

#include <fmt/format.h>

#include <string>
#include <utility>

#include "audio/texts.h"

namespace varnel::audio {

struct AudioError {
  enum class Kind { Codec, Output };

  Kind kind;
  std::string text;

  static AudioError codec(std::string text) { return {Kind::Codec, std::move(text)}; }
  static AudioError output(std::string text) { return {Kind::Output, std::move(text)}; }

  // "Opus : {}" or "WASAPI : {}".
  std::string display() const {
    return fmt::format(fmt::runtime(kind == Kind::Codec ? texts::kCodecError : texts::kOutputError), text);
  }

  friend bool operator==(const AudioError&, const AudioError&) = default;
};

}  // namespace varnel::audio

template <>
struct fmt::formatter<varnel::audio::AudioError> : fmt::formatter<std::string> {
  auto format(const varnel::audio::AudioError& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.display(), ctx);
  }
};
