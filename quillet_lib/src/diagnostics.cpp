/*
 * Delivers log events to one process-wide sink that can be replaced, or to stderr when that sink
 * is empty. A mutex guards the sink, but log_event holds it only while copying, so the sink runs
 * unlocked and several threads may be inside it at once.
 */
#include "quillet/diagnostics.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>

namespace quillet {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
LogSink& current_sink() {
  static LogSink sink;
  return sink;
}

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return "TRACE";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "INFO";
}

}  // namespace

LogSink set_log_sink(LogSink sink) {
  std::lock_guard lock(sink_mutex());
  // After the swap the parameter holds the previous sink, which the caller gets back and can
  // reinstall.
  std::swap(current_sink(), sink);
  return sink;
}

void log_event(LogLevel level, std::string message, LogFields fields, std::string_view target) {
  LogSink sink;
  {
    // Calling the sink under this non-recursive mutex would deadlock if it logged or replaced the
    // sink itself.
    std::lock_guard lock(sink_mutex());
    sink = current_sink();
  }
  LogEvent event{level, std::string(target), std::move(message), std::move(fields)};
  if (sink) {
    sink(event);
    return;
  }
  if (level < LogLevel::Info) return;
  std::string line = fmt::format("{} {}: {}", level_name(level), event.target, event.message);
  for (const auto& [k, v] : event.fields) line += fmt::format(" {}={}", k, v);
  std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace quillet
