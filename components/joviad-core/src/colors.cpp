// Colour reading, the closeness test and the per-pass colour assignment.
#include "joviad/core/colors.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "joviad/core/night.hpp"

namespace joviad::core {

namespace {

// Reads "#rrggbb" texts into hue, saturation and lightness, judges whether two colours look too
// alike, and gives each player a colour. The assignment runs on color_clashes(), which asks
// close() about each colour already taken, and close() compares the HSL forms from hsl(). Colours
// handed out are added to the taken list as the pass goes on, so player order matters.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool greyish(const Hsl& c) { return c.s < 0.2f; }
bool dark(const Hsl& c) { return c.l < 0.12f; }
bool very_light(const Hsl& c) { return c.l > 0.92f; }

}  // namespace

bool is_hex_color(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) { return hex_digit(c) >= 0; });
}

// Hue is in degrees from 0 up to 360, saturation and lightness run from 0 to 1. For "#ff8000", max
// is 1 and min is 0, so lightness is 0.5, saturation 1 and hue about 30.
std::optional<Hsl> hsl(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  // Read as one base-16 number, which also takes a leading "+".
  std::string_view digits = text.substr(1);
  if (digits.front() == '+') digits.remove_prefix(1);
  std::uint32_t value = 0;
  for (char c : digits) {
    int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(d);
  }
  const float r = static_cast<float>((value >> 16) & 0xFF) / 255.0f;
  const float g = static_cast<float>((value >> 8) & 0xFF) / 255.0f;
  const float b = static_cast<float>(value & 0xFF) / 255.0f;
  const float max = std::max({r, g, b});
  const float min = std::min({r, g, b});
  const float l = (max + min) / 2.0f;
  const float d = max - min;
  // Pure greys, black and white leave here; past this point neither d nor the divisor for the
  // saturation can be zero.
  if (d == 0.0f) return Hsl{0.0f, 0.0f, l};
  const float s = d / (1.0f - std::fabs(2.0f * l - 1.0f));
  float h = 0;
  if (r == max) {
    float x = std::fmod((g - b) / d, 6.0f);
    // fmod keeps the sign, so a red with more blue than green comes out negative. For "#ff0080" x
    // is about -0.5, which becomes 5.5 and a hue near 330.
    if (x < 0) x += 6.0f;
    h = 60.0f * x;
  } else if (g == max) {
    h = 60.0f * ((b - r) / d + 2.0f);
  } else {
    h = 60.0f * ((r - g) / d + 4.0f);
  }
  return Hsl{h, s, l};
}

bool close(std::string_view taken, std::string_view candidate) {
  auto t = hsl(taken);
  auto c = hsl(candidate);
  // If either text can't be read as a colour, only equal texts count as close.
  if (!t || !c) return equal_ignoring_case(taken, candidate);
  if (std::fabs(t->l - c->l) >= 0.12f) return false;
  // Hue says little about dark or greyish colours, so they are matched by kind, once the lightness
  // test has passed.
  if (dark(*t) || greyish(*t)) return very_light(*c) || greyish(*c) || dark(*c);
  if (greyish(*c) || dark(*c)) return very_light(*t);
  if (very_light(*t)) return very_light(*c);
  if (very_light(*c)) return false;
  const float d = std::fmod(std::fabs(t->h - c->h), 360.0f);
  // Takes the shorter way round the circle: hues 350 and 5 are 15 degrees apart, not 345, and so
  // count as close.
  return std::min(d, 360.0f - d) < 16.0f;
}

bool color_clashes(std::span<const std::string> taken, std::string_view candidate) {
  return std::any_of(taken.begin(), taken.end(), [&](const std::string& t) { return close(t, candidate); });
}

// Wishes are settled first, for the whole party, and an earlier player wins when two wishes clash.
// A wish granted to a later player therefore also beats the colour an earlier player is wearing.
void Joviad::assign_player_colors() {
  std::vector<std::string> taken;
  std::map<PlayerId, std::string> assigned;
  for (const auto& p : players) {
    auto wish = preferred_colors.find(p.id);
    if (wish == preferred_colors.end() || color_clashes(taken, wish->second)) continue;
    taken.push_back(wish->second);
    assigned[p.id] = wish->second;
  }
  for (std::size_t i = 0; i < players.size(); ++i) {
    auto& p = players[i];
    if (auto it = assigned.find(p.id); it != assigned.end()) {
      p.color = it->second;
      continue;
    }
    std::optional<std::string> chosen;
    // The colour already worn is tried before the palette, so players don't change colour without
    // need.
    if (p.color) {
      std::string worn = *p.color;
      for (auto& ch : worn)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      if (!color_clashes(taken, worn)) chosen = std::move(worn);
    }
    for (std::size_t k = 0; !chosen && k < kClothingPalette.size(); ++k)
      if (!color_clashes(taken, kClothingPalette[k])) chosen = std::string(kClothingPalette[k]);
    if (!chosen) {
      // With the palette used up, the walk starts at a multiple of the step set by the player's
      // position. Unsigned arithmetic may wrap, and the mask keeps the low 24 bits.
      const std::uint32_t first = static_cast<std::uint32_t>(i) * kColorWalkStep;
      std::uint32_t m = first;
      for (int tries = 0; !chosen && tries < kColorWalkTries; ++tries, m += kColorWalkStep) {
        std::string candidate = fmt::format("#{:06x}", m & 0xFFFFFF);
        if (!color_clashes(taken, candidate)) chosen = std::move(candidate);
      }
      // Every try clashed: a clashing colour is accepted so that the player still gets one.
      if (!chosen) chosen = fmt::format("#{:06x}", first & 0xFFFFFF);
    }
    taken.push_back(*chosen);
    p.color = std::move(chosen);
  }
}

}  // namespace joviad::core
