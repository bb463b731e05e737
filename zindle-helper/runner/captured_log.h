/*
 * Replaces spdlog's process-wide default logger with one that writes to a string stream. The
 * destructor installs a new stderr logger, not the one that was there before, so two instances
 * must not overlap.
 */
#pragma once

// Test support: the program's logger writes "<level> <message>" lines at
// debug level into memory while a CapturedLog lives.

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>

namespace zindle::runner::testing {

class CapturedLog {
public:
  CapturedLog() : text_(std::make_shared<std::ostringstream>()) {
    // The sink keeps a reference to the stream; text_ outlives the destructor body, which replaces
    // the logger first.
    auto logger = std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::ostream_sink_mt>(*text_));
    logger->set_level(spdlog::level::debug);
    logger->set_pattern("%l %v");
    spdlog::set_default_logger(logger);
  }
  ~CapturedLog() {
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("zindle-helper", std::make_shared<spdlog::sinks::stderr_sink_mt>()));
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::string str() const { return text_->str(); }
  void str(const std::string& s) { text_->str(s); }

private:
  std::shared_ptr<std::ostringstream> text_;
};

}  // namespace zindle::runner::testing
