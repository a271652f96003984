// The player store's own classes and properties, and the save schemas that
// let a game's progress document be kept as typed properties.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "json/error.hpp"
#include "json/record.hpp"

// The namespace base: the origin the store's own class and property URLs
// live under (no trailing slash).
#ifndef JOVIAD_STORE_NAMESPACE
#define JOVIAD_STORE_NAMESPACE "https://tavelo.dev"
#endif
#define JOVIAD_NS(path) std::string_view(JOVIAD_STORE_NAMESPACE "/ns/" path)

namespace joviad::store {

namespace ns {
inline constexpr std::string_view BASE = JOVIAD_STORE_NAMESPACE;
inline constexpr std::string_view PLAYER_GAME = JOVIAD_NS("PlayerGame");
inline constexpr std::string_view GAME_SCHEMA = JOVIAD_NS("GameSchema");
inline constexpr std::string_view GAME_PROJECT = JOVIAD_NS("GameProject");
inline constexpr std::string_view PROJECT_FILE = JOVIAD_NS("ProjectFile");
inline constexpr std::string_view OWNER = JOVIAD_NS("owner");
inline constexpr std::string_view GAME = JOVIAD_NS("game");
inline constexpr std::string_view SETTINGS = JOVIAD_NS("settings");
inline constexpr std::string_view DATA = JOVIAD_NS("data");
inline constexpr std::string_view DATA_REVISION = JOVIAD_NS("dataRevision");
inline constexpr std::string_view SCHEMAS = JOVIAD_NS("schemas");
inline constexpr std::string_view SAVE_FIELDS = JOVIAD_NS("saveFields");
inline constexpr std::string_view PROJECT_ID = JOVIAD_NS("projectId");
inline constexpr std::string_view PROJECT_TITLE = JOVIAD_NS("projectTitle");
inline constexpr std::string_view PROJECT_BASE = JOVIAD_NS("projectBase");
inline constexpr std::string_view PROJECT_CHANGES = JOVIAD_NS("projectChanges");
inline constexpr std::string_view PATH = JOVIAD_NS("path");
inline constexpr std::string_view TEXT = JOVIAD_NS("text");
inline constexpr std::string_view REMOVED = JOVIAD_NS("removed");
}  // namespace ns

namespace schema {

// One field of a save schema: the property that stores one member of a
// game's progress document, and that property's datatype URL.
struct Field {
  std::string property;
  std::string datatype;
  friend bool operator==(const Field&, const Field&) = default;
};
inline constexpr json::Field field_fields[] = {
    json::field<&Field::property>("property"),
    json::field<&Field::datatype>("datatype"),
};
// Object form (other members skipped) or a two-element array.
inline constexpr json::RecordTable field_table{"Field", field_fields};
constexpr const json::RecordTable& json_record(const Field*) { return field_table; }

// Field name -> field, in byte order of the names.
using SaveSchema = std::map<std::string, Field>;

// Reads a save schema from its JSON text; the error is the JSON reader's,
// with its position. A name given twice keeps the last value.
std::expected<SaveSchema, json::Error> read(std::string_view text);

}  // namespace schema
}  // namespace joviad::store
