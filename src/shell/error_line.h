// The shell's error line: the failure the user is shown, as one text.
//
// Every failure the user would see is also printed on the console, and the
// shell learns of failures in many places (job results, a stream that could
// not start or ended badly, a session that cannot open, the views' own
// checks). So the line prints itself: storing a text writes it on standard
// error at once, as one line, and no path can store a failure without the
// console hearing of it, even before any view draws the line.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::shell {

class ErrorLine {
 public:
  ErrorLine() = default;
  // The printed line belongs to one store: a copy would store unheard.
  ErrorLine(const ErrorLine&) = delete;
  ErrorLine& operator=(const ErrorLine&) = delete;

  // Shows `text` (an error's full text, outermost message first) and prints
  // it on standard error, line breaks inside it turned into spaces.
  ErrorLine& operator=(std::string text);
  void reset() { text_.reset(); }

  [[nodiscard]] bool has_value() const { return text_.has_value(); }
  explicit operator bool() const { return text_.has_value(); }
  [[nodiscard]] const std::string& operator*() const { return *text_; }
  [[nodiscard]] const std::string* operator->() const { return &*text_; }
  [[nodiscard]] std::string value_or(std::string_view none) const { return text_ ? *text_ : std::string(none); }

  friend bool operator==(const ErrorLine& line, std::string_view text) { return line.text_ == text; }

 private:
  std::optional<std::string> text_;
};

// The line's text, or "(aucune)", for test failures and logs.
std::ostream& operator<<(std::ostream& out, const ErrorLine& line);

}  // namespace varnel::shell
