#include "codec/codec.h"

#include "codec/texts.h"

namespace varnel::codec {

std::string_view debug_text(Codec codec) {
  switch (codec) {
    case Codec::H264: return "H264";
    case Codec::H265: return "H265";
    case Codec::Av1: return "Av1";
  }
  return "?";
}

std::string CodecError::display() const {
  return fmt::format(fmt::runtime(kind_ == Kind::Unsupported ? texts::kUnsupported : texts::kBackend), text_);
}

std::string CodecError::debug() const {
  return fmt::format("{}({:?})", kind_ == Kind::Unsupported ? "Unsupported" : "Backend", text_);
}

}  // namespace varnel::codec
