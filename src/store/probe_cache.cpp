#include "store/probe_cache.h"

#include <chrono>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "store/identity.h"
#include "core/atomic_file.h"
#include "core/text.h"

namespace varnel::identity {

namespace {

using nlohmann::json;

// Accepts exactly { "name": [u32, u64], ... } while the parser reads, and
// stops at the first event outside that form, so no document of another
// shape (deep nesting included) is ever built in memory.
class CacheReader final : public nlohmann::json_sax<json> {
 public:
  ProbeCache cache;

  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t v) override {
    return v >= 0 && number(static_cast<uint64_t>(v));
  }
  bool number_unsigned(number_unsigned_t v) override { return number(v); }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool string(string_t&) override { return false; }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (where_ != Where::kStart) return false;
    where_ = Where::kObject;
    return true;
  }
  bool key(string_t& name) override {
    if (where_ != Where::kObject) return false;
    name_ = std::move(name);
    where_ = Where::kMember;
    return true;
  }
  bool end_object() override {
    if (where_ != Where::kObject) return false;
    where_ = Where::kDone;
    return true;
  }
  bool start_array(std::size_t) override {
    if (where_ != Where::kMember) return false;
    where_ = Where::kArray;
    count_ = 0;
    return true;
  }
  bool end_array() override {
    if (where_ != Where::kArray || count_ != 2) return false;
    cache.insert_or_assign(std::move(name_), entry_);
    where_ = Where::kObject;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  bool complete() const { return where_ == Where::kDone; }

 private:
  enum class Where { kStart, kObject, kMember, kArray, kDone };

  bool number(uint64_t v) {
    if (where_ != Where::kArray) return false;
    if (count_ == 0) {
      if (v > std::numeric_limits<uint32_t>::max()) return false;
      entry_.usable_kbps = static_cast<uint32_t>(v);
    } else if (count_ == 1) {
      entry_.at = v;
    } else {
      return false;
    }
    ++count_;
    return true;
  }

  Where where_ = Where::kStart;
  std::string name_;
  ProbeEntry entry_;
  int count_ = 0;
};

}  // namespace

std::string probe_cache_key(std::span<const uint8_t, 32> host_key, const core::SocketAddr& addr) {
  return fmt::format("{}@{}", fingerprint(host_key), addr.to_string());
}

ProbeCache parse_probe_cache(std::string_view text) {
  if (!core::is_valid_utf8(text)) return {};
  // The JSON grammar has no byte-order mark, though the parser would skip one.
  if (text.starts_with("\xEF\xBB\xBF")) return {};
  CacheReader reader;
  try {
    if (!json::sax_parse(text, &reader, json::input_format_t::json, true) || !reader.complete()) return {};
  } catch (const std::exception&) {
    return {};
  }
  return std::move(reader.cache);
}

std::string format_probe_cache(const ProbeCache& cache) {
  json doc = json::object();
  for (const auto& [name, entry] : cache) doc[name] = json::array({entry.usable_kbps, entry.at});
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

ProbeCache probe_cache() {
  auto dir = data_dir();
  if (!dir) return {};
  auto content = core::read_file(*dir / "probe_cache.json");
  if (!content || !*content) return {};
  const core::Bytes& bytes = **content;
  return parse_probe_cache(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

uint64_t probe_age(uint64_t now, uint64_t at) { return now > at ? now - at : 0; }

std::optional<ProbeEntry> fresh_probe(const ProbeCache& cache, std::string_view key, uint64_t now) {
  auto it = cache.find(std::string(key));
  if (it == cache.end() || probe_age(now, it->second.at) >= kProbeCacheMaxAgeSecs) return std::nullopt;
  return it->second;
}

uint64_t unix_now_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

core::Status update_probe_cache(std::string_view key, uint32_t usable_kbps, uint64_t now) {
  auto dir = data_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  ProbeCache cache = probe_cache();
  std::erase_if(cache, [now](const auto& member) {
    return probe_age(now, member.second.at) >= kProbeCacheMaxAgeSecs;
  });
  cache.insert_or_assign(std::string(key), ProbeEntry{usable_kbps, now});
  return core::write_atomic(*dir / "probe_cache.json", format_probe_cache(cache));
}

}  // namespace varnel::identity
