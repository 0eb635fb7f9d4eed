/*
 * Keeps one process-wide registry: the filter, a single standard-error sink and the module loggers
 * made so far. A filter text is split into directives, and the resulting LogFilter picks a
 * module's level from its most specific matching entry. init_logging and logger both work under
 * the registry's mutex, so a module logger gets the filter's level whether it was made before or
 * after the variable was read. On its way out a message is escaped by the sink's formatter, while
 * the error helpers first add the cause to it as a quoted field.
 */
#include "core/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>

#include "core/text.h"

namespace varnel::core {

namespace {

// The casts matter: std::isspace is undefined for the negative values a plain char can hold.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<LogLevel> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "trace") return LogLevel::trace;
  if (lower == "debug") return LogLevel::debug;
  if (lower == "info") return LogLevel::info;
  if (lower == "warn" || lower == "warning") return LogLevel::warn;
  if (lower == "error") return LogLevel::err;
  if (lower == "off") return LogLevel::off;
  return std::nullopt;
}

// A prefix match counts only at the end of the name or at a separator: "transport" covers
// "transport::ice" but not "transporter".
bool covers(std::string_view entry, std::string_view module) {
  if (module.size() < entry.size() || module.substr(0, entry.size()) != entry) return false;
  std::string_view rest = module.substr(entry.size());
  return rest.empty() || rest.starts_with("::") || rest.starts_with('.');
}

// The message as the console shows it: outside text quoted in a log line
// never steers the terminal.
class EscapedMessage final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string shown = escape_controls(std::string_view(msg.payload.data(), msg.payload.size()));
    dest.append(shown.data(), shown.data() + shown.size());
  }
  // spdlog clones custom flags along with their pattern formatter, so a copied formatter still
  // escapes.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<EscapedMessage>(); }
};

// The process-wide state: never destroyed, so loggers stay usable from
// threads that outlive main's static destructors.
struct Registry {
  // Guards `filter` and `loggers`; the sink has a lock of its own for writing.
  std::mutex mutex;
  LogFilter filter;
  spdlog::sink_ptr sink;
  // The transparent comparator lets logger() look up a string_view without building a string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  Registry() {
    // automatic: colours only when standard error is a colour terminal.
    auto stderr_sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::automatic);
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // The flag must be added before set_pattern, which compiles the pattern with the flags known
    // at that moment. The literal Z is true because the formatter was built for UTC.
    formatter->add_flag<EscapedMessage>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %*");
    stderr_sink->set_formatter(std::move(formatter));
    sink = std::move(stderr_sink);
  }
};

Registry& registry() {
  // Initialising a local static is thread-safe, so concurrent first calls share one registry.
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

LogLevel LogFilter::level_for(std::string_view module) const {
  LogLevel level = default_level;
  size_t best = 0;
  bool found = false;
  for (const auto& [name, entry_level] : modules) {
    if (!covers(name, module)) continue;
    // Two covering entries of equal length have the same name, so >= lets the later one win:
    // "transport=debug,transport=warn" gives warn.
    if (!found || name.size() >= best) {
      level = entry_level;
      best = name.size();
      found = true;
    }
  }
  return level;
}

std::optional<LogFilter> parse_log_filter(std::string_view text) {
  LogFilter filter;
  while (true) {
    size_t comma = text.find(',');
    std::string_view directive = trim_ascii(text.substr(0, comma));
    if (!directive.empty()) {
      size_t eq = directive.find('=');
      if (eq == std::string_view::npos) {
        // A directive without "=" must be a level, so a bare module name refuses the whole filter.
        // Of several bare levels the last one stands.
        auto level = parse_level(directive);
        if (!level) return std::nullopt;
        filter.default_level = *level;
      } else {
        std::string_view name = trim_ascii(directive.substr(0, eq));
        // Only the first "=" splits: in "a=b=debug" the level text is "b=debug", which is refused.
        auto level = parse_level(trim_ascii(directive.substr(eq + 1)));
        if (name.empty() || !level) return std::nullopt;
        filter.modules.emplace_back(std::string(name), *level);
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return filter;
}

LogFilter log_filter_from_env_value(const char* value) {
  // getenv gives null for an unset variable, and a string_view must not be built from null.
  if (value == nullptr) return LogFilter{};
  return parse_log_filter(value).value_or(LogFilter{});
}

void init_logging() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.filter = log_filter_from_env_value(std::getenv(kLogEnvVar));
  // Existing loggers are adjusted in place, because callers may already hold pointers to them.
  for (auto& [name, log] : r.loggers) log->set_level(r.filter.level_for(name));
  auto fallback = std::make_shared<spdlog::logger>("", r.sink);
  fallback->set_level(r.filter.default_level);
  spdlog::set_default_logger(std::move(fallback));
}

std::shared_ptr<spdlog::logger> logger(std::string_view module) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // The lookup and the insertion share one lock, so two threads asking for a new name get the same
  // logger.
  if (auto it = r.loggers.find(module); it != r.loggers.end()) return it->second;
  auto log = std::make_shared<spdlog::logger>(std::string(module), r.sink);
  log->set_level(r.filter.level_for(module));
  r.loggers.emplace(std::string(module), log);
  return log;
}

std::string with_field(std::string_view message, std::string_view name, std::string_view value) {
  std::string out;
  out.reserve(message.size() + name.size() + value.size() + 4);
  out.append(message);
  out += ' ';
  out.append(name);
  out.append("=\"");
  std::string quoted;
  quoted.reserve(value.size());
  for (char ch : value) {
    // This comes before escape_controls, so the backslashes that function adds are not doubled: a
    // line feed ends as \n, a backslash followed by the letter n as \\n.
    if (ch == '"' || ch == '\\') quoted += '\\';
    quoted += ch;
  }
  out.append(escape_controls(quoted));
  out += '"';
  return out;
}

std::string with_error_field(std::string_view message, std::string_view error) {
  return with_field(message, "error", error);
}

void log_with_error(spdlog::logger& log, LogLevel level, std::string_view message, std::string_view error) {
  // Skips the quoting work when the level is disabled.
  if (!log.should_log(level)) return;
  std::string line = with_error_field(message, error);
  // Passed as a finished string, not a format string, so braces in the error text are printed as
  // they are.
  log.log(level, spdlog::string_view_t(line.data(), line.size()));
}

}  // namespace varnel::core
