// What ties this installation to one device: the data directory that holds
// every file of the client, secret files sealed under a key from the
// platform key store, the device's key pair for the transport handshake, the
// device name sent at enrolment and the short fingerprint of a public key.
//
// A sealed file is nonce (12 bytes) || AES-256-GCM ciphertext || tag (16
// bytes), with empty associated data: 28 bytes longer than its plaintext.
// The sealing key is 32 random bytes in the key store (service "Varnel",
// account "secrets"), created on first use, never rotated, and read again
// for every seal and unseal rather than kept in memory.
//
// Every operation may run on any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/crypto.h"
#include "core/error.h"
#include "platform/key_store.h"
#include "transport/handshake.h"

namespace varnel::identity {

// $HOME/Library/Application Support/Varnel, created with its parents and set
// to mode 0700 on every call (nothing is cached, so a removed directory comes
// back on the next file access).
[[nodiscard]] core::Result<std::filesystem::path> data_dir();
// Where data_dir() is, without making it or setting its mode: a store that
// keeps what it could not write names its file even while the folder
// refuses (a read-only file system), and writes once it works again.
[[nodiscard]] core::Result<std::filesystem::path> data_dir_path();

// The name this device enrols under: the platform's device model, cut to
// 64 characters, or "Appareil" when that is blank.
[[nodiscard]] std::string device_name();
// The same rule applied to a given model text (valid UTF-8).
[[nodiscard]] std::string device_name_for(std::string_view model);

// The first 8 characters of the key's standard Base64 text: what the user
// compares with the fingerprint a host shows.
[[nodiscard]] std::string fingerprint(std::span<const uint8_t, 32> public_key);

// This platform has no machine identifier: always none (written as JSON null
// where a message carries it).
[[nodiscard]] const std::optional<std::string>& machine_id();

[[nodiscard]] core::Result<core::Bytes> seal(core::ByteView plaintext);
[[nodiscard]] core::Result<core::Bytes> unseal(core::ByteView blob);

namespace mac {
// The cipher under the key store's sealing key, creating the key when the
// store has none.
[[nodiscard]] core::Result<core::AesGcm> key();
}  // namespace mac

// The unsealed content of a file of the data directory; none when the file
// does not exist.
[[nodiscard]] core::Result<std::optional<core::Bytes>> read_secret(std::string_view name);
// Seals `bytes` into a file of the data directory, through a temporary file
// of its own renamed over it.
[[nodiscard]] core::Status write_secret(std::string_view name, core::ByteView bytes);
// Writes `bytes` to `path`, created with mode 0600 or truncated (an existing
// file keeps its mode).
[[nodiscard]] core::Status write_private(const std::filesystem::path& path, core::ByteView bytes);

// The device's X25519 key pair from "device.key" (sealed, 64 bytes: private
// key then public key), created on first use. A file that exists but cannot
// be read or unsealed is an error and is never replaced.
[[nodiscard]] core::Result<transport::handshake::StaticKeypair> device_keypair();

// Puts another key store in place of the system's while it lives, so that
// tests never touch a real store and can script its answers. One at a time.
class KeyStoreOverride {
 public:
  explicit KeyStoreOverride(platform::KeyStore& store);
  ~KeyStoreOverride();
  KeyStoreOverride(const KeyStoreOverride&) = delete;
  KeyStoreOverride& operator=(const KeyStoreOverride&) = delete;
};

}  // namespace varnel::identity
