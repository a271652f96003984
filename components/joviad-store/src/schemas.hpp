#pragma once
// The save schemas of the schema drive.

#include <map>
#include <optional>
#include <string>

#include "joviad/store/store.hpp"

namespace joviad::store::schema {

// Game -> save schema, from the drive's /ns/GameSchema children (a later
// one of the same game replaces an earlier one). An unreadable field map is
// logged as "unreadable save schema" and skipped. None without a drive.
std::map<std::string, SaveSchema> read_all(::quillet::Db& db, const std::optional<std::string>& schema_drive);

}  // namespace joviad::store::schema
