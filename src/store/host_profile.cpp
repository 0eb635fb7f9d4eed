/*
 * Stores per-host profiles in "hosts.json" and stream preferences in "stream.json", and words a
 * profile as a short French summary. The field tables at the top drive both the reading and the
 * writing of the records. Changes to profiles pass through write_profiles under one process-wide
 * lock, and update and update_all hold it from the read to the write. Reading problems give empty
 * or default values and saving problems are only logged, so callers of load and save get no error.
 * The overloads without a directory find the data directory first and then call the others.
 */
#include "store/host_profile.h"

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "store/identity.h"
#include "store/local_json.h"
#include "core/atomic_file.h"
#include "core/log.h"

namespace varnel::host_profile {

// The module's French texts.
namespace text {
constexpr const char* kProfileNotSaved = "profil du host non enregistré";
constexpr const char* kPrefsNotSaved = "réglages du flux non enregistrés";
// Filled in this order: the rate in Mbit/s, the path, the age of the test.
constexpr const char* kProbe = "test de débit : {}\u00A0Mbit/s ({}, {})";
constexpr const char* kOwnChoices = "réglages propres (mode avancé)";
constexpr const char* kResolutionAuto = "résolution selon le débit";
constexpr const char* kResolutionNative = "résolution native";
constexpr const char* kFpsFirst = "fréquence d'abord";
constexpr const char* kRenderScale = "rendu {}\u00A0%";
constexpr const char* kFps = "{}\u00A0img/s";
constexpr const char* kMaxMbps = "{}\u00A0Mbit/s max";
constexpr const char* kJustNow = "à l'instant";
constexpr const char* kMinutesAgo = "il y a {}\u00A0min";
constexpr const char* kHoursAgo = "il y a {}\u00A0h";
constexpr const char* kDaysAgo = "il y a {}\u00A0jours";
}  // namespace text

// The tables below are found by local_json through argument-dependent
// lookup; each lists a record's fields in declared order, which is also the
// order in the files.
using local_json::field;
using local_json::Field;
using local_json::Presence;

// Each field is required here, unlike in the tables below, which leave the presence at its
// default.
static const std::array<Field<ProbeRecord>, 3>& record_fields(std::type_identity<ProbeRecord>) {
  static constexpr std::array<Field<ProbeRecord>, 3> kFields{
      field<&ProbeRecord::usable_kbps>("usable_kbps", Presence::kRequired),
      field<&ProbeRecord::at>("at", Presence::kRequired),
      field<&ProbeRecord::path>("path", Presence::kRequired),
  };
  return kFields;
}

// Serves the choices of a host profile and those of Prefs alike, so a change of this table alters
// the format of both files.
static const std::array<Field<Choices>, 8>& record_fields(std::type_identity<Choices>) {
  static constexpr std::array<Field<Choices>, 8> kFields{
      field<&Choices::resolution>("resolution"), field<&Choices::fps>("fps"),
      field<&Choices::codec>("codec"),           field<&Choices::max_mbps>("max_mbps"),
      field<&Choices::chroma>("chroma"),         field<&Choices::scale>("scale"),
      field<&Choices::ten_bit>("ten_bit"),       field<&Choices::priority>("priority"),
  };
  return kFields;
}

static const std::array<Field<Launch>, 8>& record_fields(std::type_identity<Launch>) {
  static constexpr std::array<Field<Launch>, 8> kFields{
      field<&Launch::windowed>("windowed"),
      field<&Launch::priority>("priority"),
      field<&Launch::ladder>("ladder"),
      field<&Launch::no_probe>("no_probe"),
      field<&Launch::all_displays>("all_displays"),
      field<&Launch::relay>("relay"),
      field<&Launch::no_audio>("no_audio"),
      field<&Launch::bot>("bot"),
  };
  return kFields;
}

static const std::array<Field<Gpu>, 8>& record_fields(std::type_identity<Gpu>) {
  static constexpr std::array<Field<Gpu>, 8> kFields{
      field<&Gpu::name>("name"),         field<&Gpu::vendor>("vendor"),
      field<&Gpu::vram_mb>("vram_mb"),   field<&Gpu::encoders>("encoders"),
      field<&Gpu::hevc444>("hevc444"),   field<&Gpu::streaming>("streaming"),
      field<&Gpu::decoders>("decoders"), field<&Gpu::hevc444_decode>("hevc444_decode"),
  };
  return kFields;
}

static const std::array<Field<Hardware>, 6>& record_fields(std::type_identity<Hardware>) {
  static constexpr std::array<Field<Hardware>, 6> kFields{
      field<&Hardware::cpu>("cpu"),
      field<&Hardware::cpu_threads>("cpu_threads"),
      field<&Hardware::ram_mb>("ram_mb"),
      field<&Hardware::os>("os"),
      field<&Hardware::gpus>("gpus"),
      field<&Hardware::run_as>("run_as"),
  };
  return kFields;
}

static const std::array<Field<HostProfile>, 8>& record_fields(std::type_identity<HostProfile>) {
  static constexpr std::array<Field<HostProfile>, 8> kFields{
      field<&HostProfile::name>("name"),         field<&HostProfile::device_id>("device_id"),
      field<&HostProfile::probe>("probe"),       field<&HostProfile::choices>("choices"),
      field<&HostProfile::hardware>("hardware"), field<&HostProfile::launch>("launch"),
      field<&HostProfile::last_used>("last_used"), field<&HostProfile::own>("own"),
  };
  return kFields;
}

static const std::array<Field<Prefs>, 3>& record_fields(std::type_identity<Prefs>) {
  static constexpr std::array<Field<Prefs>, 3> kFields{
      field<&Prefs::advanced>("advanced"),
      field<&Prefs::choices>("choices"),
      field<&Prefs::paced>("paced"),
  };
  return kFields;
}

namespace {

constexpr const char* kHostsFile = "hosts.json";
constexpr const char* kStreamFile = "stream.json";

const std::shared_ptr<spdlog::logger>& store_log() {
  // Created on the first call and kept; the language makes this initialisation safe when two
  // threads arrive together.
  static const std::shared_ptr<spdlog::logger> logger = core::logger("host_profile");
  return logger;
}

// "hosts.json" is rewritten by the user-interface thread (stream set-up,
// hardware reports, overlay and shell settings) and by the network thread
// (bandwidth tests). Unserialised, two read-modify-writes lose one of the
// changes. Every save, and every read-change-save as one step, holds this
// lock.
std::mutex& hosts_lock() {
  static std::mutex lock;
  return lock;
}

// Logs the outermost message only, as the field `error`.
void warn_not_saved(const char* message, const core::Error& error) {
  core::log_warn(store_log(), message, std::string_view(error.outermost()));
}

// Takes no lock itself: update and update_all already hold hosts_lock() when they call it, and
// locking again would deadlock. A missing file and an unreadable one both give an empty map, so
// the caller cannot tell them apart.
Profiles read_profiles(const std::filesystem::path& dir) {
  auto bytes = core::read_file(dir / kHostsFile);
  if (!bytes || !*bytes) return {};
  const core::Bytes& b = **bytes;
  auto parsed = parse_profiles(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  if (!parsed) return {};
  return std::move(*parsed);
}

// Judges by the parser that read_profiles uses. A file that was read as an empty map because it
// did not parse is thus the one keep_unreadable is told about before the write.
core::Status check_profiles(std::string_view text) {
  auto parsed = parse_profiles(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return {};
}

// Every save comes here, the caller holding hosts_lock(). The file is
// checked again right before it is replaced: one that has become
// unreadable is kept aside rather than written over.
void write_profiles(const std::filesystem::path& dir, const Profiles& profiles) {
  const std::filesystem::path target = dir / kHostsFile;
  core::Status st = local_json::keep_unreadable(target, &check_profiles, *store_log());
  // Runs only if the step before succeeded: when an unreadable file cannot be kept aside, nothing
  // is written and the old content stays. Either failure ends in the same warning.
  if (st) st = core::write_atomic(target, format_profiles(profiles));
  if (!st) warn_not_saved(text::kProfileNotSaved, st.error());
}

}  // namespace

// ---- "hosts.json"

core::Result<Profiles> parse_profiles(std::string_view text) {
  auto tree = local_json::parse(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return local_json::read_map<HostProfile>(*tree);
}

std::string format_profiles(const Profiles& profiles) {
  return local_json::dump_pretty(local_json::write_map(profiles));
}

Profiles all(const std::filesystem::path& dir) { return read_profiles(dir); }

Profiles all() {
  auto dir = identity::data_dir();
  if (!dir) return {};
  return all(*dir);
}

// Reads the whole file for one profile. An unknown key gives a default profile and does not create
// an entry.
HostProfile load(const std::filesystem::path& dir, std::string_view key) {
  Profiles profiles = all(dir);
  auto it = profiles.find(std::string(key));
  if (it == profiles.end()) return {};
  return std::move(it->second);
}

HostProfile load(std::string_view key) {
  auto dir = identity::data_dir();
  if (!dir) return {};
  return load(*dir, key);
}

// The lock covers the write only. A map read earlier and saved here replaces whatever other
// threads have written since, so a change based on stored values belongs in update or update_all.
void save(const std::filesystem::path& dir, const Profiles& profiles) {
  std::lock_guard lock(hosts_lock());
  write_profiles(dir, profiles);
}

void save(const Profiles& profiles) {
  auto dir = identity::data_dir();
  if (!dir) {
    warn_not_saved(text::kProfileNotSaved, dir.error());
    return;
  }
  save(*dir, profiles);
}

// Reads, changes and writes one profile as a single step and returns it as changed, even when the
// write fails, since that is only logged. An unknown key gets a default entry, which `change` then
// fills. `change` runs with hosts_lock() held and must not call save, update or update_all: the
// mutex is not recursive. If it throws, nothing is written and the lock is released.
HostProfile update(const std::filesystem::path& dir, std::string_view key,
                   const std::function<void(HostProfile&)>& change) {
  std::lock_guard lock(hosts_lock());
  Profiles profiles = read_profiles(dir);
  auto [it, inserted] = profiles.try_emplace(std::string(key));
  change(it->second);
  // A copy, because the entry must stay in the map for the write that follows.
  HostProfile copy = it->second;
  write_profiles(dir, profiles);
  return copy;
}

HostProfile update(std::string_view key, const std::function<void(HostProfile&)>& change) {
  auto dir = identity::data_dir();
  if (!dir) {
    // Nothing to read: the change applies to the empty profile and the
    // failed save is reported as any other.
    HostProfile profile;
    change(profile);
    warn_not_saved(text::kProfileNotSaved, dir.error());
    return profile;
  }
  return update(*dir, key, change);
}

// For changes that touch several profiles or the set of keys, such as removing one. The lock rule
// for `change` is the same as in update.
Profiles update_all(const std::filesystem::path& dir, const std::function<void(Profiles&)>& change) {
  std::lock_guard lock(hosts_lock());
  Profiles profiles = read_profiles(dir);
  change(profiles);
  write_profiles(dir, profiles);
  return profiles;
}

Profiles update_all(const std::function<void(Profiles&)>& change) {
  auto dir = identity::data_dir();
  if (!dir) {
    Profiles profiles;
    // Runs without hosts_lock(), as no file is involved.
    change(profiles);
    warn_not_saved(text::kProfileNotSaved, dir.error());
    return profiles;
  }
  return update_all(*dir, change);
}

// Goes through the whole map, since one device may appear under several keys, and picks the most
// recently used entry. With last_used 50, 90 and 90 the third key is returned. Profiles without a
// device_id are passed over, even for an empty `device_id` argument.
std::optional<std::string> key_by_device(const Profiles& profiles, std::string_view device_id) {
  const std::string* best_key = nullptr;
  const HostProfile* best = nullptr;
  for (const auto& [key, profile] : profiles) {
    if (!profile.device_id || *profile.device_id != device_id) continue;
    // >=: on equal last_used the later key wins.
    if (best == nullptr || profile.last_used >= best->last_used) {
      best = &profile;
      best_key = &key;
    }
  }
  if (best_key == nullptr) return std::nullopt;
  return *best_key;
}

std::optional<HostProfile> by_device(const Profiles& profiles, std::string_view device_id) {
  const std::optional<std::string> key = key_by_device(profiles, device_id);
  if (!key) return std::nullopt;
  // The key was just found in this same map, so at() cannot throw here.
  return profiles.at(*key);
}

uint64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which would become a huge number if cast; it
  // is reported as 0.
  return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

std::string describe_age(uint64_t at, uint64_t now) {
  // A time in the future, as after the clock was set back, counts as no time elapsed; the plain
  // unsigned subtraction would wrap round.
  const uint64_t elapsed = now > at ? now - at : 0;
  if (elapsed < kJustNowSecs) return text::kJustNow;
  // Adding half a unit before dividing rounds to the nearest. Minutes run up to 90: 5,399 s gives
  // 5,429 / 60 = 90.
  if (elapsed < 5'400) return fmt::format(fmt::runtime(text::kMinutesAgo), (elapsed + 30) / 60);
  // Hours start at 90 minutes, where (5,400 + 1,800) / 3,600 is already 2, and end below 36 hours,
  // so "1 h" does not occur.
  if (elapsed < 129'600) return fmt::format(fmt::runtime(text::kHoursAgo), (elapsed + 1'800) / 3'600);
  // From 36 hours on: (129,600 + 43,200) / 86,400 = 2, so the count is at least 2 and the plural
  // in the text fits.
  return fmt::format(fmt::runtime(text::kDaysAgo), (elapsed + 43'200) / 86'400);
}

std::string describe_age(uint64_t at) { return describe_age(at, unix_now()); }

namespace {

// kbit/s in whole Mbit/s, an exact half going to the even neighbour.
uint64_t mbps_rounded(uint32_t kbps) {
  uint64_t whole = kbps / 1000;
  uint32_t rest = kbps % 1000;
  // 2,500 kbit/s stays at 2 and 3,500 goes to 4, while 2,501 is past the half and gives 3.
  if (rest > 500 || (rest == 500 && whole % 2 == 1)) ++whole;
  return whole;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// The first item is the heading, so the list is never empty. After it come only the choices that
// differ from the neutral value; a profile marked as own but left at such values shows the heading
// alone.
std::vector<std::string> own_choice_items(const Choices& c) {
  std::vector<std::string> items{text::kOwnChoices};
  // An empty resolution means the same as "client", and neither adds an item. A value other than
  // the known words is shown as it stands.
  const std::string_view resolution = c.resolution.empty() ? std::string_view("client") : c.resolution;
  if (resolution == "auto") {
    items.emplace_back(text::kResolutionAuto);
  } else if (resolution == "native") {
    items.emplace_back(text::kResolutionNative);
  } else if (resolution != "client") {
    items.emplace_back(resolution);
  }
  if (c.priority == "fps") items.emplace_back(text::kFpsFirst);
  // 0 and 100 add nothing, and neither does a value outside 1 to 99.
  if (c.scale >= 1 && c.scale <= 99) items.push_back(fmt::format(fmt::runtime(text::kRenderScale), c.scale));
  if (c.fps != 0) items.push_back(fmt::format(fmt::runtime(text::kFps), c.fps));
  // The stored code is a number; one outside 1 to 3 names no codec and is left out.
  switch (c.codec) {
    case 1: items.emplace_back("H.264"); break;
    case 2: items.emplace_back("H.265"); break;
    case 3: items.emplace_back("AV1"); break;
    default: break;
  }
  if (c.max_mbps != 0) items.push_back(fmt::format(fmt::runtime(text::kMaxMbps), c.max_mbps));
  if (c.chroma == "444") {
    items.emplace_back("4:4:4");
  } else if (c.chroma == "420") {
    items.emplace_back("4:2:0");
  }
  if (c.ten_bit) items.emplace_back("10 bits");
  return items;
}

}  // namespace

// Joins up to two parts with a middle dot: the last bandwidth test and the host's own choices.
// With neither, the text is empty. `now` is passed in so that the age of the test depends on the
// arguments alone.
std::string summary(const HostProfile& profile, uint64_t now) {
  std::vector<std::string> parts;
  if (profile.probe) {
    const ProbeRecord& p = *profile.probe;
    parts.push_back(fmt::format(fmt::runtime(text::kProbe), mbps_rounded(p.usable_kbps), p.path,
                                describe_age(p.at, now)));
  }
  // An unset `own` counts as false, so the stored choices are then not listed.
  if (profile.own.value_or(false)) parts.push_back(join(own_choice_items(profile.choices), ", "));
  return join(parts, " \u00B7 ");
}

std::string summary(const HostProfile& profile) { return summary(profile, unix_now()); }

// ---- "stream.json"

core::Result<Prefs> Prefs::parse(std::string_view text) {
  auto tree = local_json::parse(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return local_json::read<Prefs>(*tree);
}

std::string Prefs::format() const { return local_json::dump_pretty(local_json::write(*this)); }

// A file that cannot be read or parsed gives default preferences, with no message.
Prefs Prefs::load(const std::filesystem::path& dir) {
  auto bytes = core::read_file(dir / kStreamFile);
  if (!bytes || !*bytes) return {};
  const core::Bytes& b = **bytes;
  auto parsed = parse(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  if (!parsed) return {};
  return std::move(*parsed);
}

Prefs Prefs::load() {
  auto dir = identity::data_dir();
  if (!dir) return {};
  return load(*dir);
}

// Writes this object as the whole file, without reading the old one. The caller learns nothing of
// a failure, which goes to the log only.
void Prefs::save(const std::filesystem::path& dir) const {
  const std::filesystem::path target = dir / kStreamFile;
  if (auto st = core::write_atomic(target, format()); !st) {
    warn_not_saved(text::kPrefsNotSaved, st.error());
  }
}

void Prefs::save() const {
  auto dir = identity::data_dir();
  if (!dir) {
    warn_not_saved(text::kPrefsNotSaved, dir.error());
    return;
  }
  save(*dir);
}

// Outside advanced mode the resolution alone counts and each other choice falls back to its
// default. The stored `choices` are left as they are, so switching advanced mode on again brings
// them back. Code that applies the settings should read this result, not `choices`.
Choices Prefs::effective() const {
  if (advanced) return choices;
  Choices simple;
  simple.resolution = choices.resolution;
  return simple;
}

}  // namespace varnel::host_profile
