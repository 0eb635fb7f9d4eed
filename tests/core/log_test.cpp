/*
 * Checks the path from a filter text to the lines that come out. A text is parsed into a
 * LogFilter, init_logging applies the one from the environment to the module loggers, and the
 * helpers add an escaped error field to a message. Module loggers are shared by the whole process,
 * so the tests use names of their own and put the environment and levels back. Output is read
 * either by capturing standard error or through a logger that writes to a string.
 */
#include "core/log.h"

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <thread>

namespace varnel::core {
namespace {

using L = LogLevel;

// Builds the expected filter; entry order matters where two filters are compared.
LogFilter filter(L default_level, std::vector<std::pair<std::string, L>> modules = {}) {
  return LogFilter{default_level, std::move(modules)};
}

struct FilterCase {
  const char* text;
  std::optional<LogFilter> expected;
};

class LogFilterParse : public testing::TestWithParam<FilterCase> {};

TEST_P(LogFilterParse, ReadsDirectives) {
  // Both sides are optional, so a refused text has to give nullopt, not a default filter.
  EXPECT_EQ(parse_log_filter(GetParam().text), GetParam().expected) << '"' << GetParam().text << '"';
}

// Blanks, letter case and empty directives don't matter, and a later bare level replaces an
// earlier one: "warning,...,error" ends at err. A single bad directive refuses the whole text, as
// in "info,x=debug=y".
INSTANTIATE_TEST_SUITE_P(
    Cases, LogFilterParse,
    testing::Values(FilterCase{"", filter(L::info)}, FilterCase{"debug", filter(L::debug)},
                    FilterCase{"info,transport=debug", filter(L::info, {{"transport", L::debug}})},
                    FilterCase{"transport=trace", filter(L::info, {{"transport", L::trace}})},
                    FilterCase{" WARN , proto = Trace ,", filter(L::warn, {{"proto", L::trace}})},
                    FilterCase{"warning,client::net=off,error", filter(L::err, {{"client::net", L::off}})},
                    FilterCase{",,", filter(L::info)},
                    FilterCase{"verbose", std::nullopt}, FilterCase{"transport", std::nullopt},
                    FilterCase{"transport=", std::nullopt}, FilterCase{"=debug", std::nullopt},
                    FilterCase{"transport=loud", std::nullopt}, FilterCase{"info,x=debug=y", std::nullopt},
                    FilterCase{"critical", std::nullopt}));

TEST(LogFilter, InvalidOrAbsentEnvironmentValueGivesInfo) {
  // Null is what getenv gives for a variable that is not set.
  EXPECT_EQ(log_filter_from_env_value(nullptr), filter(L::info));
  EXPECT_EQ(log_filter_from_env_value("bavard"), filter(L::info));
  // The valid "debug" is dropped along with the bad directive; nothing is applied in part.
  EXPECT_EQ(log_filter_from_env_value("debug,transport=nope"), filter(L::info));
  EXPECT_EQ(log_filter_from_env_value("error"), filter(L::err));
}

TEST(LogFilter, MostSpecificModuleEntryWinsAndCoversSubmodules) {
  // The longest matching name wins wherever it stands in the list; order only decides between
  // entries of the same name, where the last one counts.
  LogFilter f = *parse_log_filter("warn,transport=debug,transport::ice=trace,transport=info");
  EXPECT_EQ(f.level_for("transport"), L::info);  // the later entry for the same name
  EXPECT_EQ(f.level_for("transport::ice"), L::trace);
  EXPECT_EQ(f.level_for("transport::ice::check"), L::trace);
  // A dot starts a submodule just as "::" does.
  EXPECT_EQ(f.level_for("transport.fec"), L::info);
  // Sharing the first letters is not enough: a separator must follow the name, so this one falls
  // back to the default.
  EXPECT_EQ(f.level_for("transporter"), L::warn);
  EXPECT_EQ(f.level_for("proto"), L::warn);
}

// Sets an environment variable for one scope, then restores the old value or its absence. Changing
// the environment is not thread-safe, so no other thread may be reading it meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
    // Runs after the variable is restored, so the loggers leave the levels of this scope too.
    init_logging();
  }

 private:
  // Only the pointer is kept, so the name must outlive the object.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Logging, InitAppliesTheEnvironmentFilterToLoggersMadeBeforeAndAfter) {
  // Made before init_logging runs below, to show that loggers already handed out change level as
  // well.
  auto early = logger("log_test_early");
  {
    ScopedEnv env(kLogEnvVar, "error,log_test_early=debug,log_test_late=trace");
    init_logging();
    EXPECT_EQ(early->level(), L::debug);
    EXPECT_EQ(logger("log_test_late")->level(), L::trace);
    EXPECT_EQ(logger("log_test_other")->level(), L::err);
  }
  {
    // The value is refused, so the loggers go to info and don't keep the levels of the block
    // above.
    ScopedEnv env(kLogEnvVar, "nonsense=");
    init_logging();
    EXPECT_EQ(early->level(), L::info);
    EXPECT_EQ(logger("log_test_late")->level(), L::info);
  }
}

TEST(Logging, OneLoggerPerModuleEvenWhenThreadsAskAtOnce) {
  std::vector<std::shared_ptr<spdlog::logger>> got(8);
  std::vector<std::thread> threads;
  // Each thread writes its own element and the vector keeps its size, so the results need no lock.
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = logger("log_test_concurrent"); });
  for (auto& t : threads) t.join();
  for (const auto& l : got) EXPECT_EQ(l, got[0]);
  EXPECT_EQ(got[0]->name(), "log_test_concurrent");
  EXPECT_NE(logger("log_test_concurrent2"), got[0]);
}

TEST(Logging, WritesToStandardErrorWithoutColoursWhenNotATerminal) {
  testing::internal::CaptureStderr();
  logger("log_test_stderr")->info("bonjour");
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("log_test_stderr: bonjour"), std::string::npos) << out;
  EXPECT_NE(out.find("info"), std::string::npos) << out;
  // Asked once the capture is over, so it is about the real standard error and not the capture's
  // file.
  if (!isatty(STDERR_FILENO)) {
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  }
}

TEST(Logging, OutsideTextInAMessageCannotSteerTheTerminal) {
  testing::internal::CaptureStderr();
  // The literal is split because "\x9b31" would be read as one longer hex escape. The bytes C2 9B
  // are U+009B, a control that terminals may take like ESC [.
  logger("log_test_escaped")->info("hôte {} ", "\x1b[2J\xc2\x9b" "31m\xe2\x80\xae");
  log_warn(logger("log_test_escaped"), "raison", std::string("\x1b]0;titre\x07"));
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("log_test_escaped: hôte \\u{1b}[2J\\u{9b}31m\\u{202e} \n"), std::string::npos) << out;
  EXPECT_NE(out.find("log_test_escaped: raison error=\"\\u{1b}]0;titre\\u{7}\"\n"), std::string::npos) << out;
  if (!isatty(STDERR_FILENO)) {
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  }
}

TEST(ErrorField, QuotesAndEscapesTheErrorText) {
  EXPECT_EQ(with_error_field("profil du host non enregistré", "disque plein"),
            "profil du host non enregistré error=\"disque plein\"");
  // Quotes and backslashes are escaped as well, so the error text cannot close its own field
  // early.
  EXPECT_EQ(with_error_field("m", "dit \"non\" \\ puis\nfin\r\t\x01\x7f"),
            "m error=\"dit \\\"non\\\" \\\\ puis\\nfin\\r\\t\\u{1}\\u{7f}\"");
  EXPECT_EQ(with_error_field("m", ""), "m error=\"\"");
  // C2 9B decodes to U+009B and E2 81 A6 to U+2066, both shown by number. The lone FF is no
  // character and becomes U+FFFD.
  EXPECT_EQ(with_error_field("m", "\xc2\x9b\xe2\x81\xa6\xff"), "m error=\"\\u{9b}\\u{2066}\xEF\xBF\xBD\"");
}

// A logger that writes to a string. out_ is declared before log_ because the sink keeps a
// reference to it: it must be built first and destroyed last.
class CapturedLogger : public testing::Test {
 protected:
  std::ostringstream out_;
  spdlog::logger log_{"capture", std::make_shared<spdlog::sinks::ostream_sink_st>(out_)};
  CapturedLogger() {
    // Level and message only; a time would change the text at each run.
    log_.set_pattern("%l %v");
    log_.set_level(L::info);
  }
};

TEST_F(CapturedLogger, ErrorsAndWarningsCarryTheErrorField) {
  // The context added last comes first in the text, before the cause.
  log_error(log_, "sortie audio", Error("périphérique absent").context("ouverture"));
  log_warn(log_, "réglages du flux non enregistrés", std::string("écriture : disque plein"));
  EXPECT_EQ(out_.str(),
            "error sortie audio error=\"ouverture : périphérique absent\"\n"
            "warning réglages du flux non enregistrés error=\"écriture : disque plein\"\n");
}

TEST(Logging, ModuleLoggersTakeTheHelpersDirectly) {
  testing::internal::CaptureStderr();
  log_warn(logger("log_test_helpers"), "fenêtre du flux en plus non ouverte", Error("pas de GPU"));
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("log_test_helpers: fenêtre du flux en plus non ouverte error=\"pas de GPU\""), std::string::npos)
      << out;
}

TEST(Logging, SpdlogsDefaultLoggerWritesToStandardErrorAfterInit) {
  init_logging();
  // Both outputs are captured, since spdlog's own default logger writes to standard output until
  // it is replaced.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  spdlog::info("log_test_default");
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("log_test_default"), std::string::npos);
}

TEST_F(CapturedLogger, LevelsBelowTheLoggersAreDropped) {
  // Below the logger's info level, so only the second call leaves a line.
  log_with_error(log_, L::debug, "débit mesuré non mémorisé", Error("x"));
  log_with_error(log_, L::info, "période audio refusée, celle par défaut", Error("y"));
  EXPECT_EQ(out_.str(), "info période audio refusée, celle par défaut error=\"y\"\n");
}

}  // namespace
}  // namespace varnel::core
