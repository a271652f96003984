/*
 * Turns the JSON text of a face drawing into an avatar of the full canvas size. read_face takes
 * either a versioned object with sides and cells or a bare array of cells forming a square, and
 * brings both to one width, height and cell list. It then copies the cells onto an empty canvas. A
 * wrong shape refuses the whole face, while an unreadable cell is merely left transparent.
 */
#include <cmath>
#include <optional>

#include "joviad/protocol/avatar/avatar.hpp"
#include "json/read.hpp"

namespace joviad::protocol::avatar {
namespace {

// A side given as a JSON number: a whole value from 1 to the canvas side.
std::optional<std::uint32_t> side(const json::Value* value) {
  if (!value || !value->is_number()) return std::nullopt;
  const double d = value->as_number().as_double();
  // The trunc test refuses 2.5 and NaN, the range test 0 and infinity, so the cast below loses
  // nothing.
  if (d != std::trunc(d) || d < 1 || d > kCanvasSide) return std::nullopt;
  return static_cast<std::uint32_t>(d);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "#rrggbb"; anything else (null included) leaves the cell transparent.
Cell colour(const json::Value& entry, bool legacy) {
  if (!entry.is_string()) return std::nullopt;
  const std::string& text = entry.as_string();
  if (legacy && text == kLegacyTransparent) return std::nullopt;
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  std::uint8_t channels[3];
  for (int i = 0; i < 3; ++i) {
    // For i = 1 this reads text[3] and text[4]: in "#1a2b3c" they are 2 and b, giving 2 * 16 + 11
    // = 43.
    const int high = hex_digit(text[1 + 2 * i]);
    const int low = hex_digit(text[2 + 2 * i]);
    if (high < 0 || low < 0) return std::nullopt;
    channels[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return Rgb{channels[0], channels[1], channels[2]};
}

// Where a drawing of `length` cells starts on the canvas; 32 and 16 sit where
// the drawing tools of those sizes put the face over the head.
std::uint32_t offset(std::uint32_t length, std::uint32_t for_32, std::uint32_t for_16) {
  if (length == 32) return for_32;
  if (length == 16) return for_16;
  // Needs length <= kCanvasSide, which side() ensures, or the unsigned subtraction would wrap.
  // With an odd remainder the spare cell falls on the right or at the bottom.
  return (kCanvasSide - length) / 2;
}

}  // namespace

std::optional<Avatar> read_face(std::string_view text) {
  const auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  // Points into `parsed`, which must therefore outlive the copying loop.
  const json::Array* cells = nullptr;
  std::optional<std::uint32_t> width, height;
  bool legacy = false;
  if (parsed->is_object()) {
    const json::Value* version = parsed->find("v");
    if (!version || !version->is_number() || version->as_number().as_double() != kFormatVersion) {
      return std::nullopt;
    }
    const json::Value* px = parsed->find("px");
    if (!px || !px->is_array()) return std::nullopt;
    cells = &px->as_array();
    width = side(parsed->find("w"));
    height = side(parsed->find("h"));
  } else if (parsed->is_array()) {
    legacy = true;
    cells = &parsed->as_array();
    // 256 cells give side 16; 200 give about 14.14 and an empty array gives 0, both of which
    // side() refuses.
    const json::Value root(std::sqrt(static_cast<double>(cells->size())));
    width = height = side(&root);
  } else {
    return std::nullopt;
  }
  // Has to precede the loop, which indexes `cells` on the strength of this count.
  if (!width || !height || cells->size() != std::size_t{*width} * *height) return std::nullopt;

  Avatar face{kCanvasSide, kCanvasSide, std::vector<Cell>(kCanvasSide * kCanvasSide)};
  const std::uint32_t left = offset(*width, 14, 22);
  const std::uint32_t top = offset(*height, 15, 23);
  for (std::uint32_t row = 0; row < *height; ++row) {
    for (std::uint32_t col = 0; col < *width; ++col) {
      face.pixels[(top + row) * kCanvasSide + left + col] = colour((*cells)[row * *width + col], legacy);
    }
  }
  return face;
}

}  // namespace joviad::protocol::avatar
