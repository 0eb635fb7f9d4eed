// The video codecs a stream can carry, and the error every decoder call
// reports. The control messages number codecs their own way; this one-byte
// numbering is the decoder's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace varnel::codec {

enum class Codec : uint8_t { H264 = 0, H265 = 1, Av1 = 2 };

// "H264", "H265", "Av1": the form logs show.
std::string_view debug_text(Codec codec);

// A decoder failure. `Unsupported` means the device cannot decode this
// configuration at all; `Backend` is a failure of the platform decoder,
// after which the decoder stays usable for the next unit.
class CodecError {
 public:
  enum class Kind : uint8_t { Unsupported = 0, Backend = 1 };

  static CodecError unsupported(std::string text) { return CodecError(Kind::Unsupported, std::move(text)); }
  static CodecError backend(std::string text) { return CodecError(Kind::Backend, std::move(text)); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  // "configuration non supportée : {}" or "erreur du backend : {}": what the
  // decode thread reports.
  std::string display() const;
  // `Unsupported("...")` / `Backend("...")`.
  std::string debug() const;

  friend bool operator==(const CodecError&, const CodecError&) = default;

 private:
  CodecError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace varnel::codec

template <>
struct fmt::formatter<varnel::codec::Codec> : fmt::formatter<std::string_view> {
  auto format(varnel::codec::Codec c, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(varnel::codec::debug_text(c), ctx);
  }
};

template <>
struct fmt::formatter<varnel::codec::CodecError> : fmt::formatter<std::string> {
  auto format(const varnel::codec::CodecError& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.display(), ctx);
  }
};
