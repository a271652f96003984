// Install folders, markers, stored entries and installed games.
#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "joviad/catalog/catalog.hpp"
#include "joviad/installer/folders.hpp"
#include "json/record.hpp"
#include "platform/atomic_file.hpp"
#include "platform/beneath.hpp"
#include "platform/read_file.hpp"
#include "platform/utf8.hpp"

namespace joviad::installer {

// These keys are the format of the markers already on disk. cached_artifact treats a marker it
// cannot read as a missing install, so a key change reaches games that are already there.
inline constexpr json::Field marker_fields[] = {
    json::field<&Marker::sha256>("sha256"),
    json::field<&Marker::url>("url"),
};
inline constexpr json::RecordTable marker_table{"Marker", marker_fields, json::Unknown::ignore};
// The parameter is unnamed and never read; its type alone picks this overload for Marker.
constexpr const json::RecordTable& json_record(const Marker*) { return marker_table; }

namespace {

// A failed lookup counts as "no" instead of throwing. Links are followed, so a link to a regular
// file passes.
bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// When this process started, near enough: set while the program loads.
const fs::file_time_type run_started = fs::file_time_type::clock::now();

// Path text with each ill-formed UTF-8 sequence replaced by one U+FFFD.
std::string lossy_text(const fs::path& path) { return platform::utf8::lossy(path.native()); }

protocol::PlayWith shelf_play_with(catalog::PlayWith p) {
  switch (p) {
    case catalog::PlayWith::Phone: return protocol::PlayWith::Phone;
    case catalog::PlayWith::ControllerAndPhone: return protocol::PlayWith::ControllerAndPhone;
    case catalog::PlayWith::ControllerOrPhone: return protocol::PlayWith::ControllerOrPhone;
    // Leaves the switch for the shared return below, which also gives a value outside the
    // enumerators an answer.
    case catalog::PlayWith::Controller: break;
  }
  return protocol::PlayWith::Controller;
}

}  // namespace

// Only presence is tested: a chosen folder wins over home, and with neither the path is relative
// to the working directory.
fs::path install_dir(const std::optional<std::string>& chosen, const std::optional<std::string>& home) {
  if (chosen) return fs::path(*chosen);
  if (home) return fs::path(*home) / "Library/Application Support" / "joviad" / "games";
  return fs::path(".") / "joviad" / "games";
}

// Only A to Z change, whatever the locale, so the bytes of UTF-8 text pass through intact. Digests
// go through here before they name a folder or are compared, so "AB12" and "ab12" mean the same
// install.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

fs::path runtime_dir(const fs::path& install_dir, const catalog::RuntimeDownload& runtime) {
  return install_dir / ".runtimes" / runtime.id / ascii_lower(runtime.sha256);
}

// The digest is part of the path, so versions of one game lie side by side and a new one does not
// overwrite the old. available_installed depends on that.
fs::path version_dir(const fs::path& install_dir, const catalog::CatalogEntry& entry,
                     const catalog::Download& download) {
  return install_dir / entry.id / ascii_lower(download.sha256);
}

// Takes what follows the last slash: "a/b/tool.bin" gives "tool.bin". Text without a slash is used
// whole.
std::string plain_file_name(std::string_view url) {
  std::size_t slash = url.rfind('/');
  std::string_view name = slash == url.npos ? url : url.substr(slash + 1);
  // The name is joined to a folder: it must stay one ordinary component.
  if (!platform::is_plain_name(name)) return "game";
  return std::string(name);
}

// Without an entrypoint the file is sought under the name copy_plain gave it, so both must keep
// deriving it from plain_file_name.
fs::path resolve_executable(const catalog::Download& download, const fs::path& dir) {
  if (download.entrypoint) return dir / *download.entrypoint;
  return dir / plain_file_name(download.url);
}

std::string write_marker(const Marker& marker) { return json::to_text(marker); }

std::expected<Marker, InstallError> read_marker(std::string_view text) {
  auto read = json::from_text<Marker>(text);
  if (!read) return std::unexpected(InstallError::other(read.error().display()));
  return std::move(*read);
}

// A hit needs a readable marker, a matching digest and a regular file at the executable's path.
// The marker's digest is compared and the files are not hashed again. Callers cannot tell one kind
// of miss from another.
std::optional<fs::path> cached_artifact(const fs::path& dir, const catalog::Download& download) {
  auto text = platform::read_file(dir / kMarkerFile);
  if (!text) return std::nullopt;
  auto marker = read_marker(*text);
  if (!marker) return std::nullopt;
  fs::path executable = resolve_executable(download, dir);
  if (ascii_lower(marker->sha256) != ascii_lower(download.sha256)) return std::nullopt;
  if (!regular_file_at(executable)) return std::nullopt;
  return executable;
}

void remember_entry(const fs::path& dir, const catalog::CatalogEntry& entry) {
  fs::path target = dir / kEntryFile;
  // An existing copy is kept, which also keeps its modification time, the key available_installed
  // sorts by.
  if (regular_file_at(target)) return;
  // A copy to fall back on: a failed write leaves none and is not an error.
  (void)platform::replace_file(target, catalog::write_entry(entry));
}

protocol::LaunchSpec InstalledGame::launch_spec() const {
  protocol::LaunchSpec spec;
  if (!runtime) {
    spec.command = lossy_text(executable);
    spec.cwd = lossy_text(dir);
    return spec;
  }
  // A game under a runtime starts in its executable's own folder: for "bin/main.x" that is
  // dir/bin, not dir as in the case above.
  fs::path folder = executable.has_parent_path() ? executable.parent_path() : dir;
  spec.command = lossy_text(runtime->executable);
  spec.args.push_back(lossy_text(runtime->argument == catalog::RuntimeArgument::EntryPoint ? executable : folder));
  spec.cwd = lossy_text(folder);
  return spec;
}

std::optional<InstalledGame> installed_from(const fs::path& install_dir, const catalog::CatalogEntry& entry,
                                            const catalog::Download& download) {
  fs::path dir = version_dir(install_dir, entry, download);
  auto executable = cached_artifact(dir, download);
  if (!executable) return std::nullopt;
  InstalledGame game{.dir = dir, .executable = *executable, .runtime = std::nullopt};
  if (const auto& runtime = download.runtime) {
    auto runtime_file = cached_artifact(runtime_dir(install_dir, *runtime), runtime->download());
    if (!runtime_file) return std::nullopt;
    game.runtime = InstalledGame::Runtime{*runtime_file, runtime->argument};
  }
  // Reached only once the game and any runtime it needs were found, so an incomplete install does
  // not get an entry here.
  remember_entry(dir, entry);
  return game;
}

std::optional<InstalledGame> already_installed(const catalog::CatalogEntry& entry, const fs::path& install_dir) {
  const catalog::Download* download = entry.auto_download_here();
  if (download == nullptr) return std::nullopt;
  return installed_from(install_dir, entry, *download);
}

// Finds an older version to play when the current one may not be installed. The given entry
// supplies just the id and the check for a download here; paths and digests come from the entries
// stored beside each version.
std::optional<InstalledGame> available_installed(const catalog::CatalogEntry& entry,
                                                 const fs::path& install_dir) {
  if (entry.auto_download_here() == nullptr) return std::nullopt;
  struct Candidate {
    fs::path path;
    std::optional<struct timespec> modified;
  };
  std::vector<Candidate> candidates;
  std::error_code ec;
  fs::directory_iterator it(install_dir / entry.id, ec);
  // A missing game folder sets ec, so the loop is skipped and the result is none.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().native().starts_with('.')) continue;
    fs::path candidate = it->path() / kEntryFile;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) continue;
    candidates.push_back({candidate, st.st_mtim});
  }
  // Newest first, with nanoseconds deciding within a second: 100 s + 5 ns, then 100 s + 2 ns, then
  // 99 s. Equal times keep the order of the folder listing.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (!a.modified || !b.modified) return a.modified.has_value() && !b.modified.has_value();
    if (a.modified->tv_sec != b.modified->tv_sec) return a.modified->tv_sec > b.modified->tv_sec;
    return a.modified->tv_nsec > b.modified->tv_nsec;
  });
  for (const auto& candidate : candidates) {
    auto text = platform::read_file(candidate.path);
    if (!text) continue;
    auto stored = catalog::read_entry_bytes(*text);
    // The stored id builds the install path, so a different one would lead into another game's
    // folder.
    if (!stored || stored->id != entry.id) continue;
    if (!catalog::validate(*stored, stored->id + ".json").empty()) continue;
    // Checks marker, executable and runtime again; a version that fails gives way to the next
    // older one.
    if (auto game = already_installed(*stored, install_dir)) return game;
  }
  return std::nullopt;
}

void remove_install_leftovers_in(const fs::path& parent) {
  std::error_code ec;
  // Collected first and removed afterwards, so the folder does not change while it is being
  // listed.
  std::vector<fs::path> leftovers;
  for (fs::directory_iterator it(parent, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!name.starts_with(".staging-") && !name.starts_with(".download-")) continue;
    // Separate from ec, so an entry whose time cannot be read is passed over without ending the
    // loop.
    std::error_code time_ec;
    auto changed = fs::symlink_status(it->path(), time_ec).type() == fs::file_type::symlink
                       ? run_started  // a link is never ours: left alone
                       : fs::last_write_time(it->path(), time_ec);
    // Strictly older than this run: staging folders and downloads made since the start stay, and
    // so do links, whose time was set equal to run_started.
    if (!time_ec && changed < run_started) leftovers.push_back(it->path());
  }
  for (const auto& leftover : leftovers) fs::remove_all(leftover, ec);
}

void remove_install_leftovers(const fs::path& install_dir) {
  std::error_code ec;
  std::vector<fs::path> parents;
  for (fs::directory_iterator it(install_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // is_directory follows links, hence the second test, which keeps the cleanup out of linked
    // folders.
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    if (it->path().filename() == ".runtimes") {
      std::error_code runtime_ec;
      // Runtimes lie one level deeper, as .runtimes/id/digest, so each id folder is a parent here,
      // just as each game folder is.
      for (fs::directory_iterator runtime(it->path(), runtime_ec);
           !runtime_ec && runtime != fs::directory_iterator(); runtime.increment(runtime_ec)) {
        if (!runtime->is_symlink(type_ec) && runtime->is_directory(type_ec)) parents.push_back(runtime->path());
      }
    } else if (!it->path().filename().native().starts_with('.')) {
      parents.push_back(it->path());
    }
  }
  for (const auto& parent : parents) remove_install_leftovers_in(parent);
}

protocol::GameMeta game_meta(const catalog::CatalogEntry& entry, const InstalledGame& installed) {
  const catalog::Players& p = entry.players;
  // Joined by an en dash: 2 and 8 give "2–8", equal limits give "4–4", and a best count follows in
  // parentheses.
  std::string label = fmt::format("{}\u2013{}", p.min, p.max);
  if (p.best) label += fmt::format(" ({})", *p.best);
  protocol::GameMeta meta;
  meta.id = entry.id;
  meta.title = entry.title;
  meta.tagline = entry.tagline;
  meta.cover = entry.cover;
  meta.icon = entry.icon;
  meta.screenshot = entry.screenshot;
  meta.color = entry.color;
  meta.emoji = entry.emoji;
  meta.players = std::move(label);
  meta.min_players = p.min;
  meta.max_players = p.max;
  meta.best_players = p.best;
  meta.min_phones = p.min_phones;
  meta.play_with = shelf_play_with(p.play_with);
  meta.launch = installed.launch_spec();
  return meta;
}

}  // namespace joviad::installer
