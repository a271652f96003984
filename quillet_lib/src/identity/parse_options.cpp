/*
 * Builds a child's id as parent, slash, local id; a DID parent has no such path.
 */
#include "quillet/identity/parse_options.hpp"

namespace quillet::parse {

std::optional<std::string> generate_id_from_local_id(const Subject& parent, std::string_view local_id) {
  if (parent.is_did()) return std::nullopt;
  std::string id = parent.to_string();
  id += '/';
  id += local_id;
  return id;
}

}  // namespace quillet::parse
