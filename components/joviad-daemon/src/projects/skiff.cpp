/*
 * Finds the Skiff runtime and the folders a new project can start from. project_bases joins two
 * sources: the folders of installed Skiff games, and templates that the runtime writes when it is
 * run as a child process. Templates go into a folder named by a stamp of the runtime's path and
 * modification time, and a process-wide cache under a mutex remembers the last result. The engine
 * is therefore asked again only when the path or the time changes, or after a restart.
 */
#include "joviad/daemon/projects/skiff.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <system_error>

#include <fmt/core.h>

#include "crypto/fast_hash.hpp"
#include "joviad/store/projects.hpp"
#include "log_targets.hpp"
#include "platform/read_file.hpp"
#include "platform/run.hpp"
#include "platform/utf8.hpp"

namespace joviad::daemon {

namespace fs = std::filesystem;
namespace utf8 = platform::utf8;

namespace {

const logging::Logger& log = daemon_log();

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_file(const fs::path& path) {
  std::error_code ec;
  // With the error code, a missing or unreadable path gives false instead of an exception.
  return fs::is_regular_file(path, ec);
}

// The lines of a text split at "\n", each without one trailing "\r".
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them. "a\r\nb\n" gives "a" and "b",
  // with no empty line after the last break.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The first word of a line (Unicode white space separates words).
std::string_view first_word(std::string_view line) {
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < line.size()) {
    // The position before the code point is read, so a cut does not split a character. For "
    // blank  x" the word starts at 2 and is returned when the blank at 7 is met.
    const std::size_t at = pos;
    const bool blank = utf8::is_white_space(utf8::next_code_point(line, pos));
    if (blank && start != std::string_view::npos) return line.substr(start, at - start);
    if (!blank && start == std::string_view::npos) start = at;
  }
  return start == std::string_view::npos ? std::string_view{} : line.substr(start);
}

// A template name becomes both a folder name and an argument, so slashes and dots are refused;
// ".." does not pass.
bool is_template_name(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Runs the engine by its path with a fixed argument list, input empty,
// in the daemon's own folder and environment.
auto run_engine(const std::string& runtime, std::vector<std::string> args, std::chrono::milliseconds limit) {
  platform::SpawnOptions options;
  options.command = runtime;
  options.args = std::move(args);
  options.env = platform::process_environment();
  return platform::run_captured(std::move(options), limit);
}

std::optional<struct timespec> modified_at(const std::string& runtime) {
  struct stat info {};
  if (::stat(runtime.c_str(), &info) != 0) return std::nullopt;
  return info.st_mtim;
}

bool same_time(const std::optional<struct timespec>& a, const std::optional<struct timespec>& b) {
  // Two missing times count as equal, so a runtime that stat cannot find, such as a bare command
  // name, can still match the cache.
  if (!a || !b) return !a && !b;
  return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

// The last runtime build templates were written for, and what it gave.
struct TemplateCache {
  std::mutex mutex;
  std::optional<std::pair<std::string, std::optional<struct timespec>>> build;
  BaseFolders templates;
};
TemplateCache& template_cache() {
  static TemplateCache cache;
  return cache;
}

}  // namespace

bool is_skiff_command(std::string_view command) {
  // The stem drops the folder and the last extension: "/opt/Skiff.exe" gives "Skiff" and matches,
  // "skiff-old" does not.
  const std::string stem = fs::path(command).stem().string();
  if (stem.size() != 5) return false;
  std::string lower;
  for (char c : stem) lower += ascii_lower(c);
  return lower == "skiff";
}

// JOVIAD_SKIFF wins if it is valid UTF-8. Otherwise the command of the first Skiff game found in
// the specs is used.
std::optional<std::string> skiff_runtime(const LaunchSpecs& specs, const platform::EnvLookup& env) {
  if (auto value = env("JOVIAD_SKIFF"); value && utf8::is_valid(*value)) return value;
  for (const auto& [game, spec] : specs)
    if (is_skiff_command(spec.command)) return spec.command;
  return std::nullopt;
}

bool is_game_folder(const fs::path& folder) { return is_file(folder / "game.toml") && is_file(folder / "main.luau"); }

// Tries the arguments first, then the working folder, its "game" folder, and a "game" folder
// beside the command; the first that holds a game wins. Arguments that are not paths do no harm,
// since they fail the same test.
std::optional<fs::path> skiff_game_dir(const protocol::LaunchSpec& spec) {
  std::vector<fs::path> candidates;
  for (const auto& arg : spec.args) {
    fs::path path(arg);
    // A relative argument is taken from the spec's working folder. Without one it stays as it is
    // and resolves against the daemon's own.
    candidates.push_back(!spec.cwd || path.is_absolute() ? path : fs::path(*spec.cwd) / path);
  }
  if (spec.cwd) {
    candidates.emplace_back(*spec.cwd);
    candidates.push_back(fs::path(*spec.cwd) / "game");
  }
  candidates.push_back(fs::path(spec.command).parent_path() / "game");
  for (const auto& candidate : candidates)
    if (is_game_folder(candidate)) return candidate;
  return std::nullopt;
}

std::optional<std::string> declared_id(const fs::path& folder) {
  auto text = platform::read_file(folder / "game.toml", 1 << 20);
  if (!text || !utf8::is_valid(*text)) return std::nullopt;
  return store::projects::toml_value(*text, "id");
}

LaunchSpecs moddable_skiff_games(const LaunchSpecs& specs) {
  LaunchSpecs games;
  // Ids starting with "project-" are left out, so such a game is not offered as a base for another
  // project.
  for (const auto& [game, spec] : specs)
    if (!game.starts_with("project-") && is_skiff_command(spec.command)) games.emplace(game, spec);
  return games;
}

std::string skiff_build_stamp(std::string_view runtime, const std::optional<struct timespec>& modified) {
  std::vector<std::uint8_t> bytes(runtime.begin(), runtime.end());
  // The byte 0xFF does not occur in UTF-8, so it marks clearly where the path ends. Changing this
  // layout changes every stamp, and all templates would be written again in new folders.
  bytes.push_back(0xFF);
  // Writes the lowest byte first on any machine: put(1, 8) adds 01 and then seven zero bytes.
  const auto put = [&](std::uint64_t value, int count) {
    for (int i = 0; i < count; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  put(modified ? 1 : 0, 8);
  if (modified) {
    put(static_cast<std::uint64_t>(static_cast<std::int64_t>(modified->tv_sec)), 8);
    put(static_cast<std::uint64_t>(modified->tv_nsec), 4);
  }
  return fmt::format("{:016x}", crypto::siphash13(bytes));
}

BaseFolders write_skiff_templates(const std::string& runtime, const fs::path& folder, std::chrono::milliseconds limit) {
  // "blank" is tried even if the list cannot be read. If the engine lists it too, the second round
  // finds the folder already made.
  std::vector<std::string> names{"blank"};
  auto listed = run_engine(runtime, {"templates"}, limit);
  if (!listed) {
    log.warn({{"error", listed.error().error.message}, {"skiff", runtime}}, "could not run `skiff templates`");
  } else if (!listed->status.success()) {
    log.warn({{"status", listed->status.display()}}, "`skiff templates` failed (an older skiff?)");
  } else {
    // The text outlives the loop: the lines are views into it.
    const std::string text = utf8::lossy(listed->out);
    for (auto line : lines_of(text)) {
      auto word = first_word(line);
      if (is_template_name(word)) names.emplace_back(word);
    }
  }
  BaseFolders templates;
  for (const auto& name : names) {
    const fs::path place = folder / name;
    // A folder that has game.toml is kept and the engine is not run for it. Anything else at that
    // place is an incomplete leftover and is removed first.
    if (!is_file(place / "game.toml")) {
      std::error_code ec;
      fs::remove_all(place, ec);
      ec.clear();
      // Makes only the parent folder; the template's own folder is left for `skiff new`. If this
      // fails no template can be written, so the loop ends, while a failed engine run skips just
      // one name.
      fs::create_directories(folder, ec);
      if (ec) {
        log.warn({{"error", ec.message()}}, "could not make the Skiff templates folder");
        return templates;
      }
      std::vector<std::string> args{"new", place.string(), "--title", "My Game"};
      if (name != "blank") args.insert(args.end(), {"--template", name});
      auto made = run_engine(runtime, std::move(args), limit);
      if (!made) {
        log.warn({{"error", made.error().error.message}}, "could not run `skiff new`");
        continue;
      }
      if (!made->status.success()) {
        log.warn({{"template", name}, {"stderr", utf8::lossy(made->err)}}, "`skiff new` failed");
        continue;
      }
    }
    // Checks reused and new folders alike, and asks for main.luau as well as game.toml.
    if (is_game_folder(place)) templates.insert_or_assign(std::string(kTemplateKeyPrefix) + name, place);
  }
  return templates;
}

BaseFolders skiff_templates(const std::string& runtime, const fs::path& templates_root, std::chrono::milliseconds limit) {
  auto modified = modified_at(runtime);
  auto& cache = template_cache();
  // Held while the engine runs, so a second caller waits and then takes the cached result instead
  // of writing into the same folder.
  std::lock_guard lock(cache.mutex);
  if (cache.build && cache.build->first == runtime && same_time(cache.build->second, modified)) return cache.templates;
  auto templates = write_skiff_templates(runtime, templates_root / skiff_build_stamp(runtime, modified), limit);
  if (!templates.empty()) {
    log.info({{"templates", templates.size()}}, "Skiff templates ready for new games");
  } else {
    log.warn({{"skiff", runtime}}, "the Skiff runtime wrote no templates; new games need a newer skiff");
  }
  // An empty result is remembered too, so a runtime that gives no templates is not run again at
  // every call.
  cache.build = std::make_pair(runtime, modified);
  cache.templates = templates;
  return templates;
}

BaseFolders project_bases(const LaunchSpecs& moddable, const std::optional<std::string>& runtime,
                          const std::optional<fs::path>& templates_root, std::chrono::milliseconds limit) {
  BaseFolders bases;
  for (const auto& [game, spec] : moddable) {
    if (game.starts_with("project-") || !is_skiff_command(spec.command)) continue;
    auto folder = skiff_game_dir(spec);
    if (!folder) continue;
    auto declared = declared_id(*folder);
    // A game's own id replaces an entry that another game merely declared, while a declared id
    // only fills a gap. If "a" declares "b" and a game "b" follows, "b" ends with its own folder.
    bases.insert_or_assign(game, *folder);
    if (declared) bases.try_emplace(*declared, *folder);
  }
  if (!runtime || !templates_root) return bases;
  // Templates come last and do not replace a game that has the same key.
  for (auto& [key, folder] : skiff_templates(*runtime, *templates_root, limit)) bases.try_emplace(key, folder);
  return bases;
}

}  // namespace joviad::daemon
