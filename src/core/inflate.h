// Raw DEFLATE (RFC 1951, no zlib or gzip wrapper) into a buffer whose size the
// sender declared, so a hostile stream cannot make us allocate more.
#pragma once

#include "core/bytes.h"
#include "core/error.h"

namespace varnel::core {

// Inflates `compressed` and succeeds only if the stream ends exactly at
// `expected_size` bytes of output: more output, less output or a broken
// stream are errors.
[[nodiscard]] Result<Bytes> inflate_raw(ByteView compressed, size_t expected_size);

}  // namespace varnel::core
