// The store without indexes: index writes append nothing and a
// property/value query is answered by a scan of the stored resources.

#include "quillet/db/db_indexer.hpp"

#include "quillet/db/db.hpp"

namespace quillet {

// An empty Status counts as success, so a caller's transaction goes ahead with ops exactly as it
// was passed in.
Status DbIndexer::add_atom_to_index(Db&, const Atom&, const Resource&, std::vector<db::Operation>&) { return {}; }

Status DbIndexer::remove_atom_from_index(Db&, const Atom&, const Resource&, std::vector<db::Operation>&) {
  return {};
}

Status DbIndexer::index_genesis_derived_atoms(Db&, const std::vector<Atom>&, const Resource&,
                                              std::vector<db::Operation>&) {
  return {};
}

Status DbIndexer::refile_sort_order_entries(Db&, const Resource&, const Resource&, std::vector<db::Operation>&) {
  return {};
}

Status DbIndexer::refile_drive_change(Db&, const Resource&, const Resource&, std::vector<db::Operation>&) {
  return {};
}

Status DbIndexer::index_resource(Db&, const Resource&, std::vector<db::Operation>&) { return {}; }

Status DbIndexer::unindex_subject(Db&, std::string_view, std::vector<db::Operation>&) { return {}; }

// Whatever the key's bytes, it is reported as not being a members key.
std::optional<std::pair<std::string, std::string>> DbIndexer::parse_members_key(std::string_view) {
  return std::nullopt;
}

// Unlike the index writes, this fails instead of succeeding quietly, because there is no id it
// could hand back.
Result<std::string> DbIndexer::watched_query_id(std::string_view) {
  return fail("Watched queries are not available in this store");
}

Result<QueryResult> DbIndexer::query(Db& db, const Query& query) {
  QueryResult out;
  // A query lacking either half gives an empty result, which is a success and not an error.
  if (!query.property || !query.value) return out;
  db.for_each_resource(false, [&](Resource& r) {
    auto value = r.get(*query.property);
    if (value && value->get().contains_value(*query.value)) {
      // The subject is read before the move on the next line empties r. Both lists grow together,
      // so subjects[i] belongs to resources[i]: if the second and third of three resources match,
      // each list ends with two entries.
      out.subjects.push_back(r.subject());
      out.resources.push_back(std::move(r));
    }
    return true;
  });
  return out;
}

Status DbIndexer::populate_watched_queries_cache(Db&) { return {}; }

Status DbIndexer::maybe_rebuild_search_index(Db&) { return {}; }

std::optional<ClassExtender> DbIndexer::collection_class_extender() { return std::nullopt; }

}  // namespace quillet
