// The device's Ed25519 signing key and the signed refresh proof.
//
// The key proves each token refresh: the device signs
//   label (17 ASCII bytes) || refresh token (its UTF-8 bytes) || ts
// where ts is the wall-clock time in milliseconds since the Unix epoch as a
// u64 little-endian, and the server, which received the public key at
// enrolment, checks the signature, the label and the time window. The label
// is shared with the server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/crypto.h"
#include "core/error.h"
#include "core/uuid.h"

namespace varnel::server {

inline constexpr std::string_view kRefreshLabel = "varnel-refresh-v1";
static_assert(kRefreshLabel.size() == 17);

// The file of the sealed 32-byte seed in the data directory.
inline constexpr std::string_view kSignKeyFile = "device_sign.key";

// Loads the seed from "device_sign.key", creating and storing a random one
// when the file is absent, and derives the pair (RFC 8032). A file of
// another length is an error and is left alone.
[[nodiscard]] core::Result<core::Ed25519Keypair> sign_key();

// The bytes signed for one refresh: 25 + token length bytes.
[[nodiscard]] core::Bytes refresh_proof(std::string_view refresh_token, uint64_t ts_ms);

// The refresh request's body: "device_id", "refresh_token", "sig" (the
// signature in standard Base64) and "ts", pretty-printed.
[[nodiscard]] std::string refresh_body(const core::Uuid& device_id, std::string_view refresh_token,
                                       const core::Ed25519Signature& signature, uint64_t ts_ms);

}  // namespace varnel::server
