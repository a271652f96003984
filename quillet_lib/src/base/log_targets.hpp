#pragma once
// The log targets of the linked-data library.

#include "log/log.hpp"

namespace quillet::detail {

// "quillet_lib": events and spans of the data model.
const logging::Logger& library_log();
// "quillet_lib::atoms": the fine-grained events of index atoms.
const logging::Logger& atoms_log();
// "quillet_lib::commit": signing, validating and applying commits.
const logging::Logger& commit_log();
// "quillet_lib::hierarchy": the rights walk.
const logging::Logger& hierarchy_log();
// "quillet_lib::db": the store's reads, writes and opening.
const logging::Logger& db_log();
// "quillet_lib::storelike": schema lookups through the store.
const logging::Logger& storelike_log();
// "quillet_lib::populate": seeding the base models.
const logging::Logger& populate_log();

}  // namespace quillet::detail
