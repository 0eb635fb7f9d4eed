#include "server/reader.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/text.h"

namespace varnel::server {

namespace {

// The registered phrases (RFC 9110 and the other RFCs of the IANA registry).
constexpr std::pair<int, std::string_view> kPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
    {418, "I'm a teapot"},
};

constexpr size_t kMessageChars = 200;

// The first `n` Unicode characters of valid UTF-8 text.
std::string_view first_chars(std::string_view text, size_t n) {
  size_t end = 0;
  for (size_t count = 0; end < text.size() && count < n; ++count) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return text.substr(0, end);
}

// The server's own message: the string under "message" of a JSON object
// body, else the start of the body.
std::string error_message(const std::string& body) {
  if (auto tree = local_json::parse(body); tree && tree->kind == local_json::Value::Kind::kObject) {
    const local_json::Value* message = nullptr;
    int seen = 0;
    for (const auto& [name, value] : tree->members) {
      if (name == "message") {
        message = &value;
        ++seen;
      }
    }
    // A "message" given twice is no clean message: the body speaks instead.
    if (seen == 1 && message->kind == local_json::Value::Kind::kString) return message->text;
  }
  return std::string(first_chars(body, kMessageChars));
}

}  // namespace

std::string_view reason_phrase(int status) {
  auto it = std::find_if(std::begin(kPhrases), std::end(kPhrases), [status](const auto& p) { return p.first == status; });
  return it == std::end(kPhrases) ? std::string_view(texts::kUnknownStatus) : it->second;
}

std::string body_text(const Response& response) {
  if (!response.complete || response.body.size() > kMaxBody || !core::is_valid_utf8(response.body)) return {};
  return std::string(response.body.begin(), response.body.end());
}

namespace detail {

core::Result<std::string> success_body(std::string_view ctx, const Outcome& outcome) {
  if (!outcome) return std::unexpected(outcome.error().context(fmt::format(texts::kUnreachable, ctx)));
  std::string body = body_text(*outcome);
  const int status = outcome->status;
  if (status < 200 || status > 299) {
    const std::string code = fmt::format("{:03} {}", status, reason_phrase(status));
    return core::fail(texts::kErrorStatus, ctx, code, error_message(body));
  }
  return body;
}

}  // namespace detail

}  // namespace varnel::server
