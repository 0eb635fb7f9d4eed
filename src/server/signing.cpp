#include "server/signing.h"

#include <cerrno>
#include <mutex>

#include <nlohmann/json.hpp>

#include "store/identity.h"
#include "store/identity_texts.h"
#include "server/requests.h"
#include "server/texts.h"
#include "core/atomic_file.h"
#include "core/base64.h"
#include "core/random.h"

namespace varnel::server {

namespace {

core::Result<core::Ed25519Keypair> pair_from(core::Bytes& seed) {
  if (seed.size() != 32) {
    core::cleanse(seed);
    return core::fail(texts::kCorrupt, kSignKeyFile);
  }
  auto pair = core::ed25519_from_seed(std::span<const uint8_t, 32>(seed.data(), 32));
  core::cleanse(seed);
  return pair;
}

// The shell's session and the macro synchronisation's may open at the same
// moment while the key is missing: each would draw a seed and both would
// write through the same temporary file, leaving a file that may never
// open again. Threads of this process take turns here and look again under
// the lock; the file is published with link(), which never replaces, so a
// race with another process also ends with one key that both use.
std::mutex g_first_creation;

}  // namespace

core::Result<core::Ed25519Keypair> sign_key() {
  std::lock_guard lock(g_first_creation);
  auto stored = identity::read_secret(kSignKeyFile);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored) return pair_from(**stored);

  auto drawn = core::random_bytes(32);
  if (!drawn) return core::fail(texts::kRandom, drawn.error().one_line());
  core::Bytes seed = std::move(*drawn);
  auto blob = identity::seal(seed);
  if (!blob) {
    core::cleanse(seed);
    return std::unexpected(std::move(blob.error()));
  }
  auto dir = identity::data_dir();
  if (!dir) {
    core::cleanse(seed);
    return std::unexpected(std::move(dir.error()));
  }
  auto published = core::write_exclusive(*dir / kSignKeyFile, *blob, 0600);
  if (!published) {
    core::cleanse(seed);
    return std::unexpected(std::move(published.error()));
  }
  if (*published == core::Publish::kCreated) return pair_from(seed);

  core::cleanse(seed);
  auto theirs = identity::read_secret(kSignKeyFile);
  if (!theirs) return std::unexpected(std::move(theirs.error()));
  if (!*theirs) {
    return std::unexpected(
        core::os_error(ENOENT).context(fmt::format(identity::texts::kReading, (*dir / kSignKeyFile).string())));
  }
  return pair_from(**theirs);
}

core::Bytes refresh_proof(std::string_view refresh_token, uint64_t ts_ms) {
  core::Bytes proof;
  proof.reserve(kRefreshLabel.size() + refresh_token.size() + 8);
  core::ByteWriter(proof)
      .bytes(core::as_bytes(kRefreshLabel))
      .bytes(core::as_bytes(refresh_token))
      .u64le(ts_ms);
  return proof;
}

std::string refresh_body(const core::Uuid& device_id, std::string_view refresh_token,
                         const core::Ed25519Signature& signature, uint64_t ts_ms) {
  nlohmann::json body = nlohmann::json::object();
  body["device_id"] = device_id.to_string();
  body["refresh_token"] = std::string(refresh_token);
  body["sig"] = core::base64_encode(signature);
  body["ts"] = ts_ms;
  return json_body(body);
}

}  // namespace varnel::server
