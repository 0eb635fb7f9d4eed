// What the device remembers of each host between runs ("hosts.json") and
// the device-wide stream preferences ("stream.json"), both in the data
// directory.
//
// Nothing is kept in memory: every call reads the whole file and every
// change writes the whole file again through a temporary file and a rename.
// Reading never fails: a missing or invalid file reads as an empty map or
// the defaults. A save never writes over a "hosts.json" that does not read:
// that file is first renamed beside itself ("hosts.json.illisible-" and the
// time, see local_json::keep_unreadable) with a warning, so one bad value
// costs no profile. A failed save is only logged.
//
// Every operation comes in two forms: one that asks identity::data_dir(),
// and one that takes the directory (tests point it at a temporary folder).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace varnel::host_profile {

// The last bandwidth test towards a host.
struct ProbeRecord {
  uint32_t usable_kbps = 0;
  uint64_t at = 0;   // seconds since 1970-01-01 UTC
  std::string path;  // "relais" or "direct"

  friend bool operator==(const ProbeRecord&, const ProbeRecord&) = default;
};

// Stream choices, kept per host and device-wide. Zero, empty or false means
// not set, that is automatic. Texts other than the known ones are kept and
// written back unchanged.
struct Choices {
  std::string resolution;  // "auto", "native", "client", "{}x{}"; empty counts as "client"
  uint32_t fps = 0;
  int32_t codec = 0;  // 1 H.264, 2 H.265, 3 AV1
  uint32_t max_mbps = 0;
  std::string chroma;  // "444", "420"
  uint32_t scale = 0;  // render scale in percent; 1 to 99 lower the render size
  bool ten_bit = false;
  std::string priority;  // "fps", "resolution"

  friend bool operator==(const Choices&, const Choices&) = default;
};

// Per-host launch switches.
struct Launch {
  bool windowed = false;
  std::string priority;
  std::string ladder;
  bool no_probe = false;
  bool all_displays = false;
  bool relay = false;
  bool no_audio = false;
  std::string bot;

  friend bool operator==(const Launch&, const Launch&) = default;
};

// One graphics processor of a host, as the host reports it.
struct Gpu {
  std::string name;
  std::string vendor;
  uint64_t vram_mb = 0;
  std::vector<std::string> encoders;
  bool hevc444 = false;
  bool streaming = false;
  std::vector<std::string> decoders;
  bool hevc444_decode = false;

  friend bool operator==(const Gpu&, const Gpu&) = default;
};

// The host's hardware as it last reported it.
struct Hardware {
  std::string cpu;
  uint32_t cpu_threads = 0;
  uint64_t ram_mb = 0;
  std::string os;
  std::vector<Gpu> gpus;
  std::string run_as;

  friend bool operator==(const Hardware&, const Hardware&) = default;
};

// What the device remembers of one host. Fields in the file's order.
struct HostProfile {
  std::string name;
  std::optional<std::string> device_id;  // the host's id on the account server
  std::optional<ProbeRecord> probe;
  Choices choices;
  std::optional<Hardware> hardware;
  Launch launch;
  uint64_t last_used = 0;  // seconds since 1970-01-01 UTC; 0 = never
  std::optional<bool> own;  // the host's own choices are in force; absent counts as false

  friend bool operator==(const HostProfile&, const HostProfile&) = default;
};

// Keyed by the host key's Base64 text (or "device:" and a server device id
// for a host whose key is not known yet), in byte-wise key order.
using Profiles = std::map<std::string, HostProfile>;

// ---- "hosts.json"

// The file's text: strict reading, any error fails the whole text. Of two
// profiles under the same key the later one is kept.
[[nodiscard]] core::Result<Profiles> parse_profiles(std::string_view text);
// The file's written form: pretty-printed, fields in declared order.
[[nodiscard]] std::string format_profiles(const Profiles& profiles);

// Every profile; an empty map when the file is missing or invalid.
[[nodiscard]] Profiles all();
[[nodiscard]] Profiles all(const std::filesystem::path& dir);

// The profile under `key`, or the empty profile.
[[nodiscard]] HostProfile load(std::string_view key);
[[nodiscard]] HostProfile load(const std::filesystem::path& dir, std::string_view key);

// Writes the whole map; a failure is logged as a warning. A caller that
// read the map first and changes it must use update_all instead, or a
// concurrent change made in between is lost.
void save(const Profiles& profiles);
void save(const std::filesystem::path& dir, const Profiles& profiles);

// Reads every profile, applies `change` to the one under `key` (created
// empty when missing), saves the map and returns a copy of the changed
// profile. The read, the change and the save happen under one process-wide
// lock shared with save and update_all, so concurrent updates from the
// user-interface and network threads are never lost. `change` runs under
// that lock: it must not call save, update or update_all.
HostProfile update(std::string_view key, const std::function<void(HostProfile&)>& change);
HostProfile update(const std::filesystem::path& dir, std::string_view key,
                   const std::function<void(HostProfile&)>& change);

// The same for a change of several entries at once (merging a provisional
// entry into a host's own, for example): `change` gets the whole map, which
// is then saved; returns a copy of the saved map.
Profiles update_all(const std::function<void(Profiles&)>& change);
Profiles update_all(const std::filesystem::path& dir, const std::function<void(Profiles&)>& change);

// The profile whose device_id equals `device_id`; of several, the one with
// the greatest last_used, and on a tie the later one in key order.
[[nodiscard]] std::optional<HostProfile> by_device(const Profiles& profiles, std::string_view device_id);
// The key of the profile by_device picks.
[[nodiscard]] std::optional<std::string> key_by_device(const Profiles& profiles, std::string_view device_id);

// The one-line French description of a profile: its last bandwidth test
// and, when its own choices are in force, those choices. Empty when there
// is nothing to tell. `now` is the wall clock in seconds since 1970.
[[nodiscard]] std::string summary(const HostProfile& profile);
[[nodiscard]] std::string summary(const HostProfile& profile, uint64_t now);

// How long ago `at` was, in French ("il y a 3 min"); a moment in the future
// counts as now, and under kJustNowSecs it is "à l'instant". Every text
// that tells the age of a measurement reckons it here, so that two texts
// of one measurement give it one age.
inline constexpr uint64_t kJustNowSecs = 90;
[[nodiscard]] std::string describe_age(uint64_t at);
[[nodiscard]] std::string describe_age(uint64_t at, uint64_t now);

// The wall clock in whole seconds since 1970-01-01 UTC; 0 before that.
[[nodiscard]] uint64_t unix_now();

// ---- "stream.json"

// The device-wide stream preferences.
struct Prefs {
  bool advanced = false;  // advanced mode: every device-wide choice is in force
  Choices choices;
  std::optional<bool> paced;  // present at each refresh of the screen; absent counts as true

  // The file's text: strict reading, any error fails the whole text.
  [[nodiscard]] static core::Result<Prefs> parse(std::string_view text);
  // The file's written form: pretty-printed, fields in declared order.
  [[nodiscard]] std::string format() const;

  // The stored preferences, or the defaults when the file is missing or invalid.
  [[nodiscard]] static Prefs load();
  [[nodiscard]] static Prefs load(const std::filesystem::path& dir);

  // Writes "stream.json"; a failure is logged as a warning.
  void save() const;
  void save(const std::filesystem::path& dir) const;

  // The choices in force: all of them in advanced mode, only the resolution
  // in simple mode.
  [[nodiscard]] Choices effective() const;

  // Whether presentation waits for the screen's refresh.
  [[nodiscard]] bool pacing_on() const { return paced.value_or(true); }

  friend bool operator==(const Prefs&, const Prefs&) = default;
};

}  // namespace varnel::host_profile
