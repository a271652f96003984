// Structured logging: named targets, leveled lines, key=value fields and spans.
//
// A line carries a target (the subsystem that wrote it, e.g. "joviad_daemon",
// "quillet_lib::db"), a level, a message and named fields. The console writes
//
//   2025-01-31T18:40:14.289Z  INFO span{k=v}:inner: joviad_daemon: message key=value
//
// Use:
//   static const logging::Logger log{"joviad_daemon"};
//   log.info("host update readiness changed");
//   log.info({{"game", id}, {"executable", path}}, "catalogue install joined the shelf");
//   log.warn("could not read {}: {}", path.native(), reason);
//
// Fields come first (as a braced list), then the fmt format string and its
// arguments. Nothing is formatted and no field is rendered when the level is
// filtered out for the logger's target; a field only keeps a view of its value
// until the call returns, so passing temporaries is fine.
//
// Never log secrets: keys, tokens, passwords, signatures' private inputs or the
// contents of secret files. There is deliberately no redaction facility here;
// the only safe rule is not to pass them to a log call at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/core.h>

namespace logging {

enum class Level : std::uint8_t { trace = 0, debug, info, warn, error, off };

// One named value written after the message as ` key=value`. Holds views:
// valid only for the duration of the log call or span constructor it is
// passed to. Texts that are empty or contain spaces, quotes, '=', backslashes
// or control characters are written quoted and escaped.
class Field {
 public:
  using Value = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool>;

  Field(std::string_view key, std::string_view value) : key_(key), value_(value) {}
  Field(std::string_view key, const char* value) : key_(key), value_(std::string_view(value)) {}
  Field(std::string_view key, const std::string& value) : key_(key), value_(std::string_view(value)) {}
  Field(std::string_view key, const std::filesystem::path& value)
      : key_(key), value_(std::string_view(value.native())) {}
  Field(std::string_view key, bool value) : key_(key), value_(value) {}
  Field(std::string_view key, double value) : key_(key), value_(value) {}
  Field(std::string_view key, float value) : key_(key), value_(static_cast<double>(value)) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  Field(std::string_view key, T value) : key_(key), value_(static_cast<std::int64_t>(value)) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  Field(std::string_view key, T value) : key_(key), value_(static_cast<std::uint64_t>(value)) {}

  std::string_view key() const { return key_; }
  const Value& value() const { return value_; }

  // The value as written in a line: numbers and booleans plainly, texts
  // plainly when safe, else quoted and escaped.
  std::string rendered_value() const;

 private:
  std::string_view key_;
  Value value_;
};

using Fields = std::initializer_list<Field>;

// A handle on one target. Cheap to keep (e.g. as a static per source file);
// thread-safe. The enabled check is one atomic load and a compare while the
// filter and sinks are unchanged.
class Logger {
 public:
  explicit Logger(std::string target);
  Logger(const Logger& other);
  Logger& operator=(const Logger&) = delete;

  const std::string& target() const { return target_; }

  // Whether a line of this level for this target would be written anywhere.
  bool enabled(Level level) const;

  template <typename... Args>
  void log(Level level, Fields fields, fmt::format_string<Args...> format, Args&&... args) const {
    if (enabled(level)) write(level, fields, format, fmt::make_format_args(args...));
  }

#define JOVIAD_LOG_LEVEL_METHODS(name)                                                      \
  template <typename... Args>                                                               \
  void name(fmt::format_string<Args...> format, Args&&... args) const {                     \
    if (enabled(Level::name)) write(Level::name, {}, format, fmt::make_format_args(args...)); \
  }                                                                                         \
  template <typename... Args>                                                               \
  void name(Fields fields, fmt::format_string<Args...> format, Args&&... args) const {      \
    if (enabled(Level::name))                                                               \
      write(Level::name, fields, format, fmt::make_format_args(args...));                   \
  }
  JOVIAD_LOG_LEVEL_METHODS(trace)
  JOVIAD_LOG_LEVEL_METHODS(debug)
  JOVIAD_LOG_LEVEL_METHODS(info)
  JOVIAD_LOG_LEVEL_METHODS(warn)
  JOVIAD_LOG_LEVEL_METHODS(error)
#undef JOVIAD_LOG_LEVEL_METHODS

 private:
  void write(Level level, Fields fields, fmt::string_view format, fmt::format_args args) const;
  Level refresh() const;

  std::string target_;
  // Cached lowest enabled level and the configuration generation it was
  // computed for; recomputed when the filter or the set of sinks changes.
  mutable std::atomic<std::uint64_t> cached_ = 0;
};

// A span: while it lives, every line written on this thread is prefixed with
// its name and fields (`name{k=v}:`), outermost span first. A span whose level
// is filtered out for its logger's target records nothing and costs nothing
// beyond the check. Spans nest per thread and must be destroyed in reverse
// order of creation on the thread that created them (use them as locals).
class Span {
 public:
  Span(const Logger& logger, std::string_view name, Fields fields = {}, Level level = Level::info);
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  bool recorded() const { return recorded_; }

 private:
  bool recorded_ = false;
};

// How console output is set up. A program reads it from its environment
// with console_settings, once, where it reads its other settings.
struct ConsoleSettings {
  std::string filter;  // a filter text (see filter.hpp); empty or not valid: info
  bool colour = true;
};

// The settings SPDLOG_LEVEL and NO_COLOR ask for, given their values (none:
// unset): the filter text, and colour unless NO_COLOR is a non-empty text.
ConsoleSettings console_settings(const std::optional<std::string>& spdlog_level,
                                 const std::optional<std::string>& no_color);

// Sets up console output on standard output for the process. Until this is
// called (or a capture sink is installed) nothing is written anywhere;
// calling it again replaces the console.
void init_console(const ConsoleSettings& settings);

// Turns console output off (the filter and capture sinks are untouched).
void shutdown_console();

}  // namespace logging
