// Strict reading and ordered writing of the small JSON files that the
// device keeps in its data directory (host profiles, stream preferences,
// direct hosts).
//
// The JSON library silently keeps one of two members with the same name,
// but these files must refuse a member given twice inside one record while
// their top-level maps keep the later entry. So a text is first parsed into
// a tree that keeps every member in file order, repeats included, and a
// record is then read from that tree through a table of its fields. The
// same table writes the record back, so the names and their order cannot
// drift apart between reader and writer.
//
// Reading rules, for every record read through a table:
// - the record is a JSON object, or an array holding the values in the
//   table's order (no more elements than fields; a short array leaves the
//   remaining fields at their defaults);
// - members with unknown names are skipped; a known member given twice is
//   an error ("duplicate field `{}`");
// - a missing required field is an error ("missing field `{}`"); any other
//   missing field keeps its default;
// - null is accepted only by std::optional fields, where it means absent;
// - a number must be an integer that fits its field's type.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace spdlog {
class logger;
}

namespace varnel::local_json {

// One JSON value exactly as the text holds it, repeated members included.
// A container below the depth a parse builds as a tree is kRaw: its
// compact text, already checked, in `text`.
struct Value {
  enum class Kind : uint8_t { kNull, kBool, kNegative, kUnsigned, kFloat, kString, kArray, kObject, kRaw };

  Kind kind = Kind::kNull;
  bool boolean = false;
  int64_t negative = 0;   // kNegative: an integer written with a minus sign
  uint64_t non_negative = 0;  // kUnsigned
  double real = 0;         // kFloat
  std::string text;        // kString
  std::vector<Value> items;                             // kArray
  std::vector<std::pair<std::string, Value>> members;  // kObject, in file order
};

// Containers nested deeper than this make the text invalid: the tree is
// read and freed recursively, and no file of ours comes near it.
inline constexpr size_t kMaxDepth = 128;

// Parses the whole text as one JSON value. White space (space, tab, line
// feed, carriage return) may surround it; anything else after it, a byte
// order mark before it, comments and invalid UTF-8 are errors. The error
// texts are valid UTF-8 whatever the text held.
[[nodiscard]] core::Result<Value> parse(std::string_view text);
// The same, with only the containers of the first `tree_depth` levels
// built as a tree; deeper ones stay text (kRaw), compact, members in their
// order, to be parsed on their own when needed. A tree node costs about
// twenty times the bytes it was read from, so a document of many deep
// entries is read this way, one entry's tree at a time.
[[nodiscard]] core::Result<Value> parse(std::string_view text, size_t tree_depth);
// The same for a text that wraps values of kMaxDepth levels each in
// `wrapping` levels of its own: those levels are allowed beyond kMaxDepth.
// The tree is built no deeper than `tree_depth` all the same, and each
// wrapped value, parsed on its own, is held to kMaxDepth.
[[nodiscard]] core::Result<Value> parse_wrapped(std::string_view text, size_t tree_depth, size_t wrapping);

// The value as the JSON library holds it, to be written back as it came
// (of a member given twice, the later value, at the first one's place; a
// kRaw value parsed).
[[nodiscard]] nlohmann::ordered_json to_json(const Value& value);
// And back, to be read through a table again: an integer is kUnsigned
// unless it is below zero.
[[nodiscard]] Value to_value(const nlohmann::ordered_json& json);

// ---- Before a save

// Whether a file's text reads as the store's content.
using TextCheck = core::Status (*)(std::string_view text);

// The name an unreadable `file` is kept under: the file's own name,
// ".illisible-" and the UTC time as yyyymmddThhmmssZ, which sorts by time
// and is safe in any file name; from the second attempt on, "-{attempt}"
// is added so that a second bad file never takes the first one's place.
[[nodiscard]] std::filesystem::path kept_name(const std::filesystem::path& file,
                                              std::chrono::system_clock::time_point at, int attempt);

// A save replaces its file with the new content. Its readers take a file
// they cannot read for an empty one, so without this the first save after
// one bad byte would write every entry off. Called before each save: a
// `file` that exists but cannot be read or fails `check` is renamed to the
// first free kept_name (never over another file), and a warning naming both
// paths and the reason goes to `log`. A missing file, a readable one and a
// folder (which a save cannot replace) are left alone. An error means the
// file is still there and unreadable: the save must not replace it.
[[nodiscard]] core::Status keep_unreadable(const std::filesystem::path& file, TextCheck check, spdlog::logger& log);
[[nodiscard]] core::Status keep_unreadable(const std::filesystem::path& file, TextCheck check, spdlog::logger& log,
                                           std::chrono::system_clock::time_point now);

// Pretty-printed with two spaces per level, no newline at the end. Text that
// is not valid UTF-8 is written with U+FFFD in place of the bad bytes, so a
// save never fails on a name that came from elsewhere.
[[nodiscard]] std::string dump_pretty(const nlohmann::ordered_json& value);

enum class Presence : uint8_t { kDefault, kRequired };

// One field of a record: its name in the file, how to read it into the
// record and how to write it out.
template <class Rec>
struct Field {
  std::string_view name;
  core::Status (*read)(const Value&, Rec&);
  nlohmann::ordered_json (*write)(const Rec&);
  Presence presence = Presence::kDefault;
};

// A record type takes part by declaring, in its own namespace (found by
// argument-dependent lookup), a function
//   const std::array<local_json::Field<Rec>, N>& record_fields(std::type_identity<Rec>);
// that lists its fields in declared order.

template <class T>
[[nodiscard]] core::Result<T> read(const Value& value);
template <class T>
[[nodiscard]] nlohmann::ordered_json write(const T& value);

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
struct MemberOf;
template <class Rec, class M>
struct MemberOf<M Rec::*> {
  using Record = Rec;
  using Type = M;
};

template <auto Member>
struct MemberIo {
  using Rec = typename MemberOf<decltype(Member)>::Record;
  using Type = typename MemberOf<decltype(Member)>::Type;

  static core::Status read_into(const Value& value, Rec& record) {
    auto got = local_json::read<Type>(value);
    if (!got) return std::unexpected(std::move(got.error()));
    record.*Member = std::move(*got);
    return {};
  }
  static nlohmann::ordered_json write_from(const Rec& record) { return local_json::write<Type>(record.*Member); }
};

template <std::integral T>
core::Result<T> read_integer(const Value& value) {
  using Limits = std::numeric_limits<T>;
  switch (value.kind) {
    case Value::Kind::kUnsigned:
      if (value.non_negative > static_cast<uint64_t>(Limits::max())) {
        return core::fail("invalid value: integer `{}` out of range", value.non_negative);
      }
      return static_cast<T>(value.non_negative);
    case Value::Kind::kNegative:
      // "-0" is read as an integer with a minus sign; it is not negative.
      if (value.negative == 0) return T{0};
      if constexpr (std::is_unsigned_v<T>) {
        return core::fail("invalid value: integer `{}`, expected a non-negative integer", value.negative);
      } else {
        if (value.negative < static_cast<int64_t>(Limits::min())) {
          return core::fail("invalid value: integer `{}` out of range", value.negative);
        }
        return static_cast<T>(value.negative);
      }
    default:
      return core::fail("invalid type: expected an integer");
  }
}

}  // namespace detail

// The field of `Member` (a pointer to a data member) under the given name.
template <auto Member>
constexpr Field<typename detail::MemberOf<decltype(Member)>::Record> field(std::string_view name,
                                                                           Presence presence = Presence::kDefault) {
  return {name, &detail::MemberIo<Member>::read_into, &detail::MemberIo<Member>::write_from, presence};
}

// Reads a record through its table of fields (rules at the top of this file).
template <class Rec, size_t N>
core::Result<Rec> read_record(const Value& value, const std::array<Field<Rec>, N>& fields) {
  Rec record{};
  std::array<bool, N> seen{};
  if (value.kind == Value::Kind::kObject) {
    for (const auto& [name, member] : value.members) {
      size_t i = 0;
      while (i < N && fields[i].name != name) ++i;
      if (i == N) continue;  // unknown member: skipped
      if (seen[i]) return core::fail("duplicate field `{}`", fields[i].name);
      seen[i] = true;
      if (auto st = fields[i].read(member, record); !st) return std::unexpected(std::move(st.error()));
    }
  } else if (value.kind == Value::Kind::kArray) {
    if (value.items.size() > N) {
      return core::fail("invalid length {}, expected at most {} elements", value.items.size(), N);
    }
    for (size_t i = 0; i < value.items.size(); ++i) {
      seen[i] = true;
      if (auto st = fields[i].read(value.items[i], record); !st) return std::unexpected(std::move(st.error()));
    }
  } else {
    return core::fail("invalid type: expected an object");
  }
  for (size_t i = 0; i < N; ++i) {
    if (!seen[i] && fields[i].presence == Presence::kRequired) return core::fail("missing field `{}`", fields[i].name);
  }
  return record;
}

template <class Rec, size_t N>
nlohmann::ordered_json write_record(const Rec& record, const std::array<Field<Rec>, N>& fields) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& f : fields) out[std::string(f.name)] = f.write(record);
  return out;
}

template <class T>
core::Result<T> read(const Value& value) {
  if constexpr (std::is_same_v<T, bool>) {
    if (value.kind != Value::Kind::kBool) return core::fail("invalid type: expected a boolean");
    return value.boolean;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (value.kind != Value::Kind::kString) return core::fail("invalid type: expected a string");
    return value.text;
  } else if constexpr (std::is_integral_v<T>) {
    return detail::read_integer<T>(value);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (value.kind == Value::Kind::kNull) return T{};
    auto inner = read<typename T::value_type>(value);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return T(std::move(*inner));
  } else if constexpr (detail::IsVector<T>::value) {
    if (value.kind != Value::Kind::kArray) return core::fail("invalid type: expected an array");
    T out;
    out.reserve(value.items.size());
    for (const Value& item : value.items) {
      auto got = read<typename T::value_type>(item);
      if (!got) return std::unexpected(std::move(got.error()));
      out.push_back(std::move(*got));
    }
    return out;
  } else {
    return read_record<T>(value, record_fields(std::type_identity<T>{}));
  }
}

template <class T>
nlohmann::ordered_json write(const T& value) {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
    return nlohmann::ordered_json(value);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    return nlohmann::ordered_json(static_cast<uint64_t>(value));
  } else if constexpr (std::is_integral_v<T>) {
    return nlohmann::ordered_json(static_cast<int64_t>(value));
  } else if constexpr (detail::IsOptional<T>::value) {
    if (!value) return nlohmann::ordered_json(nullptr);
    return write<typename T::value_type>(*value);
  } else if constexpr (detail::IsVector<T>::value) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : value) out.push_back(write<typename T::value_type>(item));
    return out;
  } else {
    return write_record(value, record_fields(std::type_identity<T>{}));
  }
}

// A JSON object read as a map from member name to value: every value must
// read, and of two members with the same name the later one is kept.
template <class T>
core::Result<std::map<std::string, T>> read_map(const Value& value) {
  if (value.kind != Value::Kind::kObject) return core::fail("invalid type: expected an object");
  std::map<std::string, T> out;
  for (const auto& [name, member] : value.members) {
    auto got = read<T>(member);
    if (!got) return std::unexpected(std::move(got.error()));
    out.insert_or_assign(name, std::move(*got));
  }
  return out;
}

// The map written as one object, members in the map's order.
template <class T>
nlohmann::ordered_json write_map(const std::map<std::string, T>& map) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [name, value] : map) out[name] = write<T>(value);
  return out;
}

}  // namespace varnel::local_json
