#include "core/json.h"

#include <optional>
#include <string>

#include <fmt/format.h>

namespace varnel::core {

namespace {

using json = nlohmann::json;

constexpr const char* kTooDeep = "JSON imbriqué sur plus de {} niveaux";
constexpr const char* kInvalid = "JSON invalide";
constexpr const char* kInvalidAt = "JSON invalide à l'octet {}";
constexpr const char* kCutShort = "JSON incomplet";

// The tree builder, refusing nesting past its limit and keeping where and
// why the parser stopped.
class LimitedSax {
 public:
  LimitedSax(json& out, size_t max_depth) : dom_(out, false), max_depth_(max_depth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool key(std::string& v) { return dom_.key(v); }
  bool start_object(size_t n) { return deeper() && dom_.start_object(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(size_t n) { return deeper() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception& e) {
    stopped_at_ = position;
    parser_text_ = e.what();
    return false;
  }

  // The nesting limit's refusal, in our words.
  const std::string& error() const { return error_; }
  // The byte (from 1) the parser stopped at, past the end when the text
  // ended early, and its own text; none when it did not stop on an error.
  std::optional<size_t> stopped_at() const { return stopped_at_; }
  const std::string& parser_text() const { return parser_text_; }

 private:
  bool deeper() {
    if (++depth_ <= max_depth_) return true;
    error_ = fmt::format(kTooDeep, max_depth_);
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  size_t max_depth_;
  size_t depth_ = 0;
  std::string error_;
  std::optional<size_t> stopped_at_;
  std::string parser_text_;
};

}  // namespace

Result<json> parse_json(std::string_view text, bool whole, size_t max_depth) {
  json out;
  LimitedSax sax(out, max_depth);
  const bool ok = json::sax_parse(text.data(), text.data() + text.size(), &sax, json::input_format_t::json, whole);
  if (ok) return out;
  if (!sax.error().empty()) return fail(sax.error());
  if (!sax.stopped_at()) return fail(kInvalid);
  // The parser's text is in English: a cause for the log, under ours.
  const size_t at = *sax.stopped_at();
  return std::unexpected(Error(sax.parser_text()).context(at > text.size() ? kCutShort : fmt::format(kInvalidAt, at)));
}

}  // namespace varnel::core
