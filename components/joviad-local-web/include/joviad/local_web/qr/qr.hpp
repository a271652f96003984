// QR codes as SVG images, and the room's join link with its code.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace joviad::local_web {

struct QrStyle {
  std::string_view dark;
  std::string_view light;
  int min_size;  // pixels, quiet zones included
};

inline constexpr QrStyle kAppQr{"#0f172a", "#ffffff", 200};
inline constexpr QrStyle kSessionQr{"#0f172a", "#ffffff", 220};
inline constexpr QrStyle kRoomQr{"#000", "#fff", 256};

// The text as a QR code (level M, smallest version, 4-module quiet zone) in
// SVG; none when it does not fit in one code.
std::optional<std::string> qr_svg(std::string_view text, const QrStyle& style);

// When `room` is an object whose "room_code" is non-empty ASCII letters and
// digits: adds "join_url" (room base without trailing "/" + "/?r=" + code)
// and "qr_svg" (its code). Otherwise leaves it unchanged.
void add_room_artwork(json::Value& room, std::string_view base);

}  // namespace joviad::local_web
