/*
 * Turns a filter text into a default level and a list of per-target levels, then answers which
 * level holds for a target. Filter::parse checks the entries one by one and stops at the first bad
 * one. It sorts the list by target length at the end, and level_for relies on that order to return
 * the first match.
 */
#include "log/filter.hpp"

#include <algorithm>

namespace logging {
namespace {

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view target) {
  return !target.empty() && std::all_of(target.begin(), target.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.';
  });
}

// Whether `directive` names `target` or one of its "::" descendants.
bool covers(std::string_view directive, std::string_view target) {
  // A shared prefix is not enough: for the directive "joviad", the target "joviad_store" leaves
  // "_store", which does not start with "::", so it is not covered.
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  // Lowers ASCII letters by hand, so the result does not depend on the locale.
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "trace") return Level::trace;
  if (lower == "debug") return Level::debug;
  if (lower == "info") return Level::info;
  if (lower == "warn" || lower == "warning") return Level::warn;
  if (lower == "error") return Level::error;
  if (lower == "off") return Level::off;
  return std::nullopt;
}

std::expected<Filter, std::string> Filter::parse(std::string_view text) {
  Filter filter;
  while (true) {
    std::size_t comma = text.find(',');
    // Without a further comma, substr takes the whole rest. Empty entries are skipped, so
    // "warn,,x=debug" parses like "warn,x=debug".
    std::string_view entry = trim_spaces(text.substr(0, comma));
    if (!entry.empty()) {
      // Splits at the first '='. In "a=b=debug" the level part is "b=debug", which is no level, so
      // the entry is refused.
      std::size_t eq = entry.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(entry);
        if (!level) return std::unexpected("unknown log level `" + std::string(entry) + "`");
        // A later bare level replaces an earlier one: "warn,debug" ends at debug.
        filter.default_ = *level;
      } else {
        std::string_view target = trim_spaces(entry.substr(0, eq));
        auto level = parse_level(trim_spaces(entry.substr(eq + 1)));
        if (!valid_target(target) || !level) {
          return std::unexpected("invalid log filter entry `" + std::string(entry) + "`");
        }
        auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                                 [&](const Directive& d) { return d.target == target; });
        if (same != filter.directives_.end()) {
          same->level = *level;  // the later entry wins
        } else {
          filter.directives_.push_back({std::string(target), *level});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Ties need no further rule: two different targets of equal length cannot both cover the same
  // name, and repeated targets were merged above.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

Filter Filter::parse_or_info(std::string_view text) { return parse(text).value_or(Filter()); }

Level Filter::level_for(std::string_view target) const {
  for (const Directive& d : directives_) {
    if (covers(d.target, target)) return d.level;
  }
  return default_;
}

}  // namespace logging
