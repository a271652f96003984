// Guest faces and the avatar wire string.
#include <gtest/gtest.h>

#include <algorithm>

#include "joviad/protocol/avatar/avatar.hpp"

namespace joviad::protocol {
namespace {

// Sets the leading bytes from first and the others to rest. The copy is unchecked, so first must
// not be longer than a Seed.
guest_face::Seed seed(std::initializer_list<std::uint8_t> first, std::uint8_t rest = 0) {
  guest_face::Seed s;
  s.fill(rest);
  std::copy(first.begin(), first.end(), s.begin());
  return s;
}

// Row-major lookup with the width fixed at 48 and no bounds check, so it suits only full canvases.
Cell at(const std::vector<Cell>& cells, int row, int col) { return cells[row * 48 + col]; }

std::size_t painted(const std::vector<Cell>& cells) {
  return std::count_if(cells.begin(), cells.end(), [](const Cell& c) { return c.has_value(); });
}

constexpr Rgb kWhite{0xff, 0xff, 0xff};
constexpr Rgb kDark{0x1a, 0x1a, 0x1a};

TEST(GuestFace, Styles) {
  struct Row {
    const char* name;
    guest_face::Seed seed;
    std::size_t painted;
    Rgb main;       // colour of the style's first run, at row 13 column 24
    int main_row;
    // Rounded to the nearest integer: 0x30 is 48, and 48 * 0.72 = 34.56 becomes 35, or 0x23.
    Rgb shade;      // that colour times 0.72
    int shade_row, shade_col;
    bool open_eyes;
  };
  const Row rows[] = {
      {"short hair", seed({}), 278, {0x30, 0x23, 0x1d}, 13, {0x23, 0x19, 0x15}, 15, 19, false},
      {"cap", seed({4, 3, 2, 1, 0}), 303, {0x36, 0xa6, 0x9a}, 13, {0x27, 0x78, 0x6f}, 22, 38, true},
      {"tuft", seed({7, 9, 1, 2, 3}), 146, {0xc0, 0x78, 0x32}, 13, {0x8a, 0x56, 0x24}, 9, 25, true},
      {"bobble hat", seed({}, 255), 278, {0x36, 0xa6, 0x9a}, 13, {0x27, 0x78, 0x6f}, 20, 11, false},
  };
  for (const Row& r : rows) {
    const std::vector<Cell> cells = guest_face::pixels(r.seed);
    // 48 * 48 cells. This is an ASSERT because at() would read out of bounds on a shorter vector.
    ASSERT_EQ(cells.size(), 2304u);
    EXPECT_EQ(painted(cells), r.painted) << r.name;
    EXPECT_EQ(at(cells, r.main_row, 24), r.main) << r.name;
    EXPECT_EQ(at(cells, r.shade_row, r.shade_col), r.shade) << r.name;
    // An open eye shows white at this cell, while a closed one leaves it unpainted.
    EXPECT_EQ(at(cells, 25, 22), r.open_eyes ? Cell(kWhite) : Cell()) << r.name;
    EXPECT_EQ(at(cells, 27, 24), kDark) << r.name;  // a pupil or a closed eye
    EXPECT_EQ(at(cells, 33, 24), kDark) << r.name;  // the mouth
    EXPECT_EQ(at(cells, 0, 0), Cell()) << r.name;
  }
}

TEST(GuestFace, OnlyFiveSeedBytesMatter) {
  const auto a = guest_face::avatar(seed({1, 2, 3, 4, 5}, 0));
  // The two seeds agree in bytes 0 to 4 and differ in every later byte, 0 against 0xab.
  const auto b = guest_face::avatar(seed({1, 2, 3, 4, 5}, 0xab));
  EXPECT_EQ(a, b);
  EXPECT_EQ(Avatar::encode(a), Avatar::encode(b));
  EXPECT_NE(a, guest_face::avatar(seed({1, 2, 3, 4, 6}, 0)));  // odd byte 4: short mouth
}

TEST(AvatarEncode, GuestFaceWireString) {
  const Avatar face = guest_face::avatar(seed({}));
  EXPECT_EQ(face.width, 48u);
  EXPECT_EQ(face.height, 48u);
  const std::string wire = Avatar::encode(face);
  EXPECT_TRUE(wire.starts_with(R"({"v":1,"w":48,"h":48,"px":[null,)"));
  EXPECT_TRUE(wire.ends_with("null]}"));
  EXPECT_EQ(wire.find(' '), std::string::npos);
  // Commas separate the four keys (3) and the pixels (one fewer than the entries), so 2306 commas
  // - 3 + 1 = 2304. Neither null nor a colour contains a comma.
  const auto entries = std::count(wire.begin(), wire.end(), ',') - 3 + 1;
  EXPECT_EQ(entries, 2304);
  // The hair colour that the Styles table expects for the same seed, here as lower-case hex.
  EXPECT_NE(wire.find(R"("#30231d")"), std::string::npos);
}

TEST(AvatarEncode, SmallAndEmpty) {
  const Avatar small{2, 1, {Rgb{0x0a, 0xff, 0x00}, std::nullopt}};
  // Each channel keeps its leading zero: 0x0a is written as 0a.
  EXPECT_EQ(Avatar::encode(small), R"({"v":1,"w":2,"h":1,"px":["#0aff00",null]})");
  // encode writes the sizes as given and does not require width * height pixels.
  EXPECT_EQ(Avatar::encode(Avatar{5, 7, {}}), R"({"v":1,"w":5,"h":7,"px":[]})");
}

}  // namespace
}  // namespace joviad::protocol

namespace joviad::protocol {
namespace {

TEST(FaceReader, PlacesDrawingsOnTheCanvas) {
  // A guest face reads back as itself.
  const Avatar guest = guest_face::avatar(seed({4, 3, 2, 1, 0}));
  EXPECT_EQ(avatar::read_face(Avatar::encode(guest)), guest);

  // A 16 x 16 plain array, the older form, lands at column 22, row 23; its
  // transparent marker stays transparent.
  std::string legacy = "[";
  // Builds 16 * 16 = 256 entries: the first is red and the other 255 are the transparent marker.
  for (int i = 0; i < 256; ++i) legacy += std::string(i ? "," : "") + (i == 0 ? "\"#ff0000\"" : "\"#0f172a\"");
  legacy += "]";
  const auto small = avatar::read_face(legacy);
  ASSERT_TRUE(small.has_value());
  // A count of 1 proves that all 255 markers became empty cells instead of dark blue ones.
  EXPECT_EQ(painted(small->pixels), 1u);
  // The first entry is the drawing's top-left corner, so this pins the offset: the drawing covers
  // columns 22 to 37 and rows 23 to 38.
  EXPECT_EQ(at(small->pixels, 23, 22), (Rgb{0xff, 0, 0}));

  // A 32-wide drawing sits at column 14, row 15; odd sizes are centred.
  const Avatar wide{32, 32, std::vector<Cell>(32 * 32, Rgb{1, 2, 3})};
  const auto placed = avatar::read_face(Avatar::encode(wide));
  ASSERT_TRUE(placed.has_value());
  EXPECT_EQ(at(placed->pixels, 15, 14), (Rgb{1, 2, 3}));
  // The row just above the drawing must stay empty, which shows that row 15 is its first.
  EXPECT_EQ(at(placed->pixels, 14, 14), Cell());
  const Avatar odd{5, 3, std::vector<Cell>(15, Rgb{9, 9, 9})};
  // Centring divides as integers: column (48 - 5) / 2 = 21 and row (48 - 3) / 2 = 22.
  EXPECT_EQ(at(avatar::read_face(Avatar::encode(odd))->pixels, 22, 21), (Rgb{9, 9, 9}));
}

// Each text breaks a different rule, among them the version, the 48-cell limit, a pixel count
// other than w * h, zero or fractional sizes, a missing version and a px that is no array. Plain
// arrays of 3 and 0 entries show that the older form is not accepted at just any length.
TEST(FaceReader, RefusesWhatIsNoFace) {
  for (const char* text : {
           R"({"v":2,"w":1,"h":1,"px":[null]})",
           R"({"v":1,"w":49,"h":1,"px":[)" "null" R"(]})",
           R"({"v":1,"w":2,"h":2,"px":[null,null,null]})",
           R"({"v":1,"w":0,"h":0,"px":[]})",
           R"({"v":1,"w":1.5,"h":1,"px":[null]})",
           R"({"w":1,"h":1,"px":[null]})",
           R"({"v":1,"w":1,"h":1,"px":"#ffffff"})",
           R"([null,null,null])",
           R"([])",
           R"("face")",
           "not json",
       }) {
    // Streaming the text names the offending input, since all cases share this one line.
    EXPECT_FALSE(avatar::read_face(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace joviad::protocol
