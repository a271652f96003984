/*
 * Decides whether a line is wanted, renders it once and hands it to the console and the captures.
 * Logger::enabled answers from a cached level as long as the registry's generation matches, and
 * otherwise has refresh recompute it under the registry mutex. Logger::write then builds the text,
 * prefixed with the spans that Span objects keep on a per-thread stack, and takes the mutex only
 * to deliver it.
 */
#include <cstdio>

#include "log/log.hpp"
#include "registry.hpp"

namespace logging {
namespace {

// The rendered spans open on this thread, outermost first.
thread_local std::vector<std::string> open_spans;

bool needs_quotes(std::string_view text) {
  if (text.empty()) return true;
  // Read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and count as control
  // characters.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '=' || c == '\\') return true;
  }
  return false;
}

// Appends `text` with control characters (and, when quoting, quotes and
// backslashes) escaped, so that outside text can never forge a line.
void append_escaped(std::string& out, std::string_view text, bool quoting) {
  for (unsigned char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"':
      case '\\':
        if (quoting) out += '\\';
        out += static_cast<char>(c);
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

void append_fields(std::string& out, Fields fields) {
  bool first = true;
  for (const Field& f : fields) {
    if (!first) out += ' ';
    first = false;
    out.append(f.key());
    out += '=';
    out += f.rendered_value();
  }
}

// Captures get texts raw, without the quotes and escapes of the written line, so tests can compare
// with the original value.
std::string plain_value(const Field& field) {
  if (const auto* text = std::get_if<std::string_view>(&field.value())) return std::string(*text);
  return field.rendered_value();
}

std::string format_message(fmt::string_view format, fmt::format_args args) {
  try {
    return fmt::vformat(format, args);
  } catch (const std::exception& e) {
    // A formatting error becomes the message itself, so the line still appears and the caller gets
    // no exception from it.
    return std::string("<message could not be formatted: ") + e.what() + ">";
  }
}

// Level in the low eight bits, generation above: generation 3 with warn (3) gives 771. One atomic
// word keeps the two from being read out of step.
constexpr std::uint64_t pack(std::uint64_t generation, Level level) {
  return (generation << 8) | static_cast<std::uint64_t>(level);
}

}  // namespace

std::string Field::rendered_value() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          if (!needs_quotes(v)) return std::string(v);
          std::string out = "\"";
          append_escaped(out, v, true);
          out += '"';
          return out;
        } else {
          return fmt::format("{}", v);
        }
      },
      value_);
}

Registry& registry() {
  // Never deleted, so static objects that log while the process exits still find it.
  static Registry* instance = new Registry;
  return *instance;
}

Level Registry::lowest_level(std::string_view target) const {
  // Starts at off, which remains when nothing listens. With the console at info and one capture at
  // trace, the result is trace.
  Level lowest = Level::off;
  if (console_filter) lowest = std::min(lowest, console_filter->level_for(target));
  for (const auto& capture : captures) lowest = std::min(lowest, capture->filter.level_for(target));
  return lowest;
}

Logger::Logger(std::string target) : target_(std::move(target)) {}

// An atomic cannot be copied, so the copy starts with its own empty cache.
Logger::Logger(const Logger& other) : target_(other.target_) {}

bool Logger::enabled(Level level) const {
  // Off is the highest value and would otherwise pass the comparison below.
  if (level == Level::off) return false;
  std::uint64_t cached = cached_.load(std::memory_order_relaxed);
  std::uint64_t generation = registry().generation.load(std::memory_order_acquire);
  Level lowest = (cached >> 8) == generation ? static_cast<Level>(cached & 0xff) : refresh();
  return level >= lowest;
}

// Takes the registry mutex, so it must not be called while that is held. Level and generation are
// read under the same lock and therefore belong together.
Level Logger::refresh() const {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  Level lowest = r.lowest_level(target_);
  cached_.store(pack(r.generation.load(std::memory_order_relaxed), lowest), std::memory_order_relaxed);
  return lowest;
}

void Logger::write(Level level, Fields fields, fmt::string_view format, fmt::format_args args) const {
  // Formatting happens before the lock, so formatters of the arguments do not run with the
  // registry mutex held.
  std::string message = format_message(format, args);
  std::string spans;
  for (const std::string& span : open_spans) {
    if (!spans.empty()) spans += ':';
    spans += span;
  }
  std::string text;
  if (!spans.empty()) text += spans + ": ";
  text += target_;
  text += ": ";
  append_escaped(text, message, false);
  if (fields.size() != 0) {
    text += ' ';
    append_fields(text, fields);
  }

  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Each filter is asked again, because enabled only said that at least one of them wants the
  // line.
  if (r.console_filter && r.console_filter->enabled(target_, level)) write_console(r, level, text);
  for (const auto& capture : r.captures) {
    if (!capture->filter.enabled(target_, level)) continue;
    CapturedLine line{level, target_, message, {}, spans, text};
    for (const Field& f : fields) line.fields.emplace_back(std::string(f.key()), plain_value(f));
    capture->lines.push_back(std::move(line));
  }
}

Span::Span(const Logger& logger, std::string_view name, Fields fields, Level level) {
  // Decided once, here: a later filter change neither adds nor removes a span that is already
  // open.
  if (!logger.enabled(level)) return;
  std::string rendered(name);
  if (fields.size() != 0) {
    rendered += '{';
    append_fields(rendered, fields);
    rendered += '}';
  }
  open_spans.push_back(std::move(rendered));
  recorded_ = true;
}

Span::~Span() {
  // Pops the last entry, whichever span pushed it, hence the reverse order of destruction. A span
  // that recorded nothing must leave the stack alone.
  if (recorded_ && !open_spans.empty()) open_spans.pop_back();
}

}  // namespace logging
