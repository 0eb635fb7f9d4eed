// "known_hosts": the public key of each host reached directly by address, so
// that a later connection can warn when the key given for that address has
// changed. One line per remembered key, "{address} {key}\n", the address
// exactly as the user gave it and the key in standard Base64. The file only
// grows; the last line for an address counts. Blank lines and lines whose
// first non-blank character is '#' are comments the user may add.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.h"
#include "core/error.h"

namespace varnel::identity {

struct KnownLine {
  std::string first;  // the first column
  std::string rest;   // what follows the first white space, trimmed
  friend bool operator==(const KnownLine&, const KnownLine&) = default;
};

// The meaningful lines of a text: each trimmed of Unicode white space,
// comments and blank lines skipped, split at its first white-space
// character. A text that is not UTF-8 has none.
[[nodiscard]] std::vector<KnownLine> read_lines(std::string_view text);

// The key the last line for `address` (compared byte for byte) holds; none
// when no line names the address or that line's key does not decode.
[[nodiscard]] std::optional<core::Key32> remembered_key(std::string_view known_hosts, std::string_view address);

struct [[nodiscard]] KnownHostCheck {
  core::Key32 key;  // always the supplied key
  bool remember;    // append it once the connection is established
};

// Looks the address up before a direct connection. A remembered key that
// differs from `supplied` is announced on standard output; the supplied key
// is used either way. Only a failure of the data directory is an error: a
// missing, unreadable or non-UTF-8 file counts as empty.
[[nodiscard]] core::Result<KnownHostCheck> check_known_host(std::string_view address, const core::Key32& supplied);

// The line that remembers `key` for `address`, newline included.
[[nodiscard]] std::string known_host_line(std::string_view address, const core::Key32& key);

// Appends the line once the encrypted connection is established (after a
// line feed when the file's last line lacks one), and tells
// the user on standard output (success) or standard error (failure); the
// connection goes on either way.
core::Status remember_known_host(std::string_view address, const core::Key32& key);

}  // namespace varnel::identity
