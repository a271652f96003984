// The catalog entry: one game of the catalog with its player counts, price
// kind, host integration, artwork, links and the builds it offers per
// platform. One JSON form serves the catalog folder (one file per entry), a
// published catalog (a list under `games`), the stored entry of an installed
// game (`.joviad-entry.json`) and playtest offers.
//
// The reader checks form only (JSON types, required keys, integer ranges,
// enumeration names); what a value means is checked by validate.hpp. Every
// record refuses keys it does not declare and keys given twice.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "joviad/catalog/error.hpp"

namespace json {
class Value;
}

namespace joviad::catalog {

// How the game is played. A separate type from the shelf's play mode of the
// same name (joviad::protocol::PlayWith); game_meta maps one onto the other.
enum class PlayWith : std::uint8_t { Controller, Phone, ControllerAndPhone, ControllerOrPhone };

enum class Price : std::uint8_t { Free, PayWhatYouWant, Paid };

enum class IntegrationLevel : std::uint8_t { Certified, Integrated, Adapter, Planned };

// What a runtime is handed when it starts an installed game: the game's
// entry file or the folder that holds it.
enum class RuntimeArgument : std::uint8_t { EntryPoint, GameDirectory };

struct Players {
  std::uint8_t min = 0;
  std::uint8_t max = 0;
  std::optional<std::uint8_t> best{};
  PlayWith play_with = PlayWith::Controller;
  std::optional<std::uint8_t> min_phones{};
  bool keyboard = false;

  friend bool operator==(const Players&, const Players&) = default;
};

struct Integration {
  IntegrationLevel level = IntegrationLevel::Planned;
  std::optional<std::uint32_t> protocol{};
  std::optional<std::string> certified_with{};

  friend bool operator==(const Integration&, const Integration&) = default;
};

struct Requirements {
  std::optional<std::uint32_t> disk_mb{};
  std::optional<std::uint32_t> ram_mb{};
  std::optional<std::string> cpu{};
  std::optional<std::string> gpu{};

  friend bool operator==(const Requirements&, const Requirements&) = default;
};

struct Download;

// A runtime installed apart from the game and shared by every game that
// names the same build.
struct RuntimeDownload {
  std::string id{};
  std::string url{};
  std::string sha256{};
  std::string entrypoint{};
  RuntimeArgument argument = RuntimeArgument::EntryPoint;

  // The runtime's own build as a download: url, sha256 and entrypoint copied;
  // no size and no runtime.
  Download download() const;

  friend bool operator==(const RuntimeDownload&, const RuntimeDownload&) = default;
};

// One downloadable build.
struct Download {
  std::string url{};
  std::string sha256{};  // hexadecimal, either letter case
  std::optional<std::uint32_t> size_mb{};
  std::optional<std::string> entrypoint{};  // a path inside the unpacked build
  std::optional<RuntimeDownload> runtime{};

  // Whether the URL names an archive to unpack: the whole URL, ASCII-lower-
  // cased, ends in ".tar.gz", ".tgz" or ".zip" (a query after it makes it a
  // plain file).
  bool is_archive() const;

  friend bool operator==(const Download&, const Download&) = default;
};

struct CatalogEntry {
  std::optional<std::string> schema{};  // "$schema", carried through unchanged
  std::string id{};
  std::string title{};
  std::optional<std::string> tagline{};
  std::optional<std::string> developer{};
  Players players{};
  std::optional<std::uint32_t> match_minutes{};
  Price price = Price::Free;
  Integration integration{};
  std::optional<Requirements> requirements{};
  std::optional<std::string> cover{};
  std::optional<std::string> icon{};
  std::optional<std::string> screenshot{};
  std::optional<std::string> emoji{};
  std::optional<std::string> color{};
  std::vector<std::string> tags{};
  std::map<std::string, std::string> links{};
  std::map<std::string, Download> downloads{};  // by platform key
  std::optional<std::string> bundled{};

  // The download under exactly that platform key; null when there is none.
  // The pointer lives as long as the entry is unchanged.
  const Download* download_for(std::string_view platform) const;
  // The build this host fetches: download_for("mac").
  const Download* auto_download_here() const;

  friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};

// This host's platform key.
inline constexpr std::string_view kHostPlatform = "mac";

// A published catalog file; read only, the system never writes one.
struct PublishedCatalog {
  std::uint32_t schema = 0;
  std::string revision{};
  std::vector<CatalogEntry> games{};
};

// Readers. A failure is one message (Error::message): the JSON reader's text, followed for
// the text readers by " at line L column C". Text and bytes are read by the
// same rules; bytes that are not UTF-8 inside a string are refused.
std::expected<CatalogEntry, Error> read_entry(std::string_view text);
std::expected<CatalogEntry, Error> read_entry_bytes(std::string_view bytes);
// An already parsed value; messages carry no position, and a few are worded
// as the value reader words them.
std::expected<CatalogEntry, Error> read_entry_value(const json::Value& value);
std::expected<PublishedCatalog, Error> read_published(std::string_view text);
std::expected<PublishedCatalog, Error> read_published_bytes(std::string_view bytes);

// The entry's compact JSON: keys in declaration order, empty and default
// values left out as the format says, map members in byte order of their
// keys, no line break at the end. Never fails.
std::string write_entry(const CatalogEntry& entry);
// "[" + the entries written as above joined by "," + "]".
std::string write_entries(const std::vector<CatalogEntry>& entries);

}  // namespace joviad::catalog
