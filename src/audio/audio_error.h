// Why the audio path could not start or decode: the Opus codec or the audio
// output, with the library's own text and, for the output, what plays the
// sound as the platform names it.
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
  std::string output_name;  // for an output error ("SDL (pulseaudio)")

  static AudioError codec(std::string text) { return {Kind::Codec, std::move(text), {}}; }
  static AudioError output(std::string name, std::string text) {
    return {Kind::Output, std::move(text), std::move(name)};
  }

  // "Opus : {}" or "{output} : {}".
  std::string display() const {
    if (kind == Kind::Codec) return fmt::format(fmt::runtime(texts::kCodecError), text);
    return fmt::format(fmt::runtime(texts::kOutputError), output_name, text);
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
