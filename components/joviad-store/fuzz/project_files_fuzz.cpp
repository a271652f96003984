// Players' project files: the game.toml line rules, stored file paths
// written out beneath the project cache, and reading a project folder. The
// first input byte picks which (its value modulo 3); the rest is read as
// described at each.
//
// game.toml: a value set is read back as set, and setting it again changes
// nothing. Stored paths: nothing outside the project's cache folder is
// created, changed or removed, and every stored file written out reads back
// as stored. Folder reading: exactly the kept files are read, each as it is
// on disk; hidden names and links are never read, no two files are merged,
// and a refusal names what is wrong.
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_store.hpp"
#include "joviad/store/projects.hpp"
#include "joviad/store/store.hpp"
#include "platform/utf8.hpp"
#include "test_support/fuzz_input.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace projects = joviad::store::projects;
using test_support::read_all;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

void write(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

using Pieces = test_support::FuzzInput;

// Everything below `root` (links not followed) as "path mode links", leaving
// out `skip` and what is below it.
std::set<std::string> listing(const fs::path& root, const fs::path& skip) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0) fail("cannot stat " + it->path().string());
    out.insert(it->path().lexically_relative(root).string() + " " + std::to_string(st.st_mode) + " " +
               std::to_string(st.st_nlink) + " " + std::to_string(st.st_size));
  }
  if (ec) fail("cannot list " + root.string() + ": " + ec.message());
  return out;
}

// --- game.toml -------------------------------------------------------------
// A byte picks the key (odd: title, even: id); a piece is the value; the
// rest is the file's text.
void toml_lines(Pieces in) {
  const std::string key = (in.byte() & 1) ? "title" : "id";
  const std::string value = in.piece();
  const std::string text = in.rest();
  auto once = projects::set_toml(text, key, value);
  if (!once) {
    // Only a value the reading rule cannot give back is refused.
    const bool unreadable = std::any_of(value.begin(), value.end(), [](char c) {
      return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (!unreadable || once.error().text.empty()) fail("refused [" + value + "]: " + once.error().text);
    return;
  }
  const auto read = projects::toml_value(*once, key);
  if (!read || *read != value) fail("set " + key + " to [" + value + "] in [" + text + "], read back [" + read.value_or("(none)") + "]");
  auto twice = projects::set_toml(*once, key, value);
  if (!twice || *twice != *once) fail("setting " + key + " again changed [" + *once + "]");
}

// --- stored paths written out ------------------------------------------------
struct Cache {
  // The cache sits deep below the folder that is watched, so a path that
  // climbs out of it lands where the check sees it.
  fs::path walk;
  fs::path cache;
  fs::path below = fs::path(projects::owner_folder("fuzz-owner")) / "fuzz";
  std::set<std::string> before;

  explicit Cache(const fs::path& dir) : walk(dir / "walk") {
    cache = walk / "1" / "2" / "3" / "4" / "5" / "6" / "7" / "8" / "cache";
    fs::create_directories(cache);
    write(walk / "kept.txt", "kept");
    write(cache.parent_path() / "kept.txt", "kept");
    before = listing(walk, cache);
  }
};

void stored_paths(joviad::store::fuzz::FuzzStore& fixture, Pieces in) {
  static Cache cache(fixture.dir());
  static std::string project;
  bool fresh = false;
  joviad::store::Store& store = fixture.get(&fresh);
  if (fresh) {
    const fs::path folder = fixture.dir() / "project";
    fs::create_directories(folder);
    write(folder / "game.toml", "id = \"fuzz\"\n");
    auto saved = store.save_project("fuzz-owner", folder);
    if (!saved) fail("cannot save the project: " + saved.error().text);
    project = saved->first.subject;
  }
  projects::Files files;
  while (!in.empty()) {
    std::string path = in.piece();
    files.insert_or_assign(std::move(path), in.piece());
  }
  if (!store.save_files(project, files)) return;  // a path the store cannot hold as text

  fs::remove_all(cache.cache);
  auto written = store.write_project("fuzz-owner", "fuzz", cache.cache, cache.below);
  if (listing(cache.walk, cache.cache) != cache.before) fail("a write left the cache folder");
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(cache.cache, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path relative = it->path().lexically_relative(cache.cache);
    const fs::path inside = relative.lexically_relative(cache.below);
    if (!inside.empty() && *inside.begin() != "..") continue;
    if (relative == cache.below || relative == cache.below.parent_path()) continue;  // the folders leading to it
    fail("written beside the project folder: " + relative.string());
  }
  if (!written) {
    if (written.error().text.empty()) fail("a refusal without a reason");
    return;
  }
  // The file each plain path names holds the last text stored under a path
  // of the same parts.
  std::map<fs::path, std::string> expected;
  for (const auto& [path, text] : files) {
    auto parts = projects::plain_parts(path);
    if (!parts) continue;
    fs::path place;
    for (const auto& part : *parts) place /= part;
    expected[place] = text;
  }
  for (const auto& [place, text] : expected) {
    if (read_all(cache.cache / cache.below / place) != text) fail("written out differently: " + place.string());
  }
}

// --- reading a folder ---------------------------------------------------------
// Pieces make entries: a byte picks the kind (file, folder to go into, back
// out, link to a file outside, link to a folder outside), a piece is the
// name (any bytes but "/" and NUL) and for a file a piece is its text.
bool kept_name(const fs::path& name) {
  static const std::set<std::string> kKept = {"md", "lua", "txt", "luau", "wgsl", "toml", "json"};
  const std::string extension = name.extension().string();
  if (extension.size() < 2 || !platform::utf8::is_valid(extension)) return false;
  std::string lower = extension.substr(1);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return kKept.contains(lower);
}

void folder_reading(const fs::path& dir, Pieces in) {
  const fs::path root = dir / "read" / "project";
  const fs::path outside = dir / "read" / "outside";
  fs::remove_all(dir / "read");
  fs::create_directories(root);
  fs::create_directories(outside);
  write(outside / "secret.lua", "outside the project");

  fs::path at = root;
  while (!in.empty()) {
    const int kind = in.byte() % 5;
    std::string name = in.piece();
    for (char& c : name)
      if (c == '/' || c == '\0') c = '_';
    if (kind == 2) {
      if (at != root) at = at.parent_path();
      continue;
    }
    if (name.empty() || name == "." || name == "..") continue;
    const fs::path place = at / name;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(place, ec))) continue;
    switch (kind) {
      case 0: write(place, in.piece()); break;
      case 1:
        if (fs::create_directory(place, ec)) at = place;
        break;
      case 3: fs::create_symlink(outside / "secret.lua", place, ec); break;
      case 4: fs::create_directory_symlink(outside, place, ec); break;
    }
  }

  // What should be read: the regular files with kept names, none below a
  // hidden folder or a link, whose path is UTF-8 (other names cannot be
  // told apart once read as text).
  projects::Files expected;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path name = it->path().filename();
    if (name.string().starts_with('.')) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || it->is_symlink() || !kept_name(name)) continue;
    const std::string relative = it->path().lexically_relative(root).generic_string();
    if (!platform::utf8::is_valid(relative)) continue;
    expected[relative] = read_all(it->path());
  }

  auto files = projects::read_folder(root);
  if (!files) {
    if (files.error().text.find(root.string()) == std::string::npos)
      fail("the refusal does not name what is wrong: " + files.error().text);
    return;
  }
  for (const auto& [path, text] : *files)
    if (text == "outside the project") fail("read through a link: " + path);
  if (*files != expected) {
    for (const auto& [path, text] : *files) std::fprintf(stderr, "read: %s\n", path.c_str());
    for (const auto& [path, text] : expected) std::fprintf(stderr, "kept: %s\n", path.c_str());
    fail("the files read are not the folder's kept files");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static joviad::store::fuzz::FuzzStore fixture("store_project_files_fuzz");
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: toml_lines(Pieces(rest)); break;
    case 1: stored_paths(fixture, Pieces(rest)); break;
    case 2: folder_reading(fixture.dir(), Pieces(rest)); break;
  }
  return 0;
}
