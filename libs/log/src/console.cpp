// Console output through spdlog: UTC time stamp, coloured level, the line.

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include "registry.hpp"

namespace logging {
namespace {

// Our level names, right-aligned to five characters (" INFO", "ERROR").
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  // Writes the level for the `*` flag. The names are padded to one width so that the text after
  // them lines up; levels not listed come out as ERROR.
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace: name = "TRACE"; break;
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = " INFO"; break;
      case spdlog::level::warn: name = " WARN"; break;
      default: name = "ERROR"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  // spdlog copies a formatter by cloning its custom flags, so each one must be able to produce a
  // fresh instance.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    default: return spdlog::level::err;
  }
}

std::shared_ptr<spdlog::logger> make_console(bool colour) {
  auto sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(
      colour ? spdlog::color_mode::always : spdlog::color_mode::never);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The flag is added before the pattern is set because set_pattern compiles the pattern at once
  // and must already know `*`. Only the part between %^ and %$ is coloured, here the level.
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %^%*%$ %v");
  sink->set_formatter(std::move(formatter));
  // Not registered with spdlog's own registry: other spdlog users stay apart.
  auto console = std::make_shared<spdlog::logger>("joviad", std::move(sink));
  // An spdlog logger starts at info and would drop trace and debug lines that our own filter has
  // let through.
  console->set_level(spdlog::level::trace);
  return console;
}

}  // namespace

// Logger::write calls this with the registry mutex held and the console filter already checked.
// The text goes in as a plain string view, so braces in it are not read as format placeholders.
void write_console(Registry& r, Level level, const std::string& text) {
  if (!r.console) return;
  try {
    r.console->log(to_spdlog(level), spdlog::string_view_t(text));
  } catch (...) {
    // Losing a console line is better than failing the caller.
  }
}

ConsoleSettings console_settings(const std::optional<std::string>& spdlog_level,
                                 const std::optional<std::string>& no_color) {
  // NO_COLOR unset or "" keeps colour on, "1" turns it off.
  return {spdlog_level.value_or(""), !no_color || no_color->empty()};
}

void init_console(const ConsoleSettings& settings) {
  // Built before the lock is taken: if this throws, the previous console and filter stay as they
  // were.
  auto console = make_console(settings.colour);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.console = std::move(console);
  r.console_filter = Filter::parse_or_info(settings.filter);
  r.changed();
}

void shutdown_console() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Without a console filter, lowest_level looks at the captures alone, so with none installed
  // loggers skip their lines before formatting them.
  r.console_filter.reset();
  r.console.reset();
  r.changed();
}

}  // namespace logging
