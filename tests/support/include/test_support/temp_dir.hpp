// A fresh folder for one test, removed with everything in it afterwards.
//
//   test_support::TempDir dir;
//   dir.write("games/a.json", "{}");   // parent folders made as needed
//   run(dir / "games");
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace test_support {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "joviad-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Writes `content` to `name` as one change: a reader sees the old content
  // or the new, never the file cut short while it is written.
  std::filesystem::path replace(std::string_view name, std::string_view content) const {
    // Written beside the folder's top, outside any folder a test watches.
    auto file = path_ / name;
    auto part = write(".replacing", content);
    std::filesystem::create_directories(file.parent_path());
    std::filesystem::rename(part, file);
    return file;
  }

  // Writes `content` to `name` inside the folder and returns its path.
  std::filesystem::path write(std::string_view name, std::string_view content) const {
    auto file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

 private:
  std::filesystem::path path_;
};

// The whole content of `path`; empty when it cannot be read. A read that
// fails part way (a /proc file of a process that ends meanwhile fails with
// ESRCH) ends the content there rather than throwing: the stream's inserter
// catches what the file buffer throws.
inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  if (in) out << in.rdbuf();
  return std::move(out).str();
}

}  // namespace test_support
