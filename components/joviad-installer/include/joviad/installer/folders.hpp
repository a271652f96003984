// The games folder: where installed builds of catalog games and shared
// runtimes live, the install marker and stored entry of an installed build,
// the install check, and how an installed game becomes a shelf entry.
//
//   <games>/<game id>/<sha256 lower-cased>/            a game's build (version folder)
//   <games>/.runtimes/<runtime id>/<sha256 lower-cased>/ a shared runtime's build
//
// A version folder holds the build, ".joviad-install.json" (the marker, the
// last file written) and ".joviad-entry.json" (the catalog entry it was
// installed for). Nothing here reports errors or logs: whatever cannot be
// read or checked counts as not installed.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "joviad/catalog/entry.hpp"
#include "joviad/installer/error.hpp"
#include "joviad/protocol/game_meta.hpp"
#include "joviad/protocol/launch.hpp"

namespace joviad::installer {

namespace fs = std::filesystem;

inline constexpr std::string_view kMarkerFile = ".joviad-install.json";
inline constexpr std::string_view kEntryFile = ".joviad-entry.json";

// The games folder: `chosen` when given (empty: the working folder); else
// `home`/Library/Application Support/joviad/games; else ./joviad/games.
// The program reads both from its settings (JOVIAD_INSTALL_DIR and HOME).
fs::path install_dir(const std::optional<std::string>& chosen, const std::optional<std::string>& home);

// A digest text with the letters A-Z lower-cased, every other byte kept.
std::string ascii_lower(std::string_view text);

// <install_dir>/.runtimes/<id>/<sha256 lower-cased>.
fs::path runtime_dir(const fs::path& install_dir, const catalog::RuntimeDownload& runtime);
// <install_dir>/<entry id>/<sha256 lower-cased>.
fs::path version_dir(const fs::path& install_dir, const catalog::CatalogEntry& entry,
                     const catalog::Download& download);

// The name a plain (not archived) download is stored under: the text after
// the last "/" of its URL as written. Always one ordinary file name: "",
// "." and ".." become "game", and so does a name holding a control byte.
std::string plain_file_name(std::string_view url);

// The download's file to run inside `dir`: `dir` joined with its entrypoint,
// or with plain_file_name(url) when it has none.
fs::path resolve_executable(const catalog::Download& download, const fs::path& dir);

// The install marker.
struct Marker {
  std::string sha256;  // as the catalog gives it
  std::string url;     // as the catalog gives it
};
// Compact JSON: {"sha256":...,"url":...}.
std::string write_marker(const Marker& marker);
// Both keys required, a repeated key refused, other keys ignored; a
// two-element array of the strings is accepted too.
std::expected<Marker, InstallError> read_marker(std::string_view text);

// The file to run when `dir` holds exactly that download: its marker's
// digest equals the download's ignoring letter case and the file to run is a
// regular file. The marker's URL is not compared.
std::optional<fs::path> cached_artifact(const fs::path& dir, const catalog::Download& download);

// Writes ".joviad-entry.json" (the entry's compact JSON, through a temporary
// ".entry-<uuid>" and a rename) unless the folder already has one. Every
// failure is ignored.
void remember_entry(const fs::path& dir, const catalog::CatalogEntry& entry);

// An installed game as the launcher needs it.
struct InstalledGame {
  struct Runtime {
    fs::path executable;
    catalog::RuntimeArgument argument = catalog::RuntimeArgument::EntryPoint;
  };
  fs::path dir;         // the version folder
  fs::path executable;  // the game's file inside `dir`
  std::optional<Runtime> runtime;

  // Runs the executable in `dir`, or the runtime with the entry file or its
  // folder as its one argument (working folder: the entry file's folder).
  protocol::LaunchSpec launch_spec() const;
};

// The installed game of that entry's build (and its runtime's), storing a
// missing entry file on the way; nothing when either is not installed.
std::optional<InstalledGame> installed_from(const fs::path& install_dir, const catalog::CatalogEntry& entry,
                                            const catalog::Download& download);
// installed_from with the entry's build for this host.
std::optional<InstalledGame> already_installed(const catalog::CatalogEntry& entry, const fs::path& install_dir);
// The newest installed build of that game whose stored entry still passes
// the catalog rules and is still installed; tried newest entry file first.
// Entries whose name begins with "." (an install's temporary ".staging-",
// ".download-", ".damaged-" entries) are never builds.
std::optional<InstalledGame> available_installed(const catalog::CatalogEntry& entry,
                                                 const fs::path& install_dir);

// Removes the ".staging-" and ".download-" entries in `parent` that were
// last changed before this process started: what an install left when its
// process ended during it. Entries of installs of this run stay; failures
// are ignored.
void remove_install_leftovers_in(const fs::path& parent);
// remove_install_leftovers_in for every game's folder and every runtime's
// folder of the games folder.
void remove_install_leftovers(const fs::path& install_dir);

// The shelf entry of an installed catalog game.
protocol::GameMeta game_meta(const catalog::CatalogEntry& entry, const InstalledGame& installed);

}  // namespace joviad::installer
