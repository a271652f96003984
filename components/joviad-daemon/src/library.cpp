#include "joviad/daemon/library.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/core.h>

#include "joviad/catalog/catalog.hpp"
#include "joviad/protocol/json.hpp"
#include "joviad/protocol/messages/rules.hpp"
#include "joviad/protocol/studio.hpp"
#include "log_targets.hpp"
#include "platform/beneath.hpp"
#include "platform/utf8.hpp"

namespace joviad::daemon {

namespace fs = std::filesystem;

namespace {

const logging::Logger& log = daemon_log();

// 256 KiB and one byte: a file cut off here is longer than any usable PNG.
constexpr std::size_t kArtworkReadLimit = 262'145;

bool is_embedded_or_url(std::string_view value) {
  return value.find("://") != std::string_view::npos || (value.size() >= 5 && value.starts_with("data:"));
}

// A relative path of ordinary names and "." parts: no root, no drive prefix,
// no parent reference, no control byte (a NUL would cut the name short).
bool plain_relative(const fs::path& path) {
  if (path.empty() || path.has_root_path()) return false;
  for (const auto& part : path) {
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
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return protocol::artwork::png_data_uri(bytes);
}

// Screens fall back to the title and colour for any missing artwork, so
// one warning text serves cover, icon and screenshot alike.
void resolve_artwork(const fs::path& base, protocol::GameMeta& game, std::optional<std::string>& field) {
  if (!field || is_embedded_or_url(*field)) return;
  field = embed_artwork(base, *field);
  if (!field) {
    std::string id = fmt::format("GameId(\"{}\")", game.id);
    log.warn({{"game", id}}, "cover unavailable; using title/color fallback");
  }
}

}  // namespace

std::expected<std::vector<protocol::GameMeta>, Error> load_library(std::string_view path) {
  std::ifstream in{fs::path(path), std::ios::binary};
  if (!in) {
    // Said as it is: the path and why, and where the path came from.
    int code = errno;
    return std::unexpected(Error{ErrorKind::io,
                                 fmt::format("cannot read the library file {} (JOVIAD_LIBRARY): {}", path,
                                             std::generic_category().message(code)),
                                 code, true});
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(Error{ErrorKind::io, fmt::format("could not read {}", path)});
  if (!platform::utf8::is_valid(text)) {
    // Named like the other read errors, so a person knows which file to fix.
    return std::unexpected(Error{ErrorKind::invalid_data,
                                 fmt::format("cannot read the library file {} (JOVIAD_LIBRARY): stream did not "
                                             "contain valid UTF-8",
                                             path)});
  }
  std::string_view body = text;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  auto games = protocol::read_json<std::vector<protocol::GameMeta>>(body);
  if (!games) {
    return std::unexpected(
        Error{ErrorKind::invalid_data, fmt::format("bad library file {}: {}", path, games.error().display())});
  }
  fs::path base = fs::path(path).parent_path();
  if (base.empty()) base = ".";
  for (auto& game : *games) {
    resolve_artwork(base, game, game.cover);
    resolve_artwork(base, game, game.icon);
    resolve_artwork(base, game, game.screenshot);
  }
  return std::move(*games);
}

std::optional<protocol::LaunchSpec> demo_game_launch() {
  std::vector<fs::path> candidates;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) candidates.push_back(exe.parent_path() / "demo-game");
  candidates.emplace_back("target/debug/demo-game");
  candidates.emplace_back("target/release/demo-game");
  for (const auto& candidate : candidates) {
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
  demo.players = "1\xE2\x80\x93" "4";
  demo.min_players = 1;
  demo.max_players = 4;
  demo.best_players = 2;
  demo.play_with = protocol::PlayWith::Controller;
  demo.launch = demo_game_launch();
  return {std::move(demo)};
}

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
  std::vector<protocol::GameMeta> one{std::move(game)};
  if (entries) add_catalog_art(one, *entries);
  return std::move(one.front());
}

bool relative_path(std::string_view text) { return protocol::is_relative_path(text); }

}  // namespace joviad::daemon
