// The level filter: a default level plus per-target levels, as the
// SPDLOG_LEVEL environment variable gives them.
//
// Accepted texts (levels are trace, debug, info, warn or warning, error, off,
// in any letter case; entries are separated by commas, spaces around them are
// ignored):
//   "debug"                          every target at debug
//   "joviad_store=debug"             that target (and its "::" children) at debug, the rest at info
//   "warn,quillet_lib::db=trace"     default warn, one target at trace
// The most specific target wins: "quillet_lib::db=trace" covers
// "quillet_lib::db" and "quillet_lib::db::x", not "quillet_lib::dbx".
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace logging {

std::optional<Level> parse_level(std::string_view text);

class Filter {
 public:
  struct Directive {
    std::string target;
    Level level;
  };

  // Everything at `level`.
  explicit Filter(Level level = Level::info) : default_(level) {}

  // The text as described above; an error text naming the bad entry otherwise.
  // The empty text gives the info filter.
  static std::expected<Filter, std::string> parse(std::string_view text);

  // The text's filter when it is valid; info otherwise.
  static Filter parse_or_info(std::string_view text);

  // The lowest level enabled for `target`.
  Level level_for(std::string_view target) const;
  bool enabled(std::string_view target, Level level) const {
    return level != Level::off && level >= level_for(target);
  }

  Level default_level() const { return default_; }
  // Most specific (longest target) first.
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  Level default_;
  std::vector<Directive> directives_;
};

}  // namespace logging
