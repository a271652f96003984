/*
 * Checks the SVG text of QR codes in each of three styles, and the join link and code that are
 * added to a room's JSON. The expected sizes are worked out from the QR module counts, so no
 * rendered image is stored. Input that cannot be used must give no code or leave the JSON
 * untouched.
 */
#include <gtest/gtest.h>

#include "joviad/local_web/qr/qr.hpp"

namespace joviad::local_web {
namespace {

int width_of(const std::string& svg) {
  auto at = svg.find("width=\"");
  return std::stoi(svg.substr(at + 7));
}

TEST(Qr, EachCodeHasItsColoursAndSize) {
  const std::string url = "http://192.168.1.20:7913/mobile";
  for (const auto* style : {&kAppQr, &kSessionQr, &kRoomQr}) {
    auto svg = qr_svg(url, *style);
    ASSERT_TRUE(svg);
    EXPECT_TRUE(svg->starts_with("<?xml version=\"1.0\" standalone=\"yes\"?><svg xmlns=\"http://www.w3.org/2000/svg\""));
    EXPECT_NE(svg->find("shape-rendering=\"crispEdges\""), std::string::npos);
    EXPECT_NE(svg->find("fill=\"" + std::string(style->light) + "\""), std::string::npos);
    EXPECT_NE(svg->find("<path fill=\"" + std::string(style->dark) + "\""), std::string::npos);
    // The smallest whole module size that reaches the minimum.
    int width = width_of(*svg);
    EXPECT_GE(width, style->min_size);
    bool smallest = false;
    for (int version = 1; version <= 40; ++version) {
      // Version 1 has 21 modules a side, plus a margin of 4 on both sides: 29. A width of 290
      // would fit it at 10 pixels a module, and is smallest if 261 falls below the minimum.
      int modules = 4 * version + 17 + 8;
      if (width % modules == 0) smallest = smallest || width == modules || width - modules < style->min_size;
    }
    EXPECT_TRUE(smallest) << width;
  }
  EXPECT_FALSE(qr_svg(std::string(2400, 'x'), kAppQr));
}

TEST(Qr, RoomArtworkOnlyForAlphanumericCodes) {
  json::Value room = json::Object{{"room_code", "AB12CD"}};
  // The trailing slashes must go before /?r= is appended, or the link would contain a run of them.
  add_room_artwork(room, "http://host:7913///");
  EXPECT_EQ(room.find("join_url")->as_string(), "http://host:7913/?r=AB12CD");
  EXPECT_TRUE(room.find("qr_svg")->as_string().find("fill=\"#000\"") != std::string::npos);
  for (json::Value unchanged : {json::Value(json::Object{{"room_code", "AB-12"}}), json::Value(json::Object{{"room_code", ""}}),
                                json::Value(json::Object{{"room_code", 5}}), json::Value(json::Object{}),
                                json::Value(json::Array{})}) {
    auto before = unchanged;
    add_room_artwork(unchanged, "http://host");
    EXPECT_EQ(unchanged, before);
  }
}

}  // namespace
}  // namespace joviad::local_web
