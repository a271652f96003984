// The catalog folder: finding it, loading every entry file in it, checking
// the entries against the catalog rules and laying a published catalog over
// a clean folder. Everything here is synchronous and stateless: each call
// reads the folder and the files again. Where the catalog lies is the
// program's setting, handed in.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "joviad/catalog/entry.hpp"

namespace joviad::catalog {

// One English sentence naming a broken rule.
using Problem = std::string;

// Where a program reads its catalog: the folder, and the published catalog
// file laid over it.
struct Source {
  std::filesystem::path dir{};
  std::optional<std::filesystem::path> published{};  // none: the folder alone
};

// The catalog folder: `chosen` when given (as is, even empty); else, beside
// the running executable, the first existing folder of
// "../Resources/catalog/games", "../catalog/games" and "catalog/games"; else
// the folder fixed at build time (the source tree's catalog/games), whether
// or not it exists.
std::filesystem::path catalog_dir(const std::optional<std::filesystem::path>& chosen = std::nullopt);

// Every "*.json" file of the folder (lower-case extension), read and checked,
// in byte order of their names; then repeated ids. With no problem, the
// `published` catalog file, when given, is laid over the list (silently
// skipped when it cannot be used). The entries sorted by id, or every
// problem found, in order; never both.
std::expected<std::vector<CatalogEntry>, std::vector<Problem>> load_dir(
    const std::filesystem::path& dir, const std::optional<std::filesystem::path>& published = std::nullopt);
// load_dir of the source's folder and published file.
std::expected<std::vector<CatalogEntry>, std::vector<Problem>> load(const Source& source);

// The entry rules, checked in their fixed order without stopping at the
// first problem. `file_name` is the name of the file the entry came from.
std::vector<Problem> validate_entry(const CatalogEntry& entry, std::string_view file_name);
// The check of a local entry: exactly validate_entry.
std::vector<Problem> validate(const CatalogEntry& entry, std::string_view file_name);
// Only the rules on what becomes a path on disk: the id, and this host's
// download's sha256 and entrypoint with its runtime's id, sha256 and
// entrypoint (for entries that come from elsewhere, e.g. playtests).
std::vector<Problem> validate_paths(const CatalogEntry& entry);

// The entry rules plus the hosted rules (no protected ids, no `bundled`, no
// repeated ids, HTTPS downloads) for the games of a published catalog.
std::expected<void, std::vector<Problem>> validate_published(const std::vector<CatalogEntry>& games);

// Whether `path` is a relative path of named parts: not empty, no colon, no
// backslash, and no empty, "." or ".." part between its "/" separators nor
// a part holding a control byte.
bool safe_entrypoint(std::string_view path);

// Exactly 64 hexadecimal digits of either case.
bool is_sha256_text(std::string_view text);

}  // namespace joviad::catalog
