// Finding and loading the catalog folder, and laying a published catalog
// over it.
#include <algorithm>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/core.h>

#include "joviad/catalog/catalog.hpp"
#include "platform/read_file.hpp"
#include "platform/utf8.hpp"

#ifndef JOVIAD_CATALOG_SOURCE_DIR
// Without a definition from the build, the last fallback of catalog_dir is relative to the working
// directory of the process.
#define JOVIAD_CATALOG_SOURCE_DIR "."
#endif

namespace fs = std::filesystem;

namespace joviad::catalog {
namespace {

// The file's bytes, or the OS's reason it cannot be read ("Is a directory").
std::expected<std::string, std::error_code> read_file(const fs::path& path) {
  auto text = platform::read_file(path);
  // The generic category makes message() give the system's usual text for the errno value, which
  // load_dir puts into its problem line.
  if (!text) return std::unexpected(std::error_code(text.error().os_code, std::generic_category()));
  return std::move(*text);
}

// The published catalog's games, or nothing when it cannot be used.
std::optional<std::vector<CatalogEntry>> published_games(const fs::path& file) {
  auto text = read_file(file);
  if (!text || !platform::utf8::is_valid(*text)) return std::nullopt;
  auto published = read_published(*text);
  // The order matters: `published` has to be known to hold a value before its members are read.
  // One game that breaks a rule discards the whole list, so a published catalog is never applied
  // in part.
  if (!published || published->schema != 1 || !validate_published(published->games)) return std::nullopt;
  return std::move(published->games);
}

// A game with a known id replaces the local entry in its place, others are appended, so the caller
// has to sort afterwards. Apart from the artwork nothing is combined: links or downloads that the
// published game lacks are gone from the result.
void merge_published(std::vector<CatalogEntry>& entries, std::vector<CatalogEntry> games) {
  for (auto& game : games) {
    auto same = std::find_if(entries.begin(), entries.end(),
                             [&](const CatalogEntry& e) { return e.id == game.id; });
    if (same == entries.end()) {
      entries.push_back(std::move(game));
      continue;
    }
    // Published art wins, but art it lacks is kept from the local entry.
    if (!game.cover) game.cover = same->cover;
    if (!game.icon) game.icon = same->icon;
    if (!game.screenshot) game.screenshot = same->screenshot;
    *same = std::move(game);
  }
}

}  // namespace

// A chosen folder is returned as it is, without a look at the disk; a wrong one shows up when
// load_dir cannot open it.
fs::path catalog_dir(const std::optional<fs::path>& chosen) {
  if (chosen) return *chosen;
  std::error_code ec;
  // Where /proc does not exist, the call sets `ec` instead of throwing, and the search goes
  // straight to the source folder.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    // The first folder that exists wins. For a program at /opt/app/bin/x the first try is
    // /opt/app/bin/../Resources/catalog/games.
    for (const char* relative : {"../Resources/catalog/games", "../catalog/games", "catalog/games"}) {
      fs::path candidate = exe.parent_path() / relative;
      if (fs::is_directory(candidate, ec)) return candidate;
    }
  }
  return fs::path(JOVIAD_CATALOG_SOURCE_DIR) / "../../catalog/games";
}

// The local folder is all or nothing: a single problem in any file means no entries are returned,
// and the problems of all files come back together. The published file is treated the other way
// round and is passed over silently when it cannot be used.
std::expected<std::vector<CatalogEntry>, std::vector<Problem>> load_dir(const fs::path& dir,
                                                                  const std::optional<fs::path>& published) {
  std::vector<Problem> problems;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(std::vector<Problem>{fmt::format("cannot read {}: {}", dir.string(), ec.message())});

  std::vector<fs::path> files;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    // The comparison is case-sensitive, so "d.JSON" is skipped. A directory called "e.json" does
    // get through and is reported when reading it fails.
    if (path.extension() == ".json") files.push_back(path);
  }
  // Directory iteration has no defined order; sorting gives the problems the same order on every
  // run.
  std::sort(files.begin(), files.end());

  std::vector<CatalogEntry> entries;
  for (const auto& path : files) {
    std::string name = path.filename().string();
    // The name becomes part of the messages, so one that is not UTF-8 is dropped. An empty name
    // can never equal the id plus ".json", so validate still reports the file.
    if (!platform::utf8::is_valid(name)) name.clear();
    auto text = read_file(path);
    if (!text) {
      problems.push_back(fmt::format("{}: unreadable: {}", name, text.error().message()));
      continue;
    }
    if (!platform::utf8::is_valid(*text)) {
      problems.push_back(fmt::format("{}: unreadable: stream did not contain valid UTF-8", name));
      continue;
    }
    auto entry = read_entry(*text);
    if (!entry) {
      problems.push_back(fmt::format("{}: {}", name, entry.error().message));
      continue;
    }
    // An entry that breaks rules is kept for now, so that its id still counts in the duplicate
    // check below.
    for (auto& problem : validate(*entry, name)) problems.push_back(fmt::format("{}: {}", name, problem));
    entries.push_back(std::move(*entry));
  }

  // Each repeat after the first is reported, so three entries with one id give two messages.
  std::set<std::string, std::less<>> seen;
  for (const auto& entry : entries)
    if (!seen.insert(entry.id).second) problems.push_back(fmt::format("duplicate id '{}'", entry.id));
  if (!problems.empty()) return std::unexpected(std::move(problems));

  // Reached only with a clean local folder, so every id in `entries` is unique when the merge
  // searches by id.
  if (published) {
    if (auto games = published_games(*published)) merge_published(entries, std::move(*games));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const CatalogEntry& a, const CatalogEntry& b) { return a.id < b.id; });
  return entries;
}

std::expected<std::vector<CatalogEntry>, std::vector<Problem>> load(const Source& source) {
  return load_dir(source.dir, source.published);
}

}  // namespace joviad::catalog
