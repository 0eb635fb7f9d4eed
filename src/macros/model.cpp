#include "macros/model.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>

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
const std::array<Field<SyncState>, 6>& record_fields(std::type_identity<SyncState>);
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

// The bookkeeping arrays are read by parse_saved, once the list they
// belong to is known, straight from their text (see read_bookkeeping);
// the table only knows them, so that one given twice makes the file
// unreadable like any member. Written by the file's builder as text.
core::Status read_later(const Value&, SyncState&) { return {}; }
Json written_as_text(const SyncState&) { return Json(nullptr); }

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

// The members the bookkeeping arrays stand at.
constexpr std::string_view kNamesMember = "name_hashes";
constexpr std::string_view kPrintsMember = "macro_prints";
constexpr size_t kNamesAt = 4;
constexpr size_t kPrintsAt = 5;

const std::array<Field<SyncState>, 6>& record_fields(std::type_identity<SyncState>) {
  static const std::array<Field<SyncState>, 6> fields{
      local_json::field<&SyncState::account>("account"),
      local_json::field<&SyncState::synced_ms>("synced_ms"),
      local_json::field<&SyncState::dirty>("dirty"),
      local_json::field<&SyncState::rev>("rev"),
      Field<SyncState>{kNamesMember, &read_later, &written_as_text},
      Field<SyncState>{kPrintsMember, &read_later, &written_as_text},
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
  explicit FileText(size_t limit) : limit_(limit) {}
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
    if (text_.size() > limit_) return core::fail(texts::kFileTooLarge, limit_);
    return {};
  }
  std::string take() { return std::move(text_); }

 private:
  size_t limit_;
  std::string text_;
};

// One unsigned integer and the comma before it, unless it is the first.
void add_integer(std::string& out, uint64_t value, bool first) {
  if (!first) out += ',';
  std::array<char, 20> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), end);
}

// The bookkeeping arrays are written from their integers, not through a
// tree of them; a name member only when there is something to write.
core::Status add_sync(FileText& text, const SyncState& sync) {
  Json scalars = local_json::write(sync);
  scalars.erase(std::string(kNamesMember));
  scalars.erase(std::string(kPrintsMember));
  std::string out = scalars.dump(-1, ' ', false, Json::error_handler_t::replace);
  out.pop_back();  // the closing brace, which comes after the arrays
  if (sync.names) {
    out += fmt::format(R"(,"{}":[)", kNamesMember);
    for (size_t i = 0; i < sync.names->size(); ++i) add_integer(out, (*sync.names)[i], i == 0);
    out += ']';
  }
  if (sync.prints) {
    out += fmt::format(R"(,"{}":[)", kPrintsMember);
    for (size_t i = 0; i < sync.prints->size(); ++i) {
      add_integer(out, (*sync.prints)[i].name, i == 0);
      add_integer(out, (*sync.prints)[i].content, false);
    }
    out += ']';
  }
  out += '}';
  return text.add(out);
}

// The members in the order of Saved's table; "unread" only when it holds
// an entry, so that a file without any keeps the form it always had.
core::Result<std::string> build_file(const MacroList& macros, const SyncState& sync, const UnreadList& unread,
                                     size_t limit) {
  FileText text(limit);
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
  if (built) built = add_sync(text, sync);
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

namespace {
std::atomic<size_t> file_limit{core::kMaxStoreFile};
}  // namespace

size_t max_file_bytes() { return file_limit.load(std::memory_order_relaxed); }

void limit_file_for_test(std::optional<size_t> bytes) {
  file_limit.store(bytes.value_or(core::kMaxStoreFile), std::memory_order_relaxed);
}

core::Result<std::string> format_saved(const Saved& saved) {
  return build_file(saved.macros, saved.sync, saved.unread, max_file_bytes());
}

core::Result<std::string> format_saved(const MacroList& macros, const SyncState& sync, const UnreadList& unread,
                                       std::optional<size_t> limit) {
  return build_file(macros, sync, unread, limit.value_or(max_file_bytes()));
}

core::Status fits_file(const MacroList& macros, const SyncState& sync, const UnreadList& unread) {
  auto text = build_file(macros, sync, unread, max_file_bytes());
  if (!text) return std::unexpected(std::move(text.error()));
  return {};
}

namespace {

// The unsigned integers of a bookkeeping array, each given to `take`, read
// straight from the array's text: as a tree it would cost about a kilobyte
// an entry, and a damaged file may hold millions. False when it is no
// array of unsigned 64-bit integers; what `take` was given is then void.
template <class Take>
bool scan_integers(const Value& value, Take take) {
  if (value.kind == Value::Kind::kArray) {
    for (const Value& item : value.items) {
      if (item.kind != Value::Kind::kUnsigned) return false;
      take(item.non_negative);
    }
    return true;
  }
  // The file's reading left it as compact text, where an integer stands as
  // its digits: no sign, no space, no leading zero.
  if (value.kind != Value::Kind::kRaw) return false;
  std::string_view text = value.text;
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
  text = text.substr(1, text.size() - 2);
  for (size_t i = 0; i < text.size();) {
    uint64_t number = 0;
    const auto [end, error] = std::from_chars(text.data() + i, text.data() + text.size(), number);
    if (error != std::errc{} || end == text.data() + i) return false;
    take(number);
    i = static_cast<size_t>(end - text.data());
    if (i == text.size()) break;
    if (text[i] != ',' || i + 1 == text.size()) return false;
    ++i;
  }
  return true;
}

// The entries of one bookkeeping array worth keeping: at most `room`,
// those of a name the list holds first, then the others in their order.
template <class Entry>
class Keeper {
 public:
  Keeper(const std::unordered_set<uint64_t>& held, size_t room) : held_(held), room_(room) {}
  void add(const Entry& entry, uint64_t name) {
    std::vector<Entry>& into = held_.contains(name) ? held_entries_ : others_;
    if (into.size() < room_) into.push_back(entry);
  }
  std::vector<Entry> take() && {
    std::vector<Entry> out = std::move(held_entries_);
    for (size_t i = 0; i < others_.size() && out.size() < room_; ++i) out.push_back(others_[i]);
    std::ranges::sort(out);
    out.erase(std::ranges::unique(out).begin(), out.end());
    return out;
  }

 private:
  const std::unordered_set<uint64_t>& held_;
  size_t room_;
  std::vector<Entry> held_entries_;
  std::vector<Entry> others_;
};

// The member of a record at `name` in the object form, at `index` in the
// array form.
const Value* member_of_record(const Value& record, std::string_view name, size_t index) {
  if (record.kind == Value::Kind::kObject) {
    auto it = std::ranges::find(record.members, name, [](const auto& m) { return std::string_view(m.first); });
    return it == record.members.end() ? nullptr : &it->second;
  }
  if (record.kind == Value::Kind::kArray && index < record.items.size()) return &record.items[index];
  return nullptr;
}

// The bookkeeping of the last synchronisation, once `saved` holds the list
// it belongs to. It never costs more than that list: a pass writes one
// entry per macro it stored, so at most as many are kept as the list holds
// macros, those of names the list holds first (an entry of a name no
// longer held, the list having lost macros since, only keeps a free name
// off that name). An array that does not read is taken as absent.
void read_bookkeeping(const Value& file, Saved& saved) {
  const Value* sync = member_of_record(file, "sync", 1);
  const Value* names = sync ? member_of_record(*sync, kNamesMember, kNamesAt) : nullptr;
  const Value* prints = sync ? member_of_record(*sync, kPrintsMember, kPrintsAt) : nullptr;
  std::unordered_set<uint64_t> held;
  held.reserve(saved.macros.size());
  for (const Macro& m : saved.macros) held.insert(name_hash(m.name));
  const size_t room = saved.macros.size();
  if (prints) {
    Keeper<SyncedPrint> kept(held, room);
    // Name, then content.
    uint64_t name = 0;
    bool halfway = false;
    const bool read = scan_integers(*prints, [&](uint64_t value) {
      if (!halfway) name = value;
      if (halfway) kept.add(SyncedPrint{name, value}, name);
      halfway = !halfway;
    });
    if (read && !halfway) saved.sync.prints = std::move(kept).take();
  }
  if (saved.sync.prints) {
    NameHashes of_prints;
    of_prints.reserve(saved.sync.prints->size());
    for (const SyncedPrint& p : *saved.sync.prints) of_prints.push_back(p.name);
    saved.sync.names = name_set(std::move(of_prints));
  } else if (names) {
    Keeper<uint64_t> kept(held, room);
    if (scan_integers(*names, [&](uint64_t value) { kept.add(value, value); })) saved.sync.names = std::move(kept).take();
  }
  // An earlier version kept no names: the list it last wrote stands for
  // them, as its merge counted every local name as known. Taken now, before
  // a save replaces the list.
  if (!saved.sync.names && !saved.sync.account.empty()) saved.sync.names = name_hashes(saved.macros);
}

}  // namespace

core::Result<Saved> parse_saved(std::string_view text) {
  // The file's object and its lists as a tree; each macro and kept entry
  // below them is read from its own text, so a large file never stands
  // whole as a tree.
  auto tree = local_json::parse(text, 2);
  if (!tree) return std::unexpected(std::move(tree.error()));
  auto saved = local_json::read<Saved>(*tree);
  if (!saved) return saved;
  settle(*saved);
  read_bookkeeping(*tree, *saved);
  return saved;
}

namespace {

constexpr uint64_t kFnvOffset = 14695981039346656037ULL;
constexpr uint64_t kFnvPrime = 1099511628211ULL;

// 64-bit FNV-1a over bytes.
uint64_t fnv1a(std::string_view bytes) {
  uint64_t hash = kFnvOffset;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= kFnvPrime;
  }
  return hash;
}

// One value into a running print: splitmix64's finaliser over both.
uint64_t mix(uint64_t print, uint64_t value) {
  uint64_t z = print ^ (value + 0x9e3779b97f4a7c15ULL + (print << 6) + (print >> 2));
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Kept members by their compact text, members in their order.
uint64_t mix_unread(uint64_t print, const Unread& unread) {
  if (unread.is_null()) return mix(print, 0);
  return mix(mix(print, 1), fnv1a(unread.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

uint64_t print_input(uint64_t print, const Input& input) {
  print = mix(print, input.kind.index());
  print = std::visit(
      [print](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, Input::Key>) return mix(mix(print, kind.sc), kind.ext ? 1 : 0);
        if constexpr (std::is_same_v<Kind, Input::Mouse>) return mix(print, kind.button);
        if constexpr (std::is_same_v<Kind, Input::Pad>) return mix(print, kind.mask);
        if constexpr (std::is_same_v<Kind, Input::Stick>) {
          return mix(mix(mix(print, kind.right ? 1 : 0), static_cast<uint8_t>(kind.x)), static_cast<uint8_t>(kind.y));
        }
      },
      input.kind);
  return mix_unread(print, input.unread);
}

uint64_t print_step(uint64_t print, const Step& step) {
  print = mix(print, step.kind.index());
  print = std::visit(
      [print](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, Step::Key>) {
          return mix(mix(print_input(print, kind.input), kind.mods), kind.hold_ms);
        }
        if constexpr (std::is_same_v<Kind, Step::Wait>) return mix(print, kind.ms);
        if constexpr (std::is_same_v<Kind, Step::Down> || std::is_same_v<Kind, Step::Up>) {
          return print_input(print, kind.input);
        }
      },
      step.kind);
  return mix_unread(print, step.unread);
}

// Where every content print starts: "macro" in ASCII.
constexpr uint64_t kContentSeed = 0x6d6163726fULL;

}  // namespace

uint64_t name_hash(std::string_view name) { return fnv1a(name); }

uint64_t content_print(const Macro& macro) {
  uint64_t print = kContentSeed;
  for (const Step& step : macro.steps) print = print_step(print, step);
  return mix_unread(mix(print, macro.steps.size()), macro.unread);
}

uint64_t macro_print(const Macro& macro) { return mix(name_hash(macro.name), content_print(macro)); }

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

SyncedPrints synced_prints(const MacroList& list) {
  SyncedPrints out;
  out.reserve(list.size());
  for (const Macro& m : list) out.push_back({name_hash(m.name), content_print(m)});
  std::ranges::sort(out);
  out.erase(std::ranges::unique(out).begin(), out.end());
  return out;
}

Synced synced_of(const Saved& saved) {
  if (saved.sync.account.empty()) return Synced{{}, SyncedPrints{}};
  return Synced{saved.sync.names ? *saved.sync.names : name_hashes(saved.macros), saved.sync.prints};
}

Synced synced_of(const MacroList& list) { return Synced{name_hashes(list), synced_prints(list)}; }

void record_synced(SyncState& sync, const MacroList& list) {
  sync.names = name_hashes(list);
  sync.prints = synced_prints(list);
}

}  // namespace varnel::overlay::macros
