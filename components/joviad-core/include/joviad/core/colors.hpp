// Clothing and skin colours: reading "#rrggbb" into HSL and telling when two
// colours are too close to tell players apart.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace joviad::core {

// Single-precision hue (degrees, 0 up to 360), saturation and lightness (0-1).
struct Hsl {
  float h = 0;
  float s = 0;
  float l = 0;
};

inline constexpr std::array<std::string_view, 8> kClothingPalette = {
    "#4daf7c", "#e36c76", "#648cdd", "#d7ad43", "#a67bdd", "#49b8bc", "#d88950", "#cf7aaf"};
inline constexpr std::array<std::string_view, 6> kSkinPalette = {
    "#f5e9be", "#efc39a", "#d99b72", "#bf855b", "#905c40", "#654332"};
// Step of the walk through colour space once the palette is used up: the top
// 24 bits of the 32-bit golden-ratio constant.
inline constexpr std::uint32_t kColorWalkStep = 0x9E3779;
inline constexpr int kColorWalkTries = 4096;

// Exactly 7 bytes: "#" and six hexadecimal digits of either case.
bool is_hex_color(std::string_view text);
// None when the text is not a colour of that form.
std::optional<Hsl> hsl(std::string_view text);
// Whether `candidate` is too close to the colour already handed out (`taken`).
bool close(std::string_view taken, std::string_view candidate);
bool color_clashes(std::span<const std::string> taken, std::string_view candidate);

}  // namespace joviad::core
