// "probe_cache.json": the usable bandwidth last measured towards a host at a
// given address, so that a new session within 15 minutes can skip the
// bandwidth test.
//
// The file is one compact JSON object; each member is named
// "{fingerprint}@{address}" and holds [usable kbit/s, seconds since 1970],
// e.g. {"AAAAAAAA@192.0.2.7:47800":[48000,1700000000]}. Readers never fail:
// a missing or malformed file is an empty cache.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/socket_addr.h"

namespace varnel::identity {

struct ProbeEntry {
  uint32_t usable_kbps = 0;
  uint64_t at = 0;  // seconds since the Unix epoch
  friend bool operator==(const ProbeEntry&, const ProbeEntry&) = default;
};

using ProbeCache = std::map<std::string, ProbeEntry>;

// A member counts while younger than this, and is dropped at the next update
// once this old.
inline constexpr uint64_t kProbeCacheMaxAgeSecs = 900;

// "{fingerprint}@{address}", the address as "192.0.2.7:47800" or "[2001:db8::1]:47800".
[[nodiscard]] std::string probe_cache_key(std::span<const uint8_t, 32> host_key, const core::SocketAddr& addr);

// The cache in a file's text. Anything but one object of [u32, u64] members
// (white space around it allowed) gives an empty cache; of two members with
// the same name the later wins.
[[nodiscard]] ProbeCache parse_probe_cache(std::string_view text);
// The compact written form.
[[nodiscard]] std::string format_probe_cache(const ProbeCache& cache);

// The cache read from the data directory; empty on any failure.
[[nodiscard]] ProbeCache probe_cache();

// How old an entry is at `now`; 0 for an entry from the future.
[[nodiscard]] uint64_t probe_age(uint64_t now, uint64_t at);
// The entry for `key` while younger than kProbeCacheMaxAgeSecs.
[[nodiscard]] std::optional<ProbeEntry> fresh_probe(const ProbeCache& cache, std::string_view key, uint64_t now);

// Wall-clock seconds since the Unix epoch; 0 before it.
[[nodiscard]] uint64_t unix_now_secs();

// Records a measurement taken at `now`: reads the cache, drops members
// kProbeCacheMaxAgeSecs old or older, puts this one in and writes the whole
// map through a temporary file renamed over it. On failure the previous
// file is left as it was; callers log texts::kProbeNotRemembered.
[[nodiscard]] core::Status update_probe_cache(std::string_view key, uint32_t usable_kbps, uint64_t now);

}  // namespace varnel::identity
