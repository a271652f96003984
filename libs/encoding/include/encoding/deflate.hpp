#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

namespace encoding {

// Raw DEFLATE (no zlib or gzip header) of a whole buffer in one pass of
// libdeflate at `level` (1 to 12), appended to `out`. Each thread keeps one
// compressor per level: setting one up costs more than compressing a row or
// a snapshot body. False, with `out` as it was, for a level outside 1 to 12
// or when there is no memory for a compressor.
bool deflate_whole(std::span<const std::uint8_t> data, int level, std::vector<std::uint8_t>& out);
bool deflate_whole(std::string_view data, int level, std::string& out);

// The calling thread's raw DEFLATE stream of zlib at `level` (0 to 9, or
// Z_DEFAULT_COMPRESSION), reset for the next use: setting one up allocates
// and clears its window and tables, which costs more than compressing a
// small row or piece. A reset stream writes what a new one would. nullptr
// when zlib has no memory for one (the next call tries again) or for a
// level outside that range. Let go of with the thread's other kept things
// (platform::let_go_of_thread_kept).
z_stream* kept_raw_deflater(int level);

}  // namespace encoding
