/*
 * Puts a French face on a CLI11 parser: its help labels, its refusals and the validators for
 * numbers. make_french sets the app up, parse runs it and turns the parser's exceptions into an
 * exit status, and reason rebuilds each refusal from the exception's type and the option name at
 * the start of its English text. The validators' French words come back through that same
 * exception text.
 */
#include "peer/command_line.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace varnel::peer::command_line {

namespace {

// The help writes a colon right after these: French puts a space before it.
constexpr const char* kOptions = "Options ";
constexpr const char* kUsage = "Utilisation ";
constexpr const char* kRequired = "OBLIGATOIRE";
constexpr const char* kSeeHelp = "voir --aide";
// The texts with {} go through fmt::runtime, so a placeholder that does not match its arguments
// shows up only when the message is formatted, not at compile time.
constexpr const char* kUnexpected = "argument inattendu : {}";
constexpr const char* kUnexpectedMany = "arguments inattendus : {}";
constexpr const char* kValueMissing = "{} : valeur attendue";
constexpr const char* kValueRefused = "{} : valeur refusée";
constexpr const char* kLineRefused = "ligne de commande refusée";
constexpr const char* kNotWhole = "nombre entier de 0 à {} attendu, reçu « {} »";
constexpr const char* kNotFraction = "nombre de 0 à 1 attendu, reçu « {} »";

// The option a refusal of the parser names at its start ("--port: ..."),
// if any.
std::optional<std::string> option_named(std::string_view what) {
  // The name must start with a dash and run to the first colon without a space: "--port: bad"
  // gives "--port", while "--port is bad: 3" gives none.
  const size_t colon = what.find(':');
  if (!what.starts_with('-') || colon == std::string_view::npos) return std::nullopt;
  const std::string_view name = what.substr(0, colon);
  if (name.find(' ') != std::string_view::npos) return std::nullopt;
  return std::string(name);
}

// What the parser refused, in French.
std::string reason(const CLI::App& app, const CLI::ParseError& error) {
  const std::string what = error.what();
  // Leftover arguments come first because their text is taken from the app, not from the message.
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    std::string args;
    const auto extras = app.remaining();
    for (const std::string& arg : extras) args += (args.empty() ? "" : " ") + arg;
    return fmt::format(fmt::runtime(extras.size() > 1 ? kUnexpectedMany : kUnexpected), args);
  }
  const auto name = option_named(what);
  if (name && dynamic_cast<const CLI::ValidationError*>(&error) != nullptr) {
    // Our own validators' words after the option's name.
    std::string_view words = std::string_view(what).substr(name->size() + 1);
    while (words.starts_with(' ')) words.remove_prefix(1);
    return fmt::format("{} : {}", *name, words);
  }
  if (name && dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr)
    return fmt::format(fmt::runtime(kValueMissing), *name);
  if (name) return fmt::format(fmt::runtime(kValueRefused), *name);
  return kLineRefused;
}

}  // namespace

void make_french(CLI::App& app, const std::string& help_text) {
  app.option_defaults()->group(kOptions);
  // Set after the default group, so that the help flag itself is created in that group too.
  app.set_help_flag("-h,--aide,--help", help_text);
  auto formatter = std::make_shared<CLI::Formatter>();
  formatter->label("Usage", kUsage);
  formatter->label("OPTIONS", "OPTIONS");
  formatter->label("REQUIRED", kRequired);
  formatter->label("TEXT", kText);
  app.formatter(formatter);
}

std::optional<int> parse(CLI::App& app, int argc, char** argv, const std::string& prefix) {
  try {
    app.parse(argc, argv);
    // CallForHelp derives from ParseError, so its handler has to stand before the general one, or
    // asking for help would count as a refusal.
    return std::nullopt;
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& error) {
    // Pushes out what C stdio still buffers, so that it appears before the refusal.
    std::fflush(stdout);
    std::cerr << prefix << " : " << reason(app, error) << " (" << kSeeHelp << ")\n";
    return error.get_exit_code();
  }
}

CLI::Validator whole_number(uint64_t max) {
  return CLI::Validator(
      [max](std::string& value) -> std::string {
        uint64_t read = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), read);
        // from_chars stops at the first character it can't use without failing, so the end must be
        // checked: "12x" reads 12 and is refused here. "-1" fails to parse as unsigned, and a
        // value too large for 64 bits sets ec.
        if (value.empty() || ec != std::errc() || end != value.data() + value.size() || read > max)
          return fmt::format(fmt::runtime(kNotWhole), max, value);
        // An empty string tells CLI11 that the value is accepted.
        return {};
      },
      "");
}

CLI::Validator fraction() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        double read = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), read);
        // Written as a negated range so that NaN, which from_chars can read and which fails both
        // comparisons, is refused.
        if (value.empty() || ec != std::errc() || end != value.data() + value.size() || !(read >= 0 && read <= 1))
          return fmt::format(fmt::runtime(kNotFraction), value);
        return {};
      },
      "");
}

}  // namespace varnel::peer::command_line
