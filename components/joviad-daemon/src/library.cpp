/*
 * Loads the list of games from a library file or builds the one-game demo list, and fills in
 * missing artwork from a catalog. load_library reads and checks the text, parses it, turns
 * relative artwork into embedded data and resolves launch paths against the library's folder. A
 * file that cannot be used yields an Error worded for the person who wrote it, with
 * library_problem translating the JSON reader's messages. Artwork that cannot be used only costs
 * the picture, not the game.
 */
#include "joviad/daemon/library.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/core.h>

#include "joviad/catalog/catalog.hpp"
#include "joviad/protocol/codecs/json.hpp"
#include "joviad/protocol/messages/rules.hpp"
#include "joviad/protocol/studio/studio.hpp"
#include "log_targets.hpp"
#include "platform/beneath.hpp"
#include "platform/read_file.hpp"
#include "platform/utf8.hpp"

namespace joviad::daemon {

namespace fs = std::filesystem;

namespace {

const logging::Logger& log = daemon_log();

// 256 KiB and one byte: a file cut off here is longer than any usable PNG.
constexpr std::size_t kArtworkReadLimit = 262'145;

// Such values are left as they are by resolve_artwork; anything else is treated as a file path.
bool is_embedded_or_url(std::string_view value) {
  return value.find("://") != std::string_view::npos || (value.size() >= 5 && value.starts_with("data:"));
}

// A relative path of ordinary names and "." parts: no root, no drive prefix,
// no parent reference, no control byte (a NUL would cut the name short).
bool plain_relative(const fs::path& path) {
  if (path.empty() || path.has_root_path()) return false;
  for (const auto& part : path) {
    // Empty parts are allowed because a trailing slash, as in "art/", yields one when the path is
    // walked.
    if (part != "." && !part.empty() && !platform::is_plain_name(part.native())) return false;
  }
  return true;
}

std::optional<std::string> embed_artwork(const fs::path& base, const std::string& value) {
  fs::path relative(value);
  if (!plain_relative(relative)) return std::nullopt;
  std::ifstream in(base / relative, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<std::uint8_t> bytes(kArtworkReadLimit);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A short file sets the end and fail flags, which is normal here; only a real read error sets
  // bad.
  if (in.bad()) return std::nullopt;
  // Cuts the buffer to the bytes read, so the zero padding does not reach the PNG check.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return protocol::artwork::png_data_uri(bytes);
}

// Screens fall back to the title and colour for any missing artwork, so
// one warning text serves cover, icon and screenshot alike.
void resolve_artwork(const fs::path& base, protocol::GameMeta& game, std::optional<std::string>& field) {
  if (!field || is_embedded_or_url(*field)) return;
  // A failure clears the field, so a local path that could not be embedded is not passed on.
  field = embed_artwork(base, *field);
  if (!field) {
    std::string id = fmt::format("GameId(\"{}\")", game.id);
    log.warn({{"game", id}}, "cover unavailable; using title/color fallback");
  }
}

// A library names its games' files from its own folder, wherever the daemon
// was started, so a library and its games can be moved together: a relative
// command path (a bare name is still looked up on PATH) and a relative
// working folder are taken from there, and a game without a working folder
// runs there, so that its relative arguments are too.
fs::path normal(const fs::path& path) {
  auto normal = path.lexically_normal();
  // Normalising keeps a trailing slash, so "games/a/" has no file name and becomes "games/a". The
  // root "/" has no relative part and stays whole.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

// Makes command and working folder independent of the daemon's own folder. With folder /srv/lib,
// "./bin/game" becomes /srv/lib/bin/game, while "game" has no slash and stays for the PATH lookup.
// Absolute paths are not changed.
void resolve_launch(const fs::path& folder, protocol::LaunchSpec& launch) {
  if (launch.command.find('/') != std::string::npos && fs::path(launch.command).is_relative()) {
    launch.command = normal(folder / launch.command).string();
  }
  if (!launch.cwd) {
    launch.cwd = folder.string();
  } else if (fs::path(*launch.cwd).is_relative()) {
    launch.cwd = normal(folder / *launch.cwd).string();
  }
}

// The JSON reader's words for a kind of value, as a person writing the file
// calls it.
std::string value_words(std::string_view reader_words) {
  // Matches both the bare type names used for what was expected and the longer forms that carry
  // the offending value, which is why some tests look only at the beginning.
  if (reader_words == "map" || reader_words == "a map" || reader_words.starts_with("struct ")) return "an object {…}";
  if (reader_words == "sequence" || reader_words == "a sequence") return "a list […]";
  if (reader_words.starts_with("string") || reader_words == "a string") return "a text in quotes";
  static constexpr std::array<std::string_view, 10> kNumberTypes{"u8",  "u16", "u32", "u64", "i8",
                                                                  "i16", "i32", "i64", "f32", "f64"};
  if (reader_words.starts_with("integer") || reader_words.starts_with("floating point") ||
      std::find(kNumberTypes.begin(), kNumberTypes.end(), reader_words) != kNumberTypes.end()) {
    return "a number";
  }
  if (reader_words.starts_with("boolean") || reader_words == "a boolean") return "true or false";
  if (reader_words == "null" || reader_words == "unit value") return "null";
  // An unknown wording is passed through rather than hidden.
  return std::string(reader_words);
}

// The reader's description of a file it refused, in plain words: where the
// problem is, what is wrong there, and what the whole file must be.
std::string library_problem(std::string_view description) {
  std::string where;
  if (auto at = description.rfind(" at line "); at != std::string_view::npos) {
    std::string_view position = description.substr(at + 9);
    if (auto column = position.find(" column "); column != std::string_view::npos) {
      where = fmt::format("line {}, column {}: ", position.substr(0, column), position.substr(column + 8));
      description = description.substr(0, at);
    }
  }
  std::string what;
  constexpr std::string_view kInvalidType = "invalid type: ";
  if (description.starts_with(kInvalidType)) {
    std::string_view rest = description.substr(kInvalidType.size());
    auto expected = rest.rfind(", expected ");
    if (expected != std::string_view::npos) {
      // The 11 is the length of ", expected ". For example, "invalid type: string "4", expected
      // u8" becomes "a text in quotes stands where a number belongs".
      what = fmt::format("{} stands where {} belongs", value_words(rest.substr(0, expected)),
                         value_words(rest.substr(expected + 11)));
    }
  } else if (description.starts_with("missing field `") && description.ends_with("`")) {
    // The prefix has 15 characters and the closing backtick one more, hence 16: "missing field
    // `title`" is 21 long, and the 5 characters from position 15 are "title".
    what = fmt::format("a game has no \"{}\"", description.substr(15, description.size() - 16));
  } else if (description.starts_with("duplicate field `") && description.ends_with("`")) {
    // Same cut with a prefix of 17 characters plus the closing backtick.
    what = fmt::format("a game names \"{}\" twice", description.substr(17, description.size() - 18));
  }
  // The reader's syntax errors, by their beginnings.
  static constexpr std::pair<std::string_view, std::string_view> kSyntax[] = {
      {"EOF while parsing", "the file ends before the list is closed (a \"]\" or \"}\" is missing)"},
      {"trailing characters", "something follows the end of the list"},
      {"trailing comma", "a comma stands before a closing bracket"},
      {"expected value", "no JSON value stands here"},
      {"key must be a string", "a member's name is not in double quotes"},
      {"expected `,` or", "a comma is missing between two values"},
      {"expected `:`", "a colon is missing after a member's name"},
  };
  for (const auto& [begins, words] : kSyntax) {
    // Fills only an empty explanation, so the wording found above wins, and among these the first
    // matching beginning.
    if (what.empty() && description.starts_with(begins)) what = words;
  }
  // Also catches an invalid type message without an expected part; the reader's own words are kept
  // in brackets.
  if (what.empty()) what = fmt::format("this is not JSON the library can read ({})", description);
  return fmt::format("{}{}. A library file is a JSON list of games, each an object with at least \"id\" and \"title\" "
                     "(docs/usage.md shows one)",
                     where, what);
}

}  // namespace

// Reads a library file into games ready for use. The order matters: the text must be valid UTF-8
// before it is parsed, and artwork and launch paths are resolved only for a list that parsed as a
// whole.
std::expected<std::vector<protocol::GameMeta>, Error> load_library(std::string_view path) {
  if (path.empty()) {
    return std::unexpected(Error::explain(
        "JOVIAD_LIBRARY is set but empty: name a library file, such as docs/sample-library.json, or unset it for the "
        "demo library"));
  }
  auto read = platform::read_file(fs::path(path));
  if (!read) {
    // Said as it is: the path and why, and where the path came from.
    int code = read.error().os_code;
    std::string advice;
    // Only a path that does not exist gets advice on naming another; for other failures, such as a
    // denied read, the system's message stands alone.
    if (code == ENOENT || code == ENOTDIR) {
      std::error_code ec;
      advice = fmt::format(". Name an existing library file (a relative path is taken from the folder the daemon "
                           "starts in, {}), such as docs/sample-library.json, or unset JOVIAD_LIBRARY",
                           fs::current_path(ec).string());
    }
    return std::unexpected(Error{ErrorKind::io,
                                 fmt::format("cannot read the library file {} (JOVIAD_LIBRARY): {}{}", path,
                                             std::generic_category().message(code), advice),
                                 code, true});
  }
  const std::string& text = *read;
  if (!platform::utf8::is_valid(text)) {
    return std::unexpected(Error{
        ErrorKind::invalid_data,
        fmt::format("cannot read the library file {} (JOVIAD_LIBRARY): it is not UTF-8 text", path), 0, true});
  }
  std::string_view body = text;
  // Drops a UTF-8 byte order mark, which some editors put in front and which is not part of the
  // JSON.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  auto games = protocol::read_json<std::vector<protocol::GameMeta>>(body);
  if (!games) {
    return std::unexpected(Error{ErrorKind::invalid_data,
                                 fmt::format("bad library file {}: {}", path, library_problem(games.error().display())),
                                 0, true});
  }
  fs::path base = fs::path(path).parent_path();
  // A bare file name has no parent path, so its folder is the current one.
  if (base.empty()) base = ".";
  for (auto& game : *games) {
    resolve_artwork(base, game, game.cover);
    resolve_artwork(base, game, game.icon);
    resolve_artwork(base, game, game.screenshot);
  }
  std::error_code ec;
  // Made absolute because the result becomes the working folder and command path of child
  // processes. With the daemon in /home/a and the library at games/lib.json, the folder is
  // /home/a/games.
  fs::path folder = normal(fs::absolute(base, ec));
  // If the current folder cannot be determined, the relative base is used as it is.
  if (ec) folder = base;
  for (auto& game : *games) {
    if (game.launch) resolve_launch(folder, *game.launch);
  }
  return std::move(*games);
}

// Looks for the demo game beside the daemon's own executable first, then in the debug and release
// build folders under the current folder. The first regular file wins; with none there is no
// launch spec.
std::optional<protocol::LaunchSpec> demo_game_launch() {
  std::vector<fs::path> candidates;
  std::error_code ec;
  // Where this link cannot be read, only the two build folders are tried.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) candidates.push_back(exe.parent_path() / "demo-game");
  candidates.emplace_back("target/debug/demo-game");
  candidates.emplace_back("target/release/demo-game");
  for (const auto& candidate : candidates) {
    // The error code overload makes an unreadable candidate count as absent instead of throwing.
    if (!fs::is_regular_file(candidate, ec)) continue;
    log.info({{"command", candidate}}, "demo game is launchable — it can be warmed");
    return protocol::LaunchSpec{.command = candidate.string()};
  }
  return std::nullopt;
}

std::vector<protocol::GameMeta> demo_library() {
  protocol::GameMeta demo;
  demo.id = "demo-game";
  demo.title = "Demo Game";
  demo.tagline = "A tiny SDK game, warm and waiting.";
  demo.color = "#3ddc97";
  demo.emoji = "\xF0\x9F\x8E\xB2";
  // The literal is split because a hex escape takes all hex digits that follow; without the gap
  // the 4 would become part of \x93.
  demo.players = "1\xE2\x80\x93" "4";
  demo.min_players = 1;
  demo.max_players = 4;
  demo.best_players = 2;
  demo.play_with = protocol::PlayWith::Controller;
  // May be empty; the demo is then still listed but has nothing to launch.
  demo.launch = demo_game_launch();
  return {std::move(demo)};
}

// Fills gaps only: artwork a game already has is kept, an empty text counts as a gap, and games
// without a catalog entry of the same id are left alone. With repeated ids in the catalog the
// first entry is used.
void add_catalog_art(std::vector<protocol::GameMeta>& library, const std::vector<catalog::CatalogEntry>& entries) {
  for (auto& game : library) {
    const catalog::CatalogEntry* match = nullptr;
    for (const auto& entry : entries) {
      if (entry.id == game.id) {
        match = &entry;
        break;
      }
    }
    if (!match) continue;
    auto fill = [](std::optional<std::string>& field, const std::optional<std::string>& from) {
      if (!field || field->empty()) field = from;
    };
    fill(game.cover, match->cover);
    fill(game.icon, match->icon);
    fill(game.screenshot, match->screenshot);
  }
}

protocol::GameMeta with_catalog_art(protocol::GameMeta game, const catalog::Source& catalog) {
  auto entries = catalog::load(catalog);
  // Wrapped in a list of one to share add_catalog_art; the game is moved in and out, not copied.
  std::vector<protocol::GameMeta> one{std::move(game)};
  // A catalog that fails to load is no error here, and the game is returned as it came.
  if (entries) add_catalog_art(one, *entries);
  return std::move(one.front());
}

// Leaves the decision to the protocol's own rule, so both sides judge a path alike.
bool relative_path(std::string_view text) { return protocol::is_relative_path(text); }

}  // namespace joviad::daemon
