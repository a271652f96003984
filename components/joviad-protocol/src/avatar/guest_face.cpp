/*
 * Draws a face from a seed, so that equal seeds give equal pictures. pixels() picks a hair and a
 * hat colour, one of four head styles, the eyes and the mouth from the first five seed entries,
 * and has a Canvas paint the matching tables of runs. The tables name paints rather than colours,
 * which lets one table serve the whole palette. Cells that no run covers stay transparent.
 */
#include <array>

#include "joviad/protocol/avatar/avatar.hpp"

namespace joviad::protocol::guest_face {
namespace {

// Picked by remainder, so adding, removing or reordering colours changes the faces that existing
// seeds produce.
constexpr std::array<Rgb, 5> kHairPalette{{
    {0x30, 0x23, 0x1d},
    {0x6b, 0x39, 0x26},
    {0xc0, 0x78, 0x32},
    {0xef, 0xd0, 0x78},
    {0xdc, 0xe3, 0xef},
}};
constexpr std::array<Rgb, 4> kHatPalette{{
    {0xd6, 0x4c, 0x64},
    {0x43, 0x7b, 0xd1},
    {0x75, 0x52, 0xb8},
    {0x36, 0xa6, 0x9a},
}};
constexpr Rgb kWhite{0xff, 0xff, 0xff};
constexpr Rgb kDark{0x1a, 0x1a, 0x1a};

// Each channel times 0.72, rounded; no palette channel lands on a half.
constexpr Rgb shade(Rgb c) {
  // The product is computed as int, so it cannot overflow a byte: 0x30 is 48, and (48 * 72 + 50) /
  // 100 = 35.
  auto scale = [](std::uint8_t v) { return static_cast<std::uint8_t>((v * 72 + 50) / 100); };
  return {scale(c.r), scale(c.g), scale(c.b)};
}

// The order is that of the colour list in Canvas's constructor, which paint() indexes by these
// values.
enum class Paint : std::uint8_t { Hair, HairShade, Hat, HatShade, White, Dark };

// Inclusive rectangle of cells painted with one colour.
struct Run {
  std::uint8_t row_first, row_last, col_first, col_last;
  Paint paint;
};

// The fixed runs of each style, painted in order.
constexpr Run kShortHair[] = {
    {12, 13, 18, 29, Paint::Hair}, {14, 17, 14, 33, Paint::Hair}, {18, 21, 12, 35, Paint::Hair},
    {22, 22, 12, 21, Paint::Hair}, {23, 30, 12, 15, Paint::Hair}, {14, 18, 19, 19, Paint::HairShade},
};
constexpr Run kTuft[] = {
    {7, 16, 22, 25, Paint::Hair}, {17, 21, 20, 27, Paint::Hair}, {9, 16, 25, 25, Paint::HairShade},
};
constexpr Run kCap[] = {
    {12, 13, 18, 29, Paint::Hat},  {14, 17, 14, 33, Paint::Hat},   {18, 19, 12, 35, Paint::Hat},
    {20, 21, 12, 38, Paint::Hat},  {15, 17, 26, 28, Paint::White}, {22, 22, 12, 38, Paint::HatShade},
};
constexpr Run kBobbleHat[] = {
    {8, 11, 22, 25, Paint::White},    {12, 13, 18, 29, Paint::Hat},     {14, 17, 14, 33, Paint::Hat},
    {18, 19, 12, 35, Paint::Hat},     {20, 20, 12, 35, Paint::White},   {20, 20, 11, 11, Paint::HatShade},
    {20, 20, 36, 36, Paint::HatShade}, {21, 22, 11, 36, Paint::HatShade},
};
constexpr Run kClosedEyes[] = {
    {27, 28, 22, 25, Paint::Dark}, {27, 28, 30, 33, Paint::Dark},
};
// The whites must come first, since the pupils lie inside them: columns 24 to 25 within 22 to 26.
constexpr Run kOpenEyes[] = {
    {25, 29, 22, 26, Paint::White}, {25, 29, 30, 34, Paint::White},
    {26, 28, 24, 25, Paint::Dark},  {26, 28, 32, 33, Paint::Dark},
};
constexpr Run kMouth[] = {{33, 34, 24, 31, Paint::Dark}};
constexpr Run kMouthExtraRow[] = {{35, 35, 26, 29, Paint::Dark}};

// Paint as often as needed, then call take() once; it moves the cells out and leaves nothing to
// paint on.
class Canvas {
 public:
  Canvas(Rgb hair, Rgb hat) : colours_{hair, shade(hair), hat, shade(hat), kWhite, kDark} {}

  // Later runs overwrite earlier ones. Runs must lie within the canvas, because the index is not
  // checked; the tables here reach row 35 and column 38.
  template <std::size_t N>
  void paint(const Run (&runs)[N]) {
    for (const Run& run : runs) {
      for (int row = run.row_first; row <= run.row_last; ++row) {
        for (int col = run.col_first; col <= run.col_last; ++col) {
          cells_[row * avatar::kCanvasSide + col] = colours_[static_cast<int>(run.paint)];
        }
      }
    }
  }
  std::vector<Cell> take() { return std::move(cells_); }

 private:
  std::array<Rgb, 6> colours_;  // indexed by Paint
  std::vector<Cell> cells_ = std::vector<Cell>(avatar::kCanvasSide * avatar::kCanvasSide);
};

}  // namespace

std::vector<Cell> pixels(const Seed& seed) {
  // Both colours are picked whatever the style, but the first two styles use only hair paints and
  // the other two no hair paint. With seed[2] = 6 the remainder is 2, a cap, and seed[0] has no
  // effect.
  Canvas canvas(kHairPalette[seed[0] % kHairPalette.size()], kHatPalette[seed[1] % kHatPalette.size()]);
  switch (seed[2] % 4) {
    case 0: canvas.paint(kShortHair); break;
    case 1: canvas.paint(kTuft); break;
    case 2: canvas.paint(kCap); break;
    default: canvas.paint(kBobbleHat); break;
  }
  if (seed[3] % 3 == 0) {
    canvas.paint(kClosedEyes);
  } else {
    canvas.paint(kOpenEyes);
  }
  // Head, eyes and mouth tables share no cells, so only the order within a table matters.
  canvas.paint(kMouth);
  if (seed[4] % 2 == 0) canvas.paint(kMouthExtraRow);
  return canvas.take();
}

Avatar avatar(const Seed& seed) {
  // Before `::` lookup ignores functions, so `avatar::` still means the namespace inside a
  // function of that name.
  return Avatar{avatar::kCanvasSide, avatar::kCanvasSide, pixels(seed)};
}

}  // namespace joviad::protocol::guest_face
