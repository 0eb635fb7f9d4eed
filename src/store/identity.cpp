#include "store/identity.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "store/identity_texts.h"
#include "core/atomic_file.h"
#include "core/random.h"
#include "core/text.h"
#include "platform/device.h"

namespace varnel::identity {

namespace {

namespace fs = std::filesystem;
using core::AesGcm;
using core::Bytes;
using core::ByteView;
using core::Error;
using platform::ItemStatus;

constexpr std::string_view kKeyService = "Varnel";
constexpr std::string_view kKeyAccount = "secrets";
constexpr size_t kSealOverhead = AesGcm::kNonceSize + AesGcm::kTagSize;
// The most GCM can encrypt under one nonce: 2^32 - 2 blocks of 16 bytes.
constexpr uint64_t kGcmMaxPlaintext = (uint64_t{1} << 36) - 32;
constexpr size_t kDeviceNameMax = 64;

std::atomic<platform::KeyStore*> g_store_override{nullptr};

platform::KeyStore& key_store() {
  platform::KeyStore* store = g_store_override.load();
  return store ? *store : platform::system_key_store();
}

std::unexpected<Error> platform_failure(const platform::ItemResult& result, const char* context) {
  return std::unexpected(Error(result.detail.empty() ? "échec" : result.detail).context(context));
}

// The key's bytes are wiped as soon as the cipher holds its own copy.
core::Result<AesGcm> cipher_from(Bytes& key) {
  if (key.size() != AesGcm::kKeySize) {
    core::cleanse(key);
    return core::fail(texts::kKeyCorrupt);
  }
  auto cipher = AesGcm::create(std::span<const uint8_t, AesGcm::kKeySize>(key.data(), AesGcm::kKeySize));
  core::cleanse(key);
  return cipher;
}

// Two threads that both find no key at the same moment would each store a
// key of their own, the second replacing the first, and whatever the first
// had already sealed could never be opened again. So the first creation is
// serialised in this process, the store is asked again under the lock, and
// an item that another process added in between is used as it is, never
// replaced.
std::mutex g_key_creation;

core::Result<AesGcm> create_key(platform::KeyStore& store) {
  std::lock_guard lock(g_key_creation);
  auto again = store.find(kKeyService, kKeyAccount);
  if (again.status == ItemStatus::kOk) return cipher_from(again.data);
  if (again.status != ItemStatus::kNotFound) return platform_failure(again, texts::kKeyRead);

  auto drawn = core::random_bytes(AesGcm::kKeySize);
  if (!drawn) return core::fail(texts::kRandom, drawn.error().one_line());
  Bytes key = std::move(*drawn);
  auto added = store.add(kKeyService, kKeyAccount, key);
  switch (added.status) {
    case ItemStatus::kOk:
      return cipher_from(key);
    case ItemStatus::kDuplicate: {
      core::cleanse(key);
      auto existing = store.find(kKeyService, kKeyAccount);
      if (existing.status == ItemStatus::kOk) return cipher_from(existing.data);
      if (existing.status == ItemStatus::kNotFound) {
        return std::unexpected(Error("élément en double puis introuvable").context(texts::kKeyStore));
      }
      return platform_failure(existing, texts::kKeyRead);
    }
    default:
      core::cleanse(key);
      return platform_failure(added, texts::kKeyStore);
  }
}

// Threads of this process take their turn here; link() in write_exclusive
// settles a race with another process.
std::mutex g_device_key;

core::Result<transport::handshake::StaticKeypair> pair_from(ByteView sealed) {
  auto plain = unseal(sealed);
  if (!plain) return std::unexpected(std::move(plain.error()).context(texts::kDeviceKeyDecrypt));
  if (plain->size() != 64) {
    core::cleanse(*plain);
    return core::fail(texts::kDeviceKeyCorrupt);
  }
  transport::handshake::StaticKeypair pair;
  std::copy(plain->begin(), plain->begin() + 32, pair.private_key.begin());
  std::copy(plain->begin() + 32, plain->end(), pair.public_key.begin());
  core::cleanse(*plain);
  return pair;
}

// Where the next UTF-8 scalar value after the one starting at `i` begins.
size_t next_scalar(std::string_view text, size_t i) {
  ++i;
  while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  return i;
}

}  // namespace

core::Result<fs::path> data_dir_path() {
  const char* home = std::getenv("HOME");
  // An empty or relative HOME would put the keys in whatever folder the
  // program was started from.
  if (!home || !*home) return core::fail(texts::kHomeMissing);
  if (*home != '/') return core::fail(texts::kHomeRelative, std::string(home));
  return fs::path(home) / "Library" / "Application Support" / "Varnel";
}

namespace {

core::Status make_data_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(core::os_error(ec).context(fmt::format(texts::kCreating, dir.string())));
  if (::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(core::os_error(errno).context(fmt::format(texts::kProtecting, dir.string())));
  }
  return {};
}

}  // namespace

core::Result<fs::path> data_dir() {
  auto dir = data_dir_path();
  if (!dir) return dir;
  if (auto made = make_data_dir(*dir); !made) return std::unexpected(std::move(made.error()));
  return dir;
}

std::string device_name() { return device_name_for(platform::device_model()); }

std::string device_name_for(std::string_view model) {
  std::string valid = core::is_valid_utf8(model) ? std::string(model) : core::utf8_lossy(model);
  std::string_view text = valid;
  size_t end = 0;
  for (size_t count = 0; end < text.size() && count < kDeviceNameMax; ++count) end = next_scalar(text, end);
  std::string_view kept = text.substr(0, end);
  if (core::trim_unicode(kept).empty()) return texts::kDefaultDeviceName;
  return std::string(kept);
}

std::string fingerprint(std::span<const uint8_t, 32> public_key) {
  return transport::handshake::encode_key(public_key).substr(0, 8);
}

const std::optional<std::string>& machine_id() {
  static const std::optional<std::string> cell;
  return cell;
}

core::Result<Bytes> seal(ByteView plaintext) {
  auto nonce = core::random_array<AesGcm::kNonceSize>();
  if (!nonce) return core::fail(texts::kRandom, nonce.error().one_line());
  auto cipher = mac::key();
  if (!cipher) return std::unexpected(std::move(cipher.error()));
  if (plaintext.size() > kGcmMaxPlaintext) return core::fail(texts::kEncrypt);

  Bytes blob;
  blob.reserve(plaintext.size() + kSealOverhead);
  blob.insert(blob.end(), nonce->begin(), nonce->end());
  blob.insert(blob.end(), plaintext.begin(), plaintext.end());
  blob.resize(blob.size() + AesGcm::kTagSize);
  std::span<uint8_t> body(blob.data() + AesGcm::kNonceSize, plaintext.size());
  std::span<uint8_t, AesGcm::kTagSize> tag(blob.data() + AesGcm::kNonceSize + plaintext.size(), AesGcm::kTagSize);
  if (!cipher->seal_detached(*nonce, {}, body, tag)) {
    core::cleanse(blob);
    return core::fail(texts::kEncrypt);
  }
  return blob;
}

core::Result<Bytes> unseal(ByteView blob) {
  // Checked before the key store is asked: garbage never reaches it.
  if (blob.size() <= AesGcm::kNonceSize) return core::fail(texts::kTruncated);
  auto cipher = mac::key();
  if (!cipher) return std::unexpected(std::move(cipher.error()));
  if (blob.size() < kSealOverhead) return core::fail(texts::kDecrypt);

  std::span<const uint8_t, AesGcm::kNonceSize> nonce(blob.data(), AesGcm::kNonceSize);
  Bytes plain(blob.begin() + AesGcm::kNonceSize, blob.end() - AesGcm::kTagSize);
  std::span<const uint8_t, AesGcm::kTagSize> tag(blob.data() + blob.size() - AesGcm::kTagSize, AesGcm::kTagSize);
  if (!cipher->open_detached(nonce, {}, plain, tag)) return core::fail(texts::kDecrypt);
  return plain;
}

namespace mac {

core::Result<AesGcm> key() {
  platform::KeyStore& store = key_store();
  auto found = store.find(kKeyService, kKeyAccount);
  switch (found.status) {
    case ItemStatus::kOk:
      return cipher_from(found.data);
    case ItemStatus::kNotFound:
      return create_key(store);
    default:
      return platform_failure(found, texts::kKeyRead);
  }
}

}  // namespace mac

core::Result<std::optional<Bytes>> read_secret(std::string_view name) {
  auto dir = data_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto content = core::read_file(*dir / name);
  if (!content) return std::unexpected(std::move(content.error()));
  if (!*content) return std::optional<Bytes>();
  auto plain = unseal(**content);
  if (!plain) return std::unexpected(std::move(plain.error()).context(fmt::format(texts::kDecryptFile, name)));
  return std::optional<Bytes>(std::move(*plain));
}

core::Status write_secret(std::string_view name, ByteView bytes) {
  auto dir = data_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  const fs::path path = *dir / name;
  auto blob = seal(bytes);
  if (!blob) return std::unexpected(std::move(blob.error()));
  return core::write_atomic(path, *blob, 0600);
}

core::Status write_private(const fs::path& path, ByteView bytes) { return core::write_file(path, bytes, 0600); }

// The pair is published with link(), never written in place: a crash while
// writing used to leave a truncated "device.key" that could never be
// unsealed, and since an unreadable key file is never replaced, the device
// could not connect again. Now the file is complete or absent, and when two
// callers race, the one that loses throws its pair away and takes the
// published one, so the device never holds two identities.
core::Result<transport::handshake::StaticKeypair> device_keypair() {
  auto dir = data_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  const fs::path path = *dir / "device.key";

  std::lock_guard lock(g_device_key);
  auto content = core::read_file(path);
  if (!content) return std::unexpected(std::move(content.error()));
  if (*content) return pair_from(**content);

  auto pair = transport::handshake::StaticKeypair::generate();
  if (!pair) return std::unexpected(std::move(pair.error()));
  Bytes plain;
  plain.reserve(64);
  plain.insert(plain.end(), pair->private_key.begin(), pair->private_key.end());
  plain.insert(plain.end(), pair->public_key.begin(), pair->public_key.end());
  auto blob = seal(plain);
  core::cleanse(plain);
  if (!blob) return std::unexpected(std::move(blob.error()));

  auto published = core::write_exclusive(path, *blob, 0600);
  if (!published) return std::unexpected(std::move(published.error()));
  if (*published == core::Publish::kCreated) {
    fmt::print(stdout, "{}\n", fmt::format(texts::kDeviceKeyCreated, path.string()));
    std::fflush(stdout);
    return pair;
  }
  core::cleanse(pair->private_key);
  auto theirs = core::read_file(path);
  if (!theirs) return std::unexpected(std::move(theirs.error()));
  if (!*theirs) return std::unexpected(core::os_error(ENOENT).context(fmt::format(texts::kReading, path.string())));
  return pair_from(**theirs);
}

KeyStoreOverride::KeyStoreOverride(platform::KeyStore& store) { g_store_override.store(&store); }
KeyStoreOverride::~KeyStoreOverride() { g_store_override.store(nullptr); }

}  // namespace varnel::identity
