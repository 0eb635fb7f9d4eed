// The shell's message lines: the failure, the running job's progress and
// the last success the user is shown, each as one text.
//
// Every message the user would see is also printed on the console, and the
// shell learns of them in many places (job results, a stream that could
// not start or ended badly, a session that cannot open, the views' own
// checks). So a line prints itself: storing a text writes it at once, as
// one line, on standard error for the error line and on standard output
// for the others, and no path can store a message without the console
// hearing of it, even before any view draws the line.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::shell {

enum class Console : uint8_t { Out, Err };

// Writes `text` on that console stream as one line, line breaks inside it
// turned into spaces and other controls shown escaped (core::print_line).
void print_console_line(Console to, std::string_view text);

template <Console kTo>
class PrintedLine {
 public:
  PrintedLine() = default;
  // The printed line belongs to one store: a copy would store unheard.
  PrintedLine(const PrintedLine&) = delete;
  PrintedLine& operator=(const PrintedLine&) = delete;

  // Shows `text` and prints it.
  PrintedLine& operator=(std::string text) {
    print_console_line(kTo, text);
    text_ = std::move(text);
    return *this;
  }
  void reset() { text_.reset(); }

  [[nodiscard]] bool has_value() const { return text_.has_value(); }
  explicit operator bool() const { return text_.has_value(); }
  [[nodiscard]] const std::string& operator*() const { return *text_; }
  [[nodiscard]] const std::string* operator->() const { return &*text_; }
  [[nodiscard]] std::string value_or(std::string_view none) const { return text_ ? *text_ : std::string(none); }

  friend bool operator==(const PrintedLine& line, std::string_view text) { return line.text_ == text; }

 private:
  std::optional<std::string> text_;
};

// The error line: an error's full text, outermost message first.
using ErrorLine = PrintedLine<Console::Err>;
// The status and notice lines.
using MessageLine = PrintedLine<Console::Out>;

// The line's text, or "(aucune)", for test failures and logs.
std::ostream& operator<<(std::ostream& out, const ErrorLine& line);
std::ostream& operator<<(std::ostream& out, const MessageLine& line);

}  // namespace varnel::shell
