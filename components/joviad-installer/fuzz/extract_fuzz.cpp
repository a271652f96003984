// Unpacks fuzzed bytes as a downloaded archive into a staging folder that
// sits in a sandbox beside files of its own. The first input byte picks the
// format (odd: zip, even: tar.gz, which reads plain tar too); the rest is
// the archive.
//
// Whatever the archive holds, nothing outside the staging folder is created,
// changed or removed, and a refusal says what is wrong. An archive that is
// unpacked leaves only files, folders and links, every link leading inside
// the staging folder, and no set-id or sticky bits.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "joviad/installer/artifact.hpp"
#include "test_support/fuzz_folder.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;


void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

using test_support::read_all;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// Everything in the folder (links not followed), as "path type mode links".
std::set<std::string> listing(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0) fail("cannot stat " + it->path().string());
    out.insert(it->path().lexically_relative(root).string() + " " + std::to_string(st.st_mode) + " " +
               std::to_string(st.st_nlink));
  }
  if (ec) fail("cannot list " + root.string() + ": " + ec.message());
  return out;
}

bool inside(const fs::path& path, const fs::path& root) {
  auto relative = path.lexically_relative(root);
  return !relative.empty() && *relative.begin() != "..";
}

struct Sandbox {
  fs::path dir = test_support::fuzz_folder("installer_extract_fuzz");
  fs::path box = dir / "box";
  fs::path staging = box / "staging";
  fs::path archive = dir / "download";
  std::set<std::string> before;

  Sandbox() {
    fs::create_directories(box / "beside");
    write(box / "beside" / "kept.txt", "kept");
    write(box / "kept.txt", "kept");
    ::chmod((box / "kept.txt").c_str(), 0644);
    fs::create_directories(staging);
    before = listing(box);
  }

  void reset() {
    std::error_code ec;
    fs::remove_all(staging, ec);
    if (ec) fail("cannot empty staging: " + ec.message());
    fs::create_directories(staging);
    if (::chmod(staging.c_str(), 0755) != 0) fail("cannot chmod staging");
  }

  // What the sandbox holds apart from the staging folder and its contents.
  static std::set<std::string> beside_staging(const std::set<std::string>& lines) {
    std::set<std::string> out;
    for (const auto& line : lines)
      if (!line.starts_with("staging ") && !line.starts_with("staging/")) out.insert(line);
    return out;
  }

  // Everything beside the staging folder as it was.
  void check_outside() const {
    const std::set<std::string> expected = beside_staging(before);
    const std::set<std::string> now = beside_staging(listing(box));
    for (const auto& line : now)
      if (!expected.contains(line)) fail("outside the staging folder: " + line);
    for (const auto& line : expected)
      if (!now.contains(line)) fail("changed outside the staging folder: " + line);
    if (read_all(box / "kept.txt") != "kept" || read_all(box / "beside" / "kept.txt") != "kept")
      fail("a file outside the staging folder was written");
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
      if (entry.path() != box && entry.path() != archive) fail("made beside the sandbox: " + entry.path().string());
  }

  // Only files, folders and links; every link leads inside; no special bits.
  void check_staging() const {
    const fs::path root = fs::canonical(staging);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(staging, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      struct stat st{};
      if (::lstat(it->path().c_str(), &st) != 0) fail("cannot stat " + it->path().string());
      if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))
        fail("neither file, folder nor link: " + it->path().string());
      if ((st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) != 0 && !S_ISLNK(st.st_mode))
        fail("set-id or sticky bits on " + it->path().string());
      if (S_ISLNK(st.st_mode)) {
        std::error_code resolve;
        const fs::path target = fs::weakly_canonical(it->path(), resolve);
        if (resolve) continue;  // a loop or a too-long chain reaches nothing
        if (target != root && !inside(target, root))
          fail("link " + it->path().string() + " leads to " + target.string());
      }
    }
    if (ec) fail("cannot list staging: " + ec.message());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static Sandbox sandbox;
  sandbox.reset();
  {
    std::ofstream out(sandbox.archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data) + 1, static_cast<std::streamsize>(size - 1));
  }
  joviad::catalog::Download download;
  download.url = (data[0] & 1) ? "https://example.com/game.zip" : "https://example.com/game.tar.gz";
  auto unpacked = joviad::installer::extract(download, sandbox.archive, sandbox.staging);
  sandbox.check_outside();
  if (!unpacked) {
    if (unpacked.error().display().empty() || unpacked.error().message.empty()) fail("a refusal without a reason");
    return 0;
  }
  sandbox.check_staging();
  return 0;
}
