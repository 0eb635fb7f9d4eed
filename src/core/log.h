// Logging set-up: one spdlog logger per module, all writing to standard error,
// their levels chosen by the filter in the environment variable VARNEL_LOG
// ("info,transport=debug"). Colours are used only when standard error is a
// terminal, so redirected logs stay plain text.
//
// Failures are logged as a message plus an `error` field
// (`message error="..."`), so that a reader or a tool can pick the cause out
// of the line.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "core/error.h"

namespace varnel::core {

using LogLevel = spdlog::level::level_enum;

inline constexpr const char* kLogEnvVar = "VARNEL_LOG";

// The parsed filter: a default level and per-module overrides.
struct LogFilter {
  LogLevel default_level = LogLevel::info;
  // (module, level) in the order written; a later entry for the same module wins.
  std::vector<std::pair<std::string, LogLevel>> modules;

  // The level for a module: the most specific entry naming it or one of its
  // parents ("transport" also covers "transport::ice" and "transport.ice"),
  // else the default.
  LogLevel level_for(std::string_view module) const;

  friend bool operator==(const LogFilter&, const LogFilter&) = default;
};

// Parses a comma-separated list of directives, each either a level
// ("debug") that sets the default, or "module=level". Levels are trace,
// debug, info, warn (or warning), error and off, in any case; spaces around
// directives and empty directives are ignored. Any other text makes the
// whole filter invalid: none.
[[nodiscard]] std::optional<LogFilter> parse_log_filter(std::string_view text);

// The filter for a value of VARNEL_LOG: absent, empty or invalid gives "info".
LogFilter log_filter_from_env_value(const char* value);

// Reads VARNEL_LOG and applies it to every module logger, existing or future;
// spdlog's own default logger is sent to standard error too, so that nothing
// logged ends up on standard output. Call once, first thing in main; calling
// again re-reads the variable.
void init_logging();

// The logger of a module, created on first use (from any thread) with the
// level the current filter gives it. The same name always gives the same logger.
std::shared_ptr<spdlog::logger> logger(std::string_view module);

// `message name="..."`: the value is quoted, with quotes, backslashes and
// control characters escaped so that one event stays one line.
std::string with_field(std::string_view message, std::string_view name, std::string_view value);
// `message error="..."`, quoted the same way.
std::string with_error_field(std::string_view message, std::string_view error);

// Logs `message error="..."` at the given level. The Error form writes the
// whole chain as one line; pass a string (e.g. error.outermost()) where only
// the outermost message should be shown.
void log_with_error(spdlog::logger& log, LogLevel level, std::string_view message, std::string_view error);
inline void log_with_error(spdlog::logger& log, LogLevel level, std::string_view message, const Error& error) {
  log_with_error(log, level, message, error.one_line());
}

inline void log_error(spdlog::logger& log, std::string_view message, std::string_view error) {
  log_with_error(log, LogLevel::err, message, error);
}
inline void log_error(spdlog::logger& log, std::string_view message, const Error& error) {
  log_with_error(log, LogLevel::err, message, error);
}
inline void log_warn(spdlog::logger& log, std::string_view message, std::string_view error) {
  log_with_error(log, LogLevel::warn, message, error);
}
inline void log_warn(spdlog::logger& log, std::string_view message, const Error& error) {
  log_with_error(log, LogLevel::warn, message, error);
}

// The same for the shared loggers that logger() hands out.
template <class E>
void log_with_error(const std::shared_ptr<spdlog::logger>& log, LogLevel level, std::string_view message,
                    const E& error) {
  log_with_error(*log, level, message, error);
}
template <class E>
void log_error(const std::shared_ptr<spdlog::logger>& log, std::string_view message, const E& error) {
  log_error(*log, message, error);
}
template <class E>
void log_warn(const std::shared_ptr<spdlog::logger>& log, std::string_view message, const E& error) {
  log_warn(*log, message, error);
}

}  // namespace varnel::core
