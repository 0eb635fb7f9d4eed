#include "core/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "core/openssl_error.h"

namespace varnel::core {

// OpenSSL's generator is seeded and reseeded from the operating system's
// source (getrandom on Linux), is safe to call from any thread, and keeps this
// file free of system calls.
Status fill_random(std::span<uint8_t> out) {
  while (!out.empty()) {
    size_t chunk = std::min<size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
      return std::unexpected(openssl_error("source aléatoire du système indisponible"));
    }
    out = out.subspan(chunk);
  }
  return {};
}

Result<Bytes> random_bytes(size_t n) {
  Bytes out(n);
  if (auto st = fill_random(out); !st) return std::unexpected(std::move(st.error()));
  return out;
}

Result<uint64_t> random_u64() {
  auto bytes = random_array<8>();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return load_u64le(bytes->data());
}

}  // namespace varnel::core
