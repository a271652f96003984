/*
 * Writes an avatar as compact JSON text, appending its pixels to one string in stored order.
 */
#include <fmt/format.h>

#include "joviad/protocol/avatar/avatar.hpp"

namespace joviad::protocol {

std::string Avatar::encode(const Avatar& avatar) {
  std::string out = fmt::format(R"({{"v":{},"w":{},"h":{},"px":[)", avatar::kFormatVersion,
                                avatar.width, avatar.height);
  // Ten bytes fit the longest cell, a quoted "#rrggbb" (9) and its comma; the 2 are for the
  // closing "]}".
  out.reserve(out.size() + avatar.pixels.size() * 10 + 2);
  bool first = true;
  for (const Cell& cell : avatar.pixels) {
    if (!first) out += ',';
    first = false;
    if (cell) {
      fmt::format_to(std::back_inserter(out), R"("#{:02x}{:02x}{:02x}")", cell->r, cell->g, cell->b);
    } else {
      out += "null";
    }
  }
  out += "]}";
  return out;
}

}  // namespace joviad::protocol
