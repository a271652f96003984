// The process-wide logging state shared by loggers, spans, the console and
// capture sinks. Private to the library.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "log/capture.hpp"
#include "log/filter.hpp"

namespace spdlog {
class logger;
}

namespace logging {

struct CaptureSink::State {
  Filter filter;
  std::vector<CapturedLine> lines;
};

struct Registry {
  std::mutex mutex;
  // Bumped (under the mutex) whenever a filter or the set of sinks changes,
  // so that loggers recompute their cached lowest level.
  std::atomic<std::uint64_t> generation = 1;
  std::optional<Filter> console_filter;  // none: console off
  std::shared_ptr<spdlog::logger> console;
  std::vector<std::shared_ptr<CaptureSink::State>> captures;

  void changed() { generation.fetch_add(1, std::memory_order_release); }
  // The lowest level any sink takes for `target`. Caller holds the mutex.
  Level lowest_level(std::string_view target) const;
};

// Never destroyed, so logging from static destructors stays safe.
Registry& registry();

// Writes one line to the console. Caller holds the registry mutex and has
// checked the console filter.
void write_console(Registry& r, Level level, const std::string& text);

}  // namespace logging
