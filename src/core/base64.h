// Base64 (RFC 4648) in the two forms the client meets: the standard alphabet
// with "=" padding (public keys, signatures, tokens) and the URL-safe alphabet
// without padding (single sign-on values).
//
// Decoding is strict and canonical: exactly one text decodes to a given byte
// string, so a key's text can serve as an identifier (profiles and known
// hosts are keyed by it). White space, a missing or extra "=", stray
// characters and set bits after the last whole byte are all refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace varnel::core {

// Standard alphabet (A-Z a-z 0-9 + /), padded to a multiple of 4 characters.
std::string base64_encode(ByteView data);
[[nodiscard]] std::optional<Bytes> base64_decode(std::string_view text);

// URL-safe alphabet (A-Z a-z 0-9 - _), no padding.
std::string base64_url_encode(ByteView data);
[[nodiscard]] std::optional<Bytes> base64_url_decode(std::string_view text);

}  // namespace varnel::core
