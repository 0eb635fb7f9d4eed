#include "core/inflate.h"

#include <zlib.h>

#include <memory>

namespace varnel::core {

namespace {
struct InflateEnd {
  void operator()(z_stream* s) const {
    inflateEnd(s);
    delete s;
  }
};
}  // namespace

Result<Bytes> inflate_raw(ByteView compressed, size_t expected_size) {
  std::unique_ptr<z_stream, InflateEnd> stream;
  {
    auto* s = new z_stream{};
    if (inflateInit2(s, -MAX_WBITS) != Z_OK) {
      delete s;
      return fail("inflate : initialisation impossible");
    }
    stream.reset(s);
  }
  // One spare byte lets us notice a stream that would produce more than declared.
  Bytes out(expected_size + 1);
  stream->next_in = const_cast<Bytef*>(compressed.data());
  stream->avail_in = static_cast<uInt>(compressed.size());
  stream->next_out = out.data();
  stream->avail_out = static_cast<uInt>(out.size());
  int rc = inflate(stream.get(), Z_FINISH);
  size_t produced = out.size() - stream->avail_out;
  if (rc != Z_STREAM_END) {
    if (produced > expected_size) return fail("inflate : données plus longues que la taille annoncée");
    return fail("inflate : flux DEFLATE invalide ou incomplet");
  }
  if (produced != expected_size) return fail("inflate : {} octets obtenus, {} annoncés", produced, expected_size);
  out.resize(expected_size);
  return out;
}

}  // namespace varnel::core
