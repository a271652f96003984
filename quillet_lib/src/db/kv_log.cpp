#include "quillet/db/kv_log.hpp"

#include <fmt/chrono.h>
#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <mutex>

namespace quillet::db {
namespace {

std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

KvLogSink& sink() {
  static KvLogSink current;
  return current;
}

}  // namespace

void set_kv_log_sink(KvLogSink new_sink) {
  std::lock_guard lock(sink_mutex());
  sink() = std::move(new_sink);
}

namespace detail {

void kv_log(KvLogLevel level, std::string_view message) {
  std::lock_guard lock(sink_mutex());
  if (sink()) {
    sink()(level, message);
    return;
  }
  fmt::print(stderr, "{:%Y-%m-%dT%H:%M:%S} {} quillet_lib: {}\n",
             std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()),
             level == KvLogLevel::Warn ? "WARN" : "INFO", message);
}

}  // namespace detail
}  // namespace quillet::db
