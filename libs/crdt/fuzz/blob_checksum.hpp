#pragma once
// For fuzz targets: makes an exported blob's checksum right, so that the
// fuzzer's bytes reach the body instead of failing the check.
#include <zlib.h>

#include <cstdint>
#include <vector>

namespace crdt::fuzz {

inline void fix_checksum(std::vector<std::uint8_t>& b) {
  if (b.size() < 10) return;
  auto crc = static_cast<std::uint32_t>(crc32(0L, b.data() + 10, static_cast<uInt>(b.size() - 10)));
  for (int i = 0; i < 4; ++i) b[6 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
}

}  // namespace crdt::fuzz
