/*
 * Draws text as a standalone SVG QR code, and adds a room's join link and its drawing to the
 * room's JSON object. add_room_artwork builds the link from a base address and the room code, then
 * reuses the last drawing or has qr_svg make a new one. The kept link and drawing are shared by
 * all callers and guarded by one mutex. A room without a usable code, or a link too long to
 * encode, leaves the object as it was.
 */
#include "joviad/local_web/qr/qr.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <string>

#include <fmt/core.h>
#include <qrcodegen.hpp>

namespace joviad::local_web {

std::optional<std::string> qr_svg(std::string_view text, const QrStyle& style) {
  std::optional<qrcodegen::QrCode> code;
  try {
    code = qrcodegen::QrCode::encodeText(std::string(text).c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
  } catch (const qrcodegen::data_too_long&) {
    return std::nullopt;
  }
  constexpr int kQuiet = 4;
  const int modules = code->getSize() + 2 * kQuiet;
  // Rounds up so that modules are whole pixels and the picture is no smaller than min_size. A
  // 25-module code is 33 with its border, so a min_size of 240 gives (240 + 32) / 33 = 8 and a
  // picture of 264.
  const int unit = std::max(1, (style.min_size + modules - 1) / modules);
  const int size = modules * unit;
  std::string path;
  auto out = std::back_inserter(path);
  for (int y = 0; y < code->getSize(); ++y) {
    for (int x = 0; x < code->getSize(); ++x) {
      if (!code->getModule(x, y)) continue;
      fmt::format_to(out, "M{} {}h{}v{}h-{}z", (x + kQuiet) * unit, (y + kQuiet) * unit, unit, unit, unit);
    }
  }
  return fmt::format(
      "<?xml version=\"1.0\" standalone=\"yes\"?>"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" "
      "viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
      "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"{1}\"/>"
      "<path fill=\"{2}\" d=\"{3}\"/></svg>",
      size, style.light, style.dark, path);
}

void add_room_artwork(json::Value& room, std::string_view base) {
  if (!room.is_object()) return;
  const json::Value* code = room.find("room_code");
  if (!code || !code->is_string() || code->as_string().empty()) return;
  const std::string& text = code->as_string();
  // Plain ASCII ranges do not depend on the locale, and a code that passes can go into the link
  // without escaping.
  bool alphanumeric = std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
  if (!alphanumeric) return;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url = std::string(base) + "/?r=" + text;
  // The room's code changes seldom and the link list is asked for often:
  // the last code drawn is kept.
  static std::mutex mutex;
  static std::string last_url;
  static std::optional<std::string> last_svg;
  std::optional<std::string> svg;
  {
    // The lock covers the lookup and later the store, not the drawing, so two callers may draw the
    // same link and the later one is kept.
    std::lock_guard lock(mutex);
    if (last_url == url && last_svg) svg = last_svg;
  }
  if (!svg) {
    svg = qr_svg(url, kRoomQr);
    if (!svg) return;
    std::lock_guard lock(mutex);
    last_url = url;
    last_svg = svg;
  }
  room["join_url"] = url;
  room["qr_svg"] = std::move(*svg);
}

}  // namespace joviad::local_web
