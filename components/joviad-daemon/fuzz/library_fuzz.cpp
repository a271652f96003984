// Feeds bytes to the library file reader as the file JOVIAD_LIBRARY names,
// in a folder that holds artwork, beside a picture outside that folder.
//
// A refused file is refused with its path in the text. A shelf that is read
// has its artwork embedded only from the library's own folder, and written
// back as a library file it reads back equal.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "joviad/daemon/library.hpp"
#include "joviad/protocol/codecs/json.hpp"
#include "joviad/protocol/studio/studio.hpp"
#include "test_support/fuzz_folder.hpp"

namespace {

namespace fs = std::filesystem;
using joviad::protocol::GameMeta;


// The smallest PNG the artwork check takes, `width` wide.
std::string png(std::uint32_t width) {
  std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (std::uint32_t v : {width, width})
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((v >> shift) & 0xff));
  bytes += std::string("\x08\x06\0\0\0\0\0\0\0", 9);
  return bytes;
}

void write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::optional<std::string> data_uri(const std::string& bytes) {
  return joviad::protocol::artwork::png_data_uri(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

[[noreturn]] void fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s\nfile: %s\n", what, text.c_str());
  std::abort();
}

struct Folders {
  fs::path dir = test_support::fuzz_folder("daemon_library_fuzz");
  fs::path library = dir / "shelf";
  fs::path file = library / "library.json";
  fs::path again = library / "again.json";
  std::string outside_uri;

  Folders() {
    fs::create_directories(library / "art");
    write(library / "art" / "cover.png", png(64));
    write(library / "icon.png", png(32));
    const std::string outside = png(128);
    write(dir / "outside.png", outside);
    outside_uri = data_uri(outside).value();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Folders folders;
  const std::string text(reinterpret_cast<const char*>(data), size);
  write(folders.file, text);

  auto games = joviad::daemon::load_library(folders.file.string());
  if (!games) {
    if (games.error().message.find(folders.file.string()) == std::string::npos)
      fail(("the refusal does not name the file: " + games.error().message).c_str(), text);
    return 0;
  }
  for (const GameMeta& game : *games) {
    for (const auto* art : {&game.cover, &game.icon, &game.screenshot})
      if (*art == folders.outside_uri) fail("artwork read from outside the library's folder", text);
  }
  const std::string written = joviad::protocol::write_json(*games);
  write(folders.again, written);
  auto back = joviad::daemon::load_library(folders.again.string());
  if (!back || !(*back == *games)) fail(("the shelf written back reads differently: " + written).c_str(), text);
  return 0;
}
