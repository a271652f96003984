// Reading a whole file into memory.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "platform/error.hpp"

namespace platform {

// The file's bytes. A file larger than `limit` bytes is refused (EFBIG), so
// a caller never holds more than it asked for; a folder fails with EISDIR.
std::expected<std::string, Error> read_file(const std::filesystem::path& path, std::size_t limit = 64 << 20);

}  // namespace platform
