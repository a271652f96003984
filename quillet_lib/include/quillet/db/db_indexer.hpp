#pragma once
// What the query module adds to the store: the atom and member indexes, the
// full-text entries, the watched-query cache and the query engine. The write
// paths call these to append their index writes to the batch they build; the
// opening calls the two start-up steps. A store gets the query module's
// indexer (make_query_indexer) unless it is given another. The base class is
// a store without indexes: it appends nothing, and answers a property/value
// query by a scan of the stored resources.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillet/model/atoms.hpp"
#include "quillet/store/class_extender.hpp"
#include "quillet/kv/kv_store.hpp"
#include "quillet/base/errors.hpp"
#include "quillet/query_types/query.hpp"
#include "quillet/resources/resources.hpp"

namespace quillet {

class Db;

class DbIndexer {
 public:
  virtual ~DbIndexer() = default;

  // ---- index maintenance: each appends to `ops` and writes nothing itself
  virtual Status add_atom_to_index(Db& db, const Atom& atom, const Resource& resource,
                                   std::vector<db::Operation>& ops);
  virtual Status remove_atom_from_index(Db& db, const Atom& atom, const Resource& resource,
                                        std::vector<db::Operation>& ops);
  virtual Status index_genesis_derived_atoms(Db& db, const std::vector<Atom>& added, const Resource& resource,
                                             std::vector<db::Operation>& ops);
  virtual Status refile_sort_order_entries(Db& db, const Resource& before, const Resource& after,
                                           std::vector<db::Operation>& ops);
  // A resource that moved to another drive leaves the old drive's watched
  // queries and enters the new one's.
  virtual Status refile_drive_change(Db& db, const Resource& before, const Resource& after,
                                     std::vector<db::Operation>& ops);
  // Full-text entries of a resource, and their removal for a subject.
  virtual Status index_resource(Db& db, const Resource& resource, std::vector<db::Operation>& ops);
  virtual Status unindex_subject(Db& db, std::string_view subject, std::vector<db::Operation>& ops);

  // ---- membership writes
  // The (16-byte query id, member subject) of a members_index_v6 key; none
  // for a key of another form.
  virtual std::optional<std::pair<std::string, std::string>> parse_members_key(std::string_view key);

  // The 16-byte id of the watched query whose stored record (as inside a
  // plugin trigger: filters, sort_by, drive) is given.
  virtual Result<std::string> watched_query_id(std::string_view filter_record);

  // ---- queries
  virtual Result<QueryResult> query(Db& db, const Query& query);

  // ---- opening steps
  virtual Status populate_watched_queries_cache(Db& db);
  virtual Status maybe_rebuild_search_index(Db& db);
  // The extender that serves collection pages; none without collections.
  virtual std::optional<ClassExtender> collection_class_extender();
};

// The indexer over the query engine, the full-text index and collections.
std::shared_ptr<DbIndexer> make_query_indexer();

}  // namespace quillet
