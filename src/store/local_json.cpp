#include "store/local_json.h"

#include <time.h>

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "core/atomic_file.h"
#include "core/log.h"
#include "core/text.h"

namespace varnel::local_json {

// The module's French texts.
namespace text {
constexpr const char* kKeptAside = "fichier illisible mis de côté : {} renommé en {}";
constexpr const char* kNoFreeName = "aucun nom libre pour mettre {} de côté";
}  // namespace text

namespace {

// The JSON library's messages quote the bytes it read last ("last read:
// '…'"), which may stop inside a multi-byte character or be the invalid
// bytes themselves. These messages end up on the screen, so every one of
// them is made valid UTF-8 here.
std::string library_message(const std::exception& ex) { return core::utf8_lossy(std::string_view(ex.what())); }

// Builds the tree from the JSON library's SAX events. The library's parser
// is iterative; the depth limit keeps our own recursive tree within bounds.
// Containers below `tree_depth` levels are written out as compact text
// instead, in the JSON library's own compact form.
class TreeBuilder {
 public:
  TreeBuilder(size_t tree_depth, size_t max_depth) : tree_depth_(std::min(tree_depth, kMaxDepth)), max_depth_(max_depth) {}

  using Json = nlohmann::json;
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() {
    if (raw()) return raw_scalar("null");
    return add(Value{});
  }
  bool boolean(bool b) {
    if (raw()) return raw_scalar(b ? "true" : "false");
    Value v;
    v.kind = Value::Kind::kBool;
    v.boolean = b;
    return add(std::move(v));
  }
  bool number_integer(number_integer_t n) {
    if (raw()) return raw_scalar(fmt::format("{}", n));
    Value v;
    v.kind = Value::Kind::kNegative;
    v.negative = n;
    return add(std::move(v));
  }
  bool number_unsigned(number_unsigned_t n) {
    if (raw()) return raw_scalar(fmt::format("{}", n));
    Value v;
    v.kind = Value::Kind::kUnsigned;
    v.non_negative = n;
    return add(std::move(v));
  }
  bool number_float(number_float_t n, const string_t&) {
    if (raw()) return raw_scalar(nlohmann::ordered_json(n).dump());
    Value v;
    v.kind = Value::Kind::kFloat;
    v.real = n;
    return add(std::move(v));
  }
  bool string(string_t& s) {
    if (raw()) return raw_scalar(quoted(s));
    Value v;
    v.kind = Value::Kind::kString;
    v.text = std::move(s);
    return add(std::move(v));
  }
  bool binary(binary_t&) {
    error_ = "binary value in JSON text";
    return false;
  }
  bool start_object(std::size_t) { return open(Value::Kind::kObject); }
  bool key(string_t& k) {
    if (raw()) {
      separate();
      raw_ += quoted(k);
      raw_ += ':';
      after_key_ = true;
      return true;
    }
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close('}'); }
  bool start_array(std::size_t) { return open(Value::Kind::kArray); }
  bool end_array() { return close(']'); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = library_message(ex);
    return false;
  }

  const std::string& error() const { return error_; }
  Value take() { return std::move(root_); }

 private:
  // Adds a value to the open container (or makes it the root) and gives
  // where it now lives. The parent is not touched again while a child is
  // open, so the pointers on the stack stay valid.
  Value* place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *stack_.back();
    if (parent.kind == Value::Kind::kArray) {
      parent.items.push_back(std::move(v));
      return &parent.items.back();
    }
    parent.members.emplace_back(std::move(key_), std::move(v));
    key_.clear();
    return &parent.members.back().second;
  }
  bool add(Value v) {
    place(std::move(v));
    return true;
  }
  bool open(Value::Kind kind) {
    if (stack_.size() + raw_open_.size() >= max_depth_) {
      error_ = "nesting too deep";
      return false;
    }
    if (raw() || stack_.size() >= tree_depth_) {
      separate();
      raw_ += kind == Value::Kind::kObject ? '{' : '[';
      raw_open_.push_back(true);
      return true;
    }
    Value v;
    v.kind = kind;
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close(char bracket) {
    if (raw()) {
      raw_ += bracket;
      raw_open_.pop_back();
      if (!raw()) {
        Value v;
        v.kind = Value::Kind::kRaw;
        v.text = std::exchange(raw_, {});
        return add(std::move(v));
      }
      return true;
    }
    if (!stack_.empty()) stack_.pop_back();
    return true;
  }

  bool raw() const { return !raw_open_.empty(); }
  // A comma before every element or member of a raw container but its
  // first; none between a key and its value.
  void separate() {
    if (!raw()) return;
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!raw_open_.back()) raw_ += ',';
    raw_open_.back() = false;
  }
  bool raw_scalar(std::string_view written) {
    separate();
    raw_ += written;
    return true;
  }
  static std::string quoted(const std::string& text) {
    return nlohmann::ordered_json(text).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }

  size_t tree_depth_;
  size_t max_depth_;
  Value root_;
  std::vector<Value*> stack_;
  std::string key_;
  std::string error_;
  // The raw container being written, and for each of its open levels
  // whether nothing was written in it yet.
  std::string raw_;
  std::vector<bool> raw_open_;
  bool after_key_ = false;
};

}  // namespace

core::Result<Value> parse(std::string_view text) { return parse(text, kMaxDepth); }

core::Result<Value> parse(std::string_view text, size_t tree_depth) { return parse_wrapped(text, tree_depth, 0); }

core::Result<Value> parse_wrapped(std::string_view text, size_t tree_depth, size_t wrapping) {
  // The JSON library skips a leading byte order mark; these files are plain
  // JSON, which has none.
  if (text.starts_with("\xEF\xBB\xBF")) return core::fail("byte order mark before JSON text");
  TreeBuilder builder(tree_depth, kMaxDepth + wrapping);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& ex) {
    return core::fail("invalid JSON: {}", library_message(ex));
  }
  if (!ok) return core::fail("invalid JSON: {}", builder.error().empty() ? "parse aborted" : builder.error());
  return builder.take();
}

nlohmann::ordered_json to_json(const Value& value) {
  using Json = nlohmann::ordered_json;
  switch (value.kind) {
    case Value::Kind::kNull:
      return Json(nullptr);
    case Value::Kind::kBool:
      return Json(value.boolean);
    case Value::Kind::kNegative:
      return Json(value.negative);
    case Value::Kind::kUnsigned:
      return Json(value.non_negative);
    case Value::Kind::kFloat:
      return Json(value.real);
    case Value::Kind::kString:
      return Json(value.text);
    case Value::Kind::kArray: {
      Json out = Json::array();
      for (const Value& item : value.items) out.push_back(to_json(item));
      return out;
    }
    case Value::Kind::kObject: {
      Json out = Json::object();
      for (const auto& [name, member] : value.members) out[name] = to_json(member);
      return out;
    }
    case Value::Kind::kRaw:
      return Json::parse(value.text);
  }
  return Json(nullptr);
}

Value to_value(const nlohmann::ordered_json& json) {
  using Json = nlohmann::ordered_json;
  Value out;
  switch (json.type()) {
    case Json::value_t::boolean:
      out.kind = Value::Kind::kBool;
      out.boolean = json.get<bool>();
      break;
    case Json::value_t::number_integer:
      if (const int64_t n = json.get<int64_t>(); n < 0) {
        out.kind = Value::Kind::kNegative;
        out.negative = n;
      } else {
        out.kind = Value::Kind::kUnsigned;
        out.non_negative = static_cast<uint64_t>(n);
      }
      break;
    case Json::value_t::number_unsigned:
      out.kind = Value::Kind::kUnsigned;
      out.non_negative = json.get<uint64_t>();
      break;
    case Json::value_t::number_float:
      out.kind = Value::Kind::kFloat;
      out.real = json.get<double>();
      break;
    case Json::value_t::string:
      out.kind = Value::Kind::kString;
      out.text = json.get_ref<const std::string&>();
      break;
    case Json::value_t::array:
      out.kind = Value::Kind::kArray;
      out.items.reserve(json.size());
      for (const Json& item : json) out.items.push_back(to_value(item));
      break;
    case Json::value_t::object:
      out.kind = Value::Kind::kObject;
      out.members.reserve(json.size());
      for (const auto& [name, member] : json.items()) out.members.emplace_back(name, to_value(member));
      break;
    default:  // null, and the binary values JSON text never holds
      break;
  }
  return out;
}

std::string dump_pretty(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::filesystem::path kept_name(const std::filesystem::path& file, std::chrono::system_clock::time_point at,
                                int attempt) {
  const time_t seconds = std::chrono::system_clock::to_time_t(at);
  struct tm utc {};
  ::gmtime_r(&seconds, &utc);
  std::string name = fmt::format("{}.illisible-{:04}{:02}{:02}T{:02}{:02}{:02}Z", file.filename().string(),
                                 utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (attempt > 1) name += fmt::format("-{}", attempt);
  return file.parent_path() / name;
}

core::Status keep_unreadable(const std::filesystem::path& file, TextCheck check, spdlog::logger& log,
                             std::chrono::system_clock::time_point now) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::symlink_status(file, ec);
  // Nothing there, or something the save's rename cannot replace; a status
  // that cannot be read leaves the save to fail on its own.
  if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) return {};

  auto bytes = core::read_file(file);
  if (bytes && !*bytes) return {};  // gone in between
  core::Status readable = bytes ? check(std::string_view(reinterpret_cast<const char*>((*bytes)->data()),
                                                         (*bytes)->size()))
                                : core::Status(std::unexpected(std::move(bytes.error())));
  if (readable) return {};

  // A few per second at most in practice; the bound only stops a loop.
  constexpr int kMaxAttempts = 100;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    const std::filesystem::path kept = kept_name(file, now, attempt);
    auto moved = core::rename_exclusive(file, kept);
    if (!moved) return std::unexpected(std::move(moved.error()));
    if (*moved == core::Publish::kExists) continue;
    core::log_warn(log, fmt::format(fmt::runtime(text::kKeptAside), file.string(), kept.string()), readable.error());
    return {};
  }
  return core::fail(fmt::format(fmt::runtime(text::kNoFreeName), file.string()));
}

core::Status keep_unreadable(const std::filesystem::path& file, TextCheck check, spdlog::logger& log) {
  return keep_unreadable(file, check, log, std::chrono::system_clock::now());
}

}  // namespace varnel::local_json
