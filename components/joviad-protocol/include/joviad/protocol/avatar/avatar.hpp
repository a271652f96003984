// Faces: the Avatar pixel drawing, its wire string, the canvas every drawer
// shares, and the generated guest face.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace joviad::protocol {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// A cell is a colour or transparent (nullopt).
using Cell = std::optional<Rgb>;

namespace avatar {
inline constexpr std::uint32_t kFormatVersion = 1;
inline constexpr std::uint32_t kCanvasSide = 48;
inline constexpr std::uint32_t kHeadCentreColumn = 24;
inline constexpr std::uint32_t kHeadCentreRow = 28;
inline constexpr std::uint32_t kHeadRadius = 12;
// Colour that marks a transparent cell in the older plain-array form.
inline constexpr std::string_view kLegacyTransparent = "#0f172a";
}  // namespace avatar

// A rectangular drawing; `pixels` holds width x height cells row-major, top
// row first (not checked when encoding).
struct Avatar {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<Cell> pixels{};

  // The wire string {"v":1,"w":W,"h":H,"px":["#rrggbb"|null,...]}.
  static std::string encode(const Avatar& avatar);

  friend bool operator==(const Avatar&, const Avatar&) = default;
};

namespace avatar {
// Reads a face string as every face reader does and places it on the shared
// transparent 48 x 48 canvas; nothing for any malformed or unknown string.
std::optional<Avatar> read_face(std::string_view text);
}  // namespace avatar

namespace guest_face {
using Seed = std::array<std::uint8_t, 16>;
// The 2,304 cells of the guest face painted from the first five seed bytes.
std::vector<Cell> pixels(const Seed& seed);
// The same cells as a 48 x 48 avatar.
Avatar avatar(const Seed& seed);
}  // namespace guest_face

}  // namespace joviad::protocol
