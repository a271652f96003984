// Studio project game ids and PNG artwork carried as data URIs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "joviad/protocol/ids.hpp"

namespace joviad::protocol {

namespace project {
// "project-" + name + "-" + the 32-bit owner hash (h = h * 31 + byte) in decimal.
GameId game_id(std::string_view owner, std::string_view name);
// Whether `id` is a project id (with a name of at least one byte) made for `owner`.
bool owned_by(std::string_view id, std::string_view owner);
}  // namespace project

namespace artwork {
inline constexpr std::string_view kPngDataUriPrefix = "data:image/png;base64,";
inline constexpr std::size_t kMinPngBytes = 33;
inline constexpr std::size_t kMaxPngBytes = 262'144;
inline constexpr std::uint32_t kMaxPngSide = 1'024;

// The data URI of an accepted PNG file (size, signature, IHDR first, each side
// 1 to 1,024), otherwise nothing.
std::optional<std::string> png_data_uri(std::span<const std::uint8_t> png);
// The PNG bytes of an accepted data URI (exact prefix, strict padded base64)
// that decodes to an accepted PNG file, otherwise nothing.
std::optional<std::vector<std::uint8_t>> decode_png_data_uri(std::string_view uri);
}  // namespace artwork

}  // namespace joviad::protocol
