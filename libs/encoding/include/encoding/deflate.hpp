#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace encoding {

// Raw DEFLATE (no zlib or gzip header) of a whole buffer in one pass of
// libdeflate at `level` (1 to 12), appended to `out`. Each thread keeps one
// compressor per level: setting one up costs more than compressing a row or
// a snapshot body. False, with `out` as it was, for a level outside 1 to 12
// or when there is no memory for a compressor.
bool deflate_whole(std::span<const std::uint8_t> data, int level, std::vector<std::uint8_t>& out);
bool deflate_whole(std::string_view data, int level, std::string& out);

}  // namespace encoding
