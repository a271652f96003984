// Reading a whole file into memory.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace platform {

// The file's bytes. A file larger than `limit` bytes is refused (EFBIG), so
// a caller never holds more than it asked for; a folder fails with EISDIR.
std::expected<std::string, Error> read_file(const std::filesystem::path& path, std::size_t limit = 64 << 20);

// A file's bytes mapped read-only: the pages are read from the file as they
// are looked at and can be dropped again at any time, so reading a file far
// larger than read_file would hold takes none of the process's own memory.
// The bytes are those of the file when it was mapped as long as nothing
// rewrites it in place (files replaced whole through a rename keep the
// mapped old content).
class MappedFile {
 public:
  // A file larger than `limit` bytes is refused (EFBIG); a folder fails
  // with EISDIR.
  static std::expected<MappedFile, Error> open(const std::filesystem::path& path, std::size_t limit);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  MappedFile(void* data, std::size_t size) : data_(data), size_(size) {}
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace platform
