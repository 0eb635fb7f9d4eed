// The error type of the whole client: a message plus the contexts it passed
// through on its way up, shown to the user as one line.
//
// Error texts often quote what came from outside (a server's answer, a
// parser's "last read" bytes, a name), and they end on the screen and the
// console: every message is made valid UTF-8 as it enters, each invalid
// sequence becoming U+FFFD.
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"

namespace varnel::core {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(valid_utf8(std::move(message))); }

  // Wraps the error in an outer context; the outer text is shown first.
  [[nodiscard]] Error context(std::string outer) && {
    chain_.insert(chain_.begin(), valid_utf8(std::move(outer)));
    return std::move(*this);
  }
  [[nodiscard]] Error context(std::string outer) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
  }

  // Outermost context first, root cause last.
  const std::vector<std::string>& chain() const { return chain_; }
  const std::string& outermost() const { return chain_.front(); }
  const std::string& root_cause() const { return chain_.back(); }

  // The one-line form the user reads: the chain joined by " : ", with the
  // space French puts before a colon, as in the messages themselves.
  std::string one_line() const {
    std::string out;
    for (size_t i = 0; i < chain_.size(); ++i) {
      if (i) out += " : ";
      out += chain_[i];
    }
    return out;
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

// Adds an outer context to a failed result and passes a success through.
template <class T>
Result<T> with_context(Result<T> result, std::string outer) {
  if (!result) return std::unexpected<Error>(std::move(result.error()).context(std::move(outer)));
  return result;
}

// The system's text for `err` (an errno), in French: the common failures of
// files and of the network in words ("plus de place sur le disque"), any
// other as its number and symbolic name ("erreur système 71 (EPROTO)").
[[nodiscard]] std::string system_error_text(int err);
// The same for an error code of the system's or the generic category (an
// errno, as std::filesystem gives); a code of any other category keeps the
// message of its own.
[[nodiscard]] std::string system_error_text(const std::error_code& code);

// The error of a failed system call: system_error_text of `err`.
[[nodiscard]] Error os_error(int err);
[[nodiscard]] Error os_error(const std::error_code& code);

}  // namespace varnel::core

template <>
struct fmt::formatter<varnel::core::Error> : fmt::formatter<std::string> {
  auto format(const varnel::core::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.one_line(), ctx);
  }
};
