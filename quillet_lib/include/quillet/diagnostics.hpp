#pragma once
// Log events of the linked-data library (target "quillet_lib"). Events go to
// standard error unless a sink is installed; tests install one to capture them.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillet {

enum class LogLevel { Trace, Debug, Info, Warn, Error };

using LogFields = std::vector<std::pair<std::string, std::string>>;

struct LogEvent {
  LogLevel level;
  std::string target;
  std::string message;
  LogFields fields;
};

using LogSink = std::function<void(const LogEvent&)>;

// Installs the sink for every following event (an empty function restores the
// default). Returns the previous sink.
LogSink set_log_sink(LogSink sink);

void log_event(LogLevel level, std::string message, LogFields fields = {},
               std::string_view target = "quillet_lib");

}  // namespace quillet
