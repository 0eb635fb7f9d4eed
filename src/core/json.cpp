#include "core/json.h"

#include <string>

#include <fmt/format.h>

namespace varnel::core {

namespace {

using json = nlohmann::json;

constexpr const char* kTooDeep = "JSON imbriqué sur plus de {} niveaux";
constexpr const char* kInvalid = "JSON invalide";

// The tree builder, refusing nesting past its limit and keeping the
// parser's error text.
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
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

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
};

}  // namespace

Result<json> parse_json(std::string_view text, bool whole, size_t max_depth) {
  json out;
  LimitedSax sax(out, max_depth);
  const bool ok = json::sax_parse(text.data(), text.data() + text.size(), &sax, json::input_format_t::json, whole);
  if (!ok) return fail(sax.error().empty() ? std::string(kInvalid) : sax.error());
  return out;
}

}  // namespace varnel::core
