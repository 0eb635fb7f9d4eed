// The test programs' command lines in French: "-h", "--aide" and "--help"
// print the help, whose every word is French, and a refused line is said in
// French too, where the option parser would answer in English.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

namespace varnel::peer::command_line {

// Help flags, French labels, options listed under "Options". Call before
// adding the options.
void make_french(CLI::App& app, const std::string& help_text);

// Parses the command line. After the help, or a refusal said on standard
// error as "<prefix>: <reason>" and a pointer to the help, the status the
// program leaves with; none when it goes on.
[[nodiscard]] std::optional<int> parse(CLI::App& app, int argc, char** argv, const std::string& prefix);

// A value of decimal digits up to `max`, refused in French.
[[nodiscard]] CLI::Validator whole_number(uint64_t max);
template <class T>
[[nodiscard]] CLI::Validator whole_number() {
  return whole_number(std::numeric_limits<T>::max());
}
// A decimal number from 0 to 1, refused in French.
[[nodiscard]] CLI::Validator fraction();

// The help's names of values.
inline constexpr const char* kText = "TEXTE";
inline constexpr const char* kWhole = "ENTIER";
inline constexpr const char* kFraction = "PART";

}  // namespace varnel::peer::command_line
