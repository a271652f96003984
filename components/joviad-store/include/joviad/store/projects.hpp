// Players' game projects: folders of text files with a game.toml naming the
// project's id and title. This header holds the folder side (reading a
// folder into a file map, the game.toml line rules, the plain-path rule),
// the records that travel with projects, and what is read back from a
// project resource. Nothing here keeps state or logs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "joviad/store/error.hpp"
#include "json/record.hpp"
#include "quillet/resources/resources.hpp"

namespace joviad::store {

namespace projects {
// One recorded change request of a project, carried as it was stored.
struct Change {
  std::uint64_t at = 0;
  std::string asked;
  std::string answer;
  bool ok = false;
  friend bool operator==(const Change&, const Change&) = default;
};
inline constexpr json::Field change_fields[] = {
    json::field<&Change::at>("at"),
    json::field<&Change::asked>("asked"),
    json::field<&Change::answer>("answer"),
    json::field<&Change::ok>("ok"),
};
inline constexpr json::RecordTable change_table{"Change", change_fields};
constexpr const json::RecordTable& json_record(const Change*) { return change_table; }
}  // namespace projects

// One entry of the projects file: a project folder and whose it is.
struct WatchedFolder {
  std::string dir;
  std::string profile;
};
inline constexpr json::Field watched_folder_fields[] = {
    json::field<&WatchedFolder::dir>("dir"),
    json::field<&WatchedFolder::profile>("profile"),
};
inline constexpr json::RecordTable watched_folder_table{"WatchedFolder", watched_folder_fields};
constexpr const json::RecordTable& json_record(const WatchedFolder*) { return watched_folder_table; }

// One project as read from the store.
struct Project {
  std::string owner;
  std::string id;
  std::string title;
  std::string subject;
  std::optional<std::string> base;
  std::vector<projects::Change> changes;
};

// One project offered to the project shelf: its cache folder runs it.
struct ShelfProject {
  std::string owner;
  std::string id;
  std::string title;
  std::filesystem::path folder;
  std::optional<std::string> base;
  friend bool operator==(const ShelfProject&, const ShelfProject&) = default;
};
using ShelfList = std::vector<ShelfProject>;

namespace projects {

// Relative path ("src/util.luau") -> text, in byte order of the paths.
using Files = std::map<std::string, std::string>;

inline constexpr std::uintmax_t kMaxFileBytes = 524'288;
inline constexpr std::uintmax_t kMaxTotalBytes = 4'194'304;
inline constexpr std::size_t kMaxFiles = 400;

// The kept files of a folder: regular files not starting with "." whose
// extension (ASCII lower-cased) is md, lua, txt, luau, wgsl, toml or json,
// in folders not starting with "."; links are neither followed nor read.
// Fails with the first limit passed ("{path} is over 512 KB", "{root} holds
// more code than a project keeps") or input/output error; never in part.
Result<Files> read_folder(const std::filesystem::path& root);

struct Identity {
  std::string id;
  std::string title;
};
// The id and title of the top-level game.toml; the title defaults to the id.
Result<Identity> identity(const Files& files);

// 1 to 64 ASCII letters, digits, "-" and "_".
bool is_project_id(std::string_view id);

// The value of the first line whose text before its first "=" is `key`
// (trimmed), trimmed and stripped of quotation marks at both ends. Tables,
// comments and escapes mean nothing here.
std::optional<std::string> toml_value(std::string_view text, std::string_view key);
// Replaces the first line setting `key` by `key = "<value>"`, or puts that
// line first; lines end in "\n" afterwards. A value holding a quotation
// mark, a backslash or a control character is refused: toml_value reads no
// escapes, so it would read back as something else.
Result<std::string> set_toml(std::string_view text, std::string_view key, std::string_view value);

// Not empty, no root, and every component a plain name (no "." or ".."
// components after normalisation, where only a leading "." counts, and no
// control byte, NUL above all, in any component).
bool is_plain(std::string_view path);
// The components of a plain relative path; none when it is not plain.
std::optional<std::vector<std::string>> plain_parts(std::string_view path);

// The name of the owner's folder in the project cache: the owner key with
// each character other than an ASCII letter or digit as "-", then "-" and
// a hash of the whole key, so two owners never share a folder.
std::string owner_folder(std::string_view owner);

// The property's text as it was written, read from the state document of a
// resource read in full (see stored_text); none when the resource lacks it.
std::optional<std::string> text_of(const quillet::Resource& resource, std::string_view property);
// The project record of a project resource; never fails.
Project project_of(const std::string& owner, const quillet::Resource& resource);

}  // namespace projects
}  // namespace joviad::store
