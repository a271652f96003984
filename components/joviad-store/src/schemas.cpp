// Reading the save schemas kept in the schema drive.
#include "schemas.hpp"

#include "log.hpp"

namespace joviad::store::schema {

namespace q = ::quillet;

std::map<std::string, SaveSchema> read_all(q::Db& db, const std::optional<std::string>& schema_drive) {
  std::map<std::string, SaveSchema> schemas;
  if (!schema_drive) return schemas;
  for (const auto& child : db.get_children(*schema_drive, ns::GAME_SCHEMA)) {
    auto game = child.get(ns::GAME);
    auto fields = child.get(ns::SAVE_FIELDS);
    if (!game || !fields) continue;
    auto schema = read(fields->get().to_string());
    if (!schema) {
      store_log().warn({{"error", schema.error().display()}, {"game", game->get().to_string()}},
                       "unreadable save schema");
      continue;
    }
    schemas.insert_or_assign(game->get().to_string(), std::move(*schema));
  }
  return schemas;
}

}  // namespace joviad::store::schema
