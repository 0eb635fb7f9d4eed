// What one module logs ("level message" a line) while the value lives.
#pragma once

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <spdlog/sinks/ostream_sink.h>

#include "core/log.h"

namespace varnel::test_support {

// Adds a sink of its own beside those the module's logger already has, so lines still reach the
// others while text() collects them.
class LogCapture {
 public:
  explicit LogCapture(std::string_view module)
      : logger_(core::logger(module)), sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    // Set before the sink is attached, so no line arrives in spdlog's default format; a warning
    // "late" reads "warning late".
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
  }
  // The sink holds a reference to out_, so a logger that outlives this value must lose it first.
  ~LogCapture() { std::erase(logger_->sinks(), sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return out_.str(); }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::ostringstream out_;
  spdlog::sink_ptr sink_;
};

}  // namespace varnel::test_support
