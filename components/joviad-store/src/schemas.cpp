// Reading the save schemas kept in the schema drive.
#include "schemas.hpp"

#include "log.hpp"

namespace joviad::store::schema {

namespace q = ::quillet;

std::map<std::string, SaveSchema> read_all(q::Db& db, const std::optional<std::string>& schema_drive) {
  std::map<std::string, SaveSchema> schemas;
  if (!schema_drive) return schemas;
  for (const auto& child : children_in_full(db, *schema_drive, ns::GAME_SCHEMA)) {
    auto game = stored_text(child, ns::GAME);
    auto fields = stored_text(child, ns::SAVE_FIELDS);
    // A child that yields no game or no field text is passed over silently; only a field map that
    // fails to parse is logged.
    if (!game || !fields) continue;
    auto schema = read(*fields);
    if (!schema) {
      store_log().warn({{"error", schema.error().display()}, {"game", *game}}, "unreadable save schema");
      // Leaving before the insert means an earlier readable schema of the same game stays in the
      // map.
      continue;
    }
    schemas.insert_or_assign(std::move(*game), std::move(*schema));
  }
  return schemas;
}

}  // namespace joviad::store::schema
