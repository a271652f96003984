/*
 * Converts PNG bytes to a base64 data URI and back. Both directions pass through accepted_png, so
 * whatever png_data_uri produces meets the same limits that decode_png_data_uri applies. Refusal
 * is an empty optional with no reason given.
 */
#include <algorithm>
#include <array>

#include "encoding/base64.hpp"
#include "joviad/protocol/studio/studio.hpp"

namespace joviad::protocol::artwork {
namespace {

constexpr std::array<std::uint8_t, 8> kPngSignature{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::string_view kHeaderChunk = "IHDR";
// Padded base64 length of kMaxPngBytes.
constexpr std::size_t kMaxBase64Chars = (kMaxPngBytes + 2) / 3 * 4;

// Needs at least four bytes. Each is widened first, because a plain uint8_t would be promoted to
// signed int and a high first byte would not fit after the shift by 24.
std::uint32_t big_endian_u32(std::span<const std::uint8_t> bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]};
}

// Size, signature, an image header first, and each side from 1 to 1,024.
// Nothing else of the file is examined.
bool accepted_png(std::span<const std::uint8_t> png) {
  // Must come first: the checks below read up to byte 23 without testing the length, so
  // kMinPngBytes has to stay at 24 or more.
  if (png.size() < kMinPngBytes || png.size() > kMaxPngBytes) return false;
  if (!std::equal(kPngSignature.begin(), kPngSignature.end(), png.begin())) return false;
  // The 8-byte signature and a 4-byte chunk length precede the chunk type at 12; width follows at
  // 16 and height at 20.
  if (!std::equal(kHeaderChunk.begin(), kHeaderChunk.end(), png.begin() + 12)) return false;
  const std::uint32_t width = big_endian_u32(png.subspan(16, 4));
  const std::uint32_t height = big_endian_u32(png.subspan(20, 4));
  return width >= 1 && width <= kMaxPngSide && height >= 1 && height <= kMaxPngSide;
}

}  // namespace

std::optional<std::string> png_data_uri(std::span<const std::uint8_t> png) {
  if (!accepted_png(png)) return std::nullopt;
  return std::string(kPngDataUriPrefix) + encoding::encode_base64(png);
}

std::optional<std::vector<std::uint8_t>> decode_png_data_uri(std::string_view uri) {
  if (!uri.starts_with(kPngDataUriPrefix)) return std::nullopt;
  const std::string_view encoded = uri.substr(kPngDataUriPrefix.size());
  // Refuses oversized text before any decoding work or memory is spent on it.
  if (encoded.size() > kMaxBase64Chars) return std::nullopt;
  auto decoded = encoding::decode_base64(encoded);
  if (!decoded || !accepted_png(*decoded)) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace joviad::protocol::artwork
