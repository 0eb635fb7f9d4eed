#include "macros/model.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "macros/texts.h"
#include "core/atomic_file.h"

namespace varnel::overlay::macros {

using local_json::Field;
using local_json::Presence;
using local_json::Value;
using Json = nlohmann::ordered_json;

// The record tables, found by the shared reader; defined below.
const std::array<Field<Input::Key>, 2>& record_fields(std::type_identity<Input::Key>);
const std::array<Field<Input::Stick>, 3>& record_fields(std::type_identity<Input::Stick>);
const std::array<Field<Step::Key>, 3>& record_fields(std::type_identity<Step::Key>);
const std::array<Field<Step::Wait>, 1>& record_fields(std::type_identity<Step::Wait>);
const std::array<Field<Step::Down>, 1>& record_fields(std::type_identity<Step::Down>);
const std::array<Field<Step::Up>, 1>& record_fields(std::type_identity<Step::Up>);
const std::array<Field<Macro>, 2>& record_fields(std::type_identity<Macro>);
const std::array<Field<SyncState>, 5>& record_fields(std::type_identity<SyncState>);
const std::array<Field<UnreadEntry>, 2>& record_fields(std::type_identity<UnreadEntry>);
const std::array<Field<Saved>, 3>& record_fields(std::type_identity<Saved>);
// The kinds live in namespaces of their own, where the reader looks.
namespace input_kind {
using macros::record_fields;
}
namespace step_kind {
using macros::record_fields;
}

namespace {

constexpr Presence kRequired = Presence::kRequired;

// A value that carries a kind: an object with that kind's name as its one
// member.
core::Result<std::pair<std::string_view, const Value*>> kind_of(const Value& value) {
  if (value.kind != Value::Kind::kObject) return core::fail("invalid type: expected an object");
  if (value.members.size() != 1) return core::fail("invalid length {}, expected one kind", value.members.size());
  return std::pair<std::string_view, const Value*>(value.members[0].first, &value.members[0].second);
}

template <class T>
core::Result<T> body_as(const Value& value) {
  return local_json::read<T>(value);
}

// The members of a `Rec` body that its table does not name.
template <class Rec>
Unread unknown_members(const Value& value) {
  Unread out;
  if (value.kind != Value::Kind::kObject) return out;
  const auto& fields = record_fields(std::type_identity<Rec>{});
  for (const auto& [name, member] : value.members) {
    if (std::ranges::none_of(fields, [&](const auto& f) { return f.name == name; })) {
      out[name] = local_json::to_json(member);
    }
  }
  return out;
}

// A written body with the unknown members it was read with, after the
// known ones.
Json with_unread(Json body, const Unread& unread) {
  if (unread.is_object()) {
    for (const auto& [name, member] : unread.items()) body[name] = member;
  }
  return body;
}

Json tagged(std::string_view kind, Json body) {
  Json out = Json::object();
  out[std::string(kind)] = std::move(body);
  return out;
}

core::Result<Input> read_input(const Value& value) {
  auto kind = kind_of(value);
  if (!kind) return std::unexpected(std::move(kind.error()));
  const auto [name, body] = *kind;
  auto wrap = [body](auto got) -> core::Result<Input> {
    if (!got) return std::unexpected(std::move(got.error()));
    return Input{std::move(*got), unknown_members<std::decay_t<decltype(*got)>>(*body)};
  };
  if (name == "Key") return wrap(body_as<Input::Key>(*body));
  if (name == "Mouse") {
    auto button = body_as<uint8_t>(*body);
    if (!button) return std::unexpected(std::move(button.error()));
    return Input{Input::Mouse{*button}};
  }
  if (name == "Pad") {
    auto mask = body_as<uint32_t>(*body);
    if (!mask) return std::unexpected(std::move(mask.error()));
    return Input{Input::Pad{*mask}};
  }
  if (name == "Stick") return wrap(body_as<Input::Stick>(*body));
  return core::fail("unknown variant `{}`", name);
}

Json write_input(const Input& input) {
  return std::visit(
      [&input](const auto& k) -> Json {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Input::Key>) return tagged("Key", with_unread(local_json::write(k), input.unread));
        if constexpr (std::is_same_v<K, Input::Mouse>) return tagged("Mouse", Json(uint64_t{k.button}));
        if constexpr (std::is_same_v<K, Input::Pad>) return tagged("Pad", Json(uint64_t{k.mask}));
        if constexpr (std::is_same_v<K, Input::Stick>) {
          return tagged("Stick", with_unread(local_json::write(k), input.unread));
        }
      },
      input.kind);
}

template <class Rec>
core::Status read_input_into(const Value& value, Rec& rec) {
  auto got = read_input(value);
  if (!got) return std::unexpected(std::move(got.error()));
  rec.input = std::move(*got);
  return {};
}
template <class Rec>
Json write_input_of(const Rec& rec) {
  return write_input(rec.input);
}

core::Result<Step> read_step(const Value& value) {
  auto kind = kind_of(value);
  if (!kind) return std::unexpected(std::move(kind.error()));
  const auto [name, body] = *kind;
  auto wrap = [body](auto got) -> core::Result<Step> {
    if (!got) return std::unexpected(std::move(got.error()));
    return Step{std::move(*got), unknown_members<std::decay_t<decltype(*got)>>(*body)};
  };
  if (name == "Key") return wrap(body_as<Step::Key>(*body));
  if (name == "Wait") return wrap(body_as<Step::Wait>(*body));
  if (name == "Down") return wrap(body_as<Step::Down>(*body));
  if (name == "Up") return wrap(body_as<Step::Up>(*body));
  return core::fail("unknown variant `{}`", name);
}

Json write_step(const Step& step) {
  return std::visit(
      [&step](const auto& k) -> Json {
        using K = std::decay_t<decltype(k)>;
        Json body = with_unread(local_json::write(k), step.unread);
        if constexpr (std::is_same_v<K, Step::Key>) return tagged("Key", std::move(body));
        if constexpr (std::is_same_v<K, Step::Wait>) return tagged("Wait", std::move(body));
        if constexpr (std::is_same_v<K, Step::Down>) return tagged("Down", std::move(body));
        if constexpr (std::is_same_v<K, Step::Up>) return tagged("Up", std::move(body));
      },
      step.kind);
}

core::Status read_steps(const Value& value, Macro& macro) {
  if (value.kind != Value::Kind::kArray) return core::fail("invalid type: expected an array");
  macro.steps.clear();
  macro.steps.reserve(value.items.size());
  for (const Value& item : value.items) {
    auto step = read_step(item);
    if (!step) return std::unexpected(std::move(step.error()));
    macro.steps.push_back(std::move(*step));
  }
  return {};
}
Json write_steps(const Macro& macro) {
  Json out = Json::array();
  for (const Step& step : macro.steps) out.push_back(write_step(step));
  return out;
}

core::Status read_macros(const Value& value, Saved& saved) {
  if (value.kind != Value::Kind::kArray) return core::fail("invalid type: expected an array");
  saved.macros.clear();
  saved.macros.reserve(value.items.size());
  for (const Value& item : value.items) {
    auto macro = read_macro(item);
    if (!macro) return std::unexpected(std::move(macro.error()));
    saved.macros.push_back(std::move(*macro));
  }
  return {};
}
Json write_macros(const Saved& saved) {
  Json out = Json::array();
  for (const Macro& macro : saved.macros) out.push_back(write_macro(macro));
  return out;
}

// A place that does not read costs the entry its place, not the file its
// reading.
core::Status read_place(const Value& value, UnreadEntry& kept) {
  auto place = local_json::read<uint64_t>(value);
  kept.after = place ? *place : kAtEnd;
  return {};
}
Json write_place(const UnreadEntry& kept) { return Json(kept.after); }

core::Status read_entry(const Value& value, UnreadEntry& kept) {
  kept.entry = keep(value);
  return {};
}
Json write_entry(const UnreadEntry& kept) { return kept.entry.json(); }

// A record the file's reading left as text is read here, its entry left
// as text in turn.
core::Result<UnreadEntry> read_kept_record(const Value& value) {
  if (value.kind != Value::Kind::kRaw) return local_json::read<UnreadEntry>(value);
  auto record = local_json::parse(value.text, 1);
  if (!record) return std::unexpected(std::move(record.error()));
  return local_json::read<UnreadEntry>(*record);
}

core::Status read_unread(const Value& value, Saved& saved) {
  if (value.kind != Value::Kind::kArray) return core::fail("invalid type: expected an array");
  saved.unread.clear();
  saved.unread.reserve(value.items.size());
  for (const Value& item : value.items) {
    auto kept = read_kept_record(item);
    if (!kept) return std::unexpected(std::move(kept.error()));
    saved.unread.push_back(std::move(*kept));
  }
  return {};
}
Json write_unread(const Saved& saved) { return local_json::write(saved.unread); }

core::Status read_names(const Value& value, SyncState& sync) {
  sync.names.reset();
  // The file's reading leaves the list, a level below `sync`, as text.
  if (value.kind == Value::Kind::kRaw) {
    auto tree = local_json::parse(value.text);
    if (tree) (void)read_names(*tree, sync);
    return {};
  }
  auto names = local_json::read<NameHashes>(value);
  if (names) sync.names = name_set(std::move(*names));
  return {};
}
// Absent is left out of the file by its builder.
Json write_names(const SyncState& sync) { return sync.names ? local_json::write(*sync.names) : Json(nullptr); }

}  // namespace

// ---- Record tables, in the file's member order

const std::array<Field<Input::Key>, 2>& record_fields(std::type_identity<Input::Key>) {
  static const std::array<Field<Input::Key>, 2> fields{
      local_json::field<&Input::Key::sc>("sc", kRequired),
      local_json::field<&Input::Key::ext>("ext", kRequired),
  };
  return fields;
}

const std::array<Field<Input::Stick>, 3>& record_fields(std::type_identity<Input::Stick>) {
  static const std::array<Field<Input::Stick>, 3> fields{
      local_json::field<&Input::Stick::right>("right", kRequired),
      local_json::field<&Input::Stick::x>("x", kRequired),
      local_json::field<&Input::Stick::y>("y", kRequired),
  };
  return fields;
}

const std::array<Field<Step::Key>, 3>& record_fields(std::type_identity<Step::Key>) {
  static const std::array<Field<Step::Key>, 3> fields{
      Field<Step::Key>{"input", &read_input_into<Step::Key>, &write_input_of<Step::Key>, kRequired},
      local_json::field<&Step::Key::mods>("mods", kRequired),
      local_json::field<&Step::Key::hold_ms>("hold_ms", kRequired),
  };
  return fields;
}

const std::array<Field<Step::Wait>, 1>& record_fields(std::type_identity<Step::Wait>) {
  static const std::array<Field<Step::Wait>, 1> fields{local_json::field<&Step::Wait::ms>("ms", kRequired)};
  return fields;
}

const std::array<Field<Step::Down>, 1>& record_fields(std::type_identity<Step::Down>) {
  static const std::array<Field<Step::Down>, 1> fields{
      Field<Step::Down>{"input", &read_input_into<Step::Down>, &write_input_of<Step::Down>, kRequired}};
  return fields;
}

const std::array<Field<Step::Up>, 1>& record_fields(std::type_identity<Step::Up>) {
  static const std::array<Field<Step::Up>, 1> fields{
      Field<Step::Up>{"input", &read_input_into<Step::Up>, &write_input_of<Step::Up>, kRequired}};
  return fields;
}

const std::array<Field<Macro>, 2>& record_fields(std::type_identity<Macro>) {
  static const std::array<Field<Macro>, 2> fields{
      local_json::field<&Macro::name>("name", kRequired),
      Field<Macro>{"steps", &read_steps, &write_steps, kRequired},
  };
  return fields;
}

const std::array<Field<SyncState>, 5>& record_fields(std::type_identity<SyncState>) {
  static const std::array<Field<SyncState>, 5> fields{
      local_json::field<&SyncState::account>("account"),
      local_json::field<&SyncState::synced_ms>("synced_ms"),
      local_json::field<&SyncState::dirty>("dirty"),
      local_json::field<&SyncState::rev>("rev"),
      Field<SyncState>{"name_hashes", &read_names, &write_names},
  };
  return fields;
}

const std::array<Field<UnreadEntry>, 2>& record_fields(std::type_identity<UnreadEntry>) {
  static const std::array<Field<UnreadEntry>, 2> fields{
      Field<UnreadEntry>{"after", &read_place, &write_place},
      Field<UnreadEntry>{"entry", &read_entry, &write_entry, kRequired},
  };
  return fields;
}

const std::array<Field<Saved>, 3>& record_fields(std::type_identity<Saved>) {
  static const std::array<Field<Saved>, 3> fields{
      Field<Saved>{"macros", &read_macros, &write_macros},
      local_json::field<&Saved::sync>("sync"),
      Field<Saved>{"unread", &read_unread, &write_unread},
  };
  return fields;
}

// ---- The file

KeptJson::KeptJson(const nlohmann::ordered_json& json)
    : text_(json.dump(-1, ' ', false, Json::error_handler_t::replace)) {}

KeptJson KeptJson::from_checked(std::string text) {
  KeptJson kept;
  kept.text_ = std::move(text);
  return kept;
}

Json KeptJson::json() const { return Json::parse(text_); }

KeptJson keep(const Value& value) {
  if (value.kind == Value::Kind::kRaw) return KeptJson::from_checked(value.text);
  return KeptJson(local_json::to_json(value));
}

core::Result<Macro> read_macro(const Value& value) {
  if (value.kind == Value::Kind::kRaw) {
    auto tree = local_json::parse(value.text);
    if (!tree) return std::unexpected(std::move(tree.error()));
    return read_macro(*tree);
  }
  auto macro = local_json::read<Macro>(value);
  if (macro) macro->unread = unknown_members<Macro>(value);
  return macro;
}

Json write_macro(const Macro& macro) { return with_unread(local_json::write(macro), macro.unread); }

void for_each_entry(const MacroList& macros, const UnreadList& unread,
                    const std::function<void(const Macro*, const KeptJson*)>& visit) {
  // By place; of entries at one place, in their order. A place past the
  // end (readable entries deleted since) is the end.
  std::vector<const UnreadEntry*> kept;
  kept.reserve(unread.size());
  for (const UnreadEntry& u : unread) kept.push_back(&u);
  const auto place = [&](const UnreadEntry* u) { return std::min<uint64_t>(u->after, macros.size()); };
  std::ranges::stable_sort(kept, {}, place);
  auto next = kept.begin();
  for (size_t i = 0; i <= macros.size(); ++i) {
    for (; next != kept.end() && place(*next) == i; ++next) visit(nullptr, &(*next)->entry);
    if (i < macros.size()) visit(&macros[i], nullptr);
  }
}

Json write_entries(const MacroList& macros, const UnreadList& unread) {
  Json out = Json::array();
  for_each_entry(macros, unread, [&out](const Macro* macro, const KeptJson* kept) {
    out.push_back(macro ? write_macro(*macro) : kept->json());
  });
  return out;
}

namespace {

// How many containers deep a value reaches, itself included.
size_t depth_of(const Json& value) {
  if (!value.is_structured()) return 0;
  size_t deepest = 0;
  for (const Json& item : value) deepest = std::max(deepest, depth_of(item));
  return deepest + 1;
}

// The same, of a value's JSON text.
size_t text_depth(std::string_view json) {
  size_t depth = 0;
  size_t deepest = 0;
  bool in_text = false;
  bool escaped = false;
  for (const char c : json) {
    if (in_text) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_text = false;
      }
    } else if (c == '"') {
      in_text = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// The file's compact text, built part by part, so that a list past what
// the reader takes costs no more than the limit to find out. Compact parts
// put together are the compact text of the whole.
class FileText {
 public:
  // `part` inside `enclosing` containers.
  core::Status add(const Json& part, size_t enclosing) {
    if (enclosing + depth_of(part) > local_json::kMaxDepth) return core::fail(texts::kFileTooDeep, local_json::kMaxDepth);
    return add(part.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  // A kept entry with its place, inside `enclosing` containers, written
  // from its text as UnreadEntry's table writes it.
  core::Status add(const UnreadEntry& kept, size_t enclosing) {
    if (enclosing + 1 + text_depth(kept.entry.text()) > local_json::kMaxDepth) {
      return core::fail(texts::kFileTooDeep, local_json::kMaxDepth);
    }
    if (auto st = add(fmt::format(R"({{"after":{},"entry":)", kept.after)); !st) return st;
    if (auto st = add(kept.entry.text()); !st) return st;
    return add("}");
  }
  core::Status add(std::string_view raw) {
    text_ += raw;
    if (text_.size() > core::kMaxStoreFile) return core::fail(texts::kFileTooLarge, core::kMaxStoreFile);
    return {};
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// The members in the order of Saved's table; "unread" only when it holds
// an entry, so that a file without any keeps the form it always had.
core::Result<std::string> build_file(const MacroList& macros, const SyncState& sync, const UnreadList& unread) {
  FileText text;
  auto list = [&text](const auto& items, auto write) -> core::Status {
    if (auto st = text.add("["); !st) return st;
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) {
        if (auto st = text.add(","); !st) return st;
      }
      // Inside the file's object and this array.
      if (auto st = text.add(write(items[i]), 2); !st) return st;
    }
    return text.add("]");
  };
  core::Status built = text.add(R"({"macros":)");
  if (built) built = list(macros, [](const Macro& m) { return write_macro(m); });
  if (built) built = text.add(R"(,"sync":)");
  if (built) {
    Json sync_member = local_json::write(sync);
    if (!sync.names) sync_member.erase("name_hashes");
    built = text.add(sync_member, 1);
  }
  if (built && !unread.empty()) {
    built = text.add(R"(,"unread":)");
    if (built) built = list(unread, [](const UnreadEntry& u) -> const UnreadEntry& { return u; });
  }
  if (built) built = text.add("}");
  if (!built) return std::unexpected(std::move(built.error()));
  return text.take();
}

// A kept entry read as a macro, if it is one.
core::Result<Macro> read_kept(const KeptJson& kept) {
  auto tree = local_json::parse(kept.text());
  if (!tree) return std::unexpected(std::move(tree.error()));
  return read_macro(*tree);
}

// Kept entries that read as macros (an earlier version could not read
// them) become macros at their places; the others keep theirs, counted
// among the list as it now stands.
void settle(Saved& saved) {
  if (saved.unread.empty()) return;
  const size_t count = saved.macros.size();
  const auto place = [count](const UnreadEntry& u) { return std::min<uint64_t>(u.after, count); };
  std::ranges::stable_sort(saved.unread, {}, place);
  MacroList macros;
  macros.reserve(count + saved.unread.size());
  UnreadList unread;
  auto next = saved.unread.begin();
  for (size_t i = 0; i <= count; ++i) {
    for (; next != saved.unread.end() && place(*next) == i; ++next) {
      if (auto macro = read_kept(next->entry)) {
        macros.push_back(std::move(*macro));
      } else {
        unread.push_back({macros.size(), std::move(next->entry)});
      }
    }
    if (i < count) macros.push_back(std::move(saved.macros[i]));
  }
  saved.macros = std::move(macros);
  saved.unread = std::move(unread);
}

}  // namespace

core::Result<std::string> format_saved(const Saved& saved) {
  return build_file(saved.macros, saved.sync, saved.unread);
}

core::Result<std::string> format_saved(const MacroList& macros, const SyncState& sync, const UnreadList& unread) {
  return build_file(macros, sync, unread);
}

core::Status fits_file(const MacroList& macros, const SyncState& sync, const UnreadList& unread) {
  auto text = build_file(macros, sync, unread);
  if (!text) return std::unexpected(std::move(text.error()));
  return {};
}

core::Result<Saved> parse_saved(std::string_view text) {
  // The file's object and its lists as a tree; each macro and kept entry
  // below them is read from its own text, so a large file never stands
  // whole as a tree.
  auto tree = local_json::parse(text, 2);
  if (!tree) return std::unexpected(std::move(tree.error()));
  auto saved = local_json::read<Saved>(*tree);
  if (!saved) return saved;
  settle(*saved);
  // An earlier version kept no names: the list it last wrote stands for
  // them, as its merge counted every local name as known. Taken now, before
  // a save replaces the list.
  if (!saved->sync.names && !saved->sync.account.empty()) saved->sync.names = name_hashes(saved->macros);
  return saved;
}

uint64_t name_hash(std::string_view name) {
  uint64_t hash = 14695981039346656037ull;
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

NameHashes name_set(NameHashes hashes) {
  std::ranges::sort(hashes);
  hashes.erase(std::ranges::unique(hashes).begin(), hashes.end());
  return hashes;
}

NameHashes name_hashes(const MacroList& list) {
  NameHashes out;
  out.reserve(list.size());
  for (const Macro& m : list) out.push_back(name_hash(m.name));
  return name_set(std::move(out));
}

NameHashes synced_names(const Saved& saved) {
  if (saved.sync.account.empty()) return {};
  return saved.sync.names ? *saved.sync.names : name_hashes(saved.macros);
}

namespace {

// The number of a name the recorder gave ("Enregistrement 12"), if it is
// one.
std::optional<uint64_t> recording_number(std::string_view name) {
  const std::string_view form = texts::kRecordingName;
  const std::string_view prefix = form.substr(0, form.find("{}"));
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = name.substr(prefix.size());
  if (digits.empty() || digits.size() > 19 || digits[0] == '0') return std::nullopt;
  if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return std::stoull(std::string(digits));
}

// The first name in the family of `name` that `taken` refuses: the
// recorder's next free number for a recording, else " (2)", " (3)"...
template <class Taken>
std::string free_name(const std::string& name, Taken taken) {
  const bool recording = recording_number(name).has_value();
  for (uint64_t n = recording ? 1 : 2;; ++n) {
    std::string candidate = recording ? fmt::format(fmt::runtime(texts::kRecordingName), n)
                                      : fmt::format(fmt::runtime(texts::kNumberedName), name, n);
    if (!taken(candidate)) return candidate;
  }
}

}  // namespace

MacroList merge(MacroList local, MacroList remote, const NameHashes& synced) {
  // Local macros stand before `own`, the remote ones added after.
  const size_t own = local.size();
  const auto at = [](MacroList& list, size_t i) { return list.begin() + static_cast<std::ptrdiff_t>(i); };
  const auto is_synced = [&synced](const std::string& name) {
    return std::ranges::binary_search(synced, name_hash(name));
  };
  const auto held = [&](const std::string& name, size_t from, size_t to) {
    return std::any_of(at(local, from), at(local, to), [&name](const Macro& m) { return m.name == name; });
  };
  const auto same_steps = [](const Macro& a, const Macro& b) { return a.steps == b.steps && a.unread == b.unread; };
  for (size_t r = 0; r < remote.size(); ++r) {
    Macro& macro = remote[r];
    // Of several remote macros with one name only the first is added.
    if (held(macro.name, own, local.size())) continue;
    if (!held(macro.name, 0, own)) {
      local.push_back(std::move(macro));
      continue;
    }
    // One macro, changed on either side or both: the local version.
    if (is_synced(macro.name)) continue;
    // This very macro already: the device's own, which a push stored
    // though the device never kept the answer.
    if (std::any_of(at(local, 0), at(local, own), [&macro](const Macro& m) { return m == macro; })) continue;
    // Two macros made apart under one name. The server's keeps the name
    // that every other device knows it by; the local one gives way.
    const auto taken = [&](const std::string& name) {
      return held(name, 0, local.size()) ||
             std::any_of(at(remote, r), remote.end(), [&name](const Macro& m) { return m.name == name; });
    };
    for (size_t l = 0; l < own; ++l) {
      Macro& mine = local[l];
      if (mine.name != macro.name) continue;
      // An earlier merge may have renamed it so already, in a list this
      // one has not seen yet (a save made during a pass, a list pending
      // in the overlay): it takes that name back, and that copy goes.
      const auto renamed = [&](const Macro& m) {
        return m.name != macro.name && !is_synced(m.name) && same_steps(m, mine);
      };
      auto added = std::find_if(at(local, own), local.end(), renamed);
      if (added != local.end()) {
        mine.name = std::move(added->name);
        local.erase(added);
        continue;
      }
      auto coming = std::find_if(at(remote, r + 1), remote.end(),
                                 [&](const Macro& m) { return renamed(m) && !held(m.name, 0, own); });
      mine.name = coming != remote.end() ? coming->name : free_name(mine.name, taken);
    }
    local.push_back(std::move(macro));
  }
  return local;
}

MacroList merge(MacroList local, MacroList remote) {
  const NameHashes every = name_hashes(local);
  return merge(std::move(local), std::move(remote), every);
}

}  // namespace varnel::overlay::macros
