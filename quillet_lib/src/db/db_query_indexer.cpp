// The indexer a store gets unless it is given another: every index write,
// query and opening step of the store goes to the query index, the full-text
// index and the collection extender, through a host that reaches the store.

#include <cstring>

#include "quillet/db/db.hpp"
#include "quillet/db/db_indexer.hpp"
#include "quillet/query/collections.hpp"
#include "quillet/query/engine.hpp"
#include "quillet/query/index_keys.hpp"
#include "quillet/query/query_filter.hpp"
#include "quillet/query/search.hpp"

namespace quillet {

namespace {

// Lets the query index reach a Db through the QueryHost interface. It holds a reference and owns
// nothing, so a host must not outlive its store; the indexer below builds one on the stack for
// each call that needs it.
class DbQueryHost final : public QueryHost {
 public:
  explicit DbQueryHost(Db& db) : db_(db) {}
  Storelike& store() override { return db_; }
  db::KvStore& kv() override { return *db_.kv_store(); }
  // Goes through the Db and not straight to kv(), so a batch from the index takes the same path as
  // the store's own writes, such as the lens backfill.
  Status apply_transaction(std::vector<db::Operation>& ops) override { return db_.apply_transaction(ops); }
  std::vector<IndexAtom> all_index_atoms(bool include_external) override {
    return db_.all_index_atoms(include_external);
  }
  std::optional<Bytes> crdt_snapshot_bytes(std::string_view pure_id) override {
    return db_.get_crdt_snapshot_bytes(pure_id);
  }
  std::vector<ClassExtender> class_extenders() override { return db_.class_extenders(); }
  // Callers must check two layers: a failed read comes back as the error, while a response without
  // a main resource is a success holding nullopt.
  Result<std::optional<Resource>> read_extended(const Subject& subject, const ForAgent& agent) override {
    auto response = db_.get_resource_extended(subject, agent, true);
    if (!response) return std::unexpected(response.error());
    Resource* main = main_resource(*response);
    if (!main) return std::optional<Resource>{};
    // The resource is moved out by value because the response it was found in ends with this
    // function.
    return std::optional<Resource>(std::move(*main));
  }

 private:
  Db& db_;
};

// Copies the raw bytes, so the result need not be printable. The explicit size keeps zero bytes:
// 41 00 42 becomes a string of length 3, where a pointer alone would stop after 1.
std::string as_text(const QueryId& id) { return std::string(reinterpret_cast<const char*>(id.data()), id.size()); }

// The Db comes in with every call that needs it and is never stored. Edits pass the caller's ops
// on by reference, so they join the caller's own batch.
class QueryDbIndexer final : public DbIndexer {
 public:
  Status add_atom_to_index(Db& db, const Atom& atom, const Resource& resource,
                           std::vector<db::Operation>& ops) override {
    DbQueryHost host(db);
    return index_.add_atom_to_index(host, atom, resource, ops);
  }
  Status remove_atom_from_index(Db& db, const Atom& atom, const Resource& resource,
                                std::vector<db::Operation>& ops) override {
    DbQueryHost host(db);
    return index_.remove_atom_from_index(host, atom, resource, ops);
  }
  Status index_genesis_derived_atoms(Db& db, const std::vector<Atom>& added, const Resource& resource,
                                     std::vector<db::Operation>& ops) override {
    DbQueryHost host(db);
    return index_.index_genesis_derived_atoms(host, added, resource, ops);
  }
  Status refile_sort_order_entries(Db& db, const Resource& before, const Resource& after,
                                   std::vector<db::Operation>& ops) override {
    DbQueryHost host(db);
    return index_.refile_sort_order_entries(host, before, after, ops);
  }
  Status refile_drive_change(Db& db, const Resource& before, const Resource& after,
                             std::vector<db::Operation>& ops) override {
    DbQueryHost host(db);
    return index_.refile_drive_change(host, before, after, ops);
  }
  // Full-text work needs only the key-value store, so it uses neither a host nor index_.
  Status index_resource(Db& db, const Resource& resource, std::vector<db::Operation>& ops) override {
    return search::index_resource(*db.kv_store(), resource, ops);
  }
  Status unindex_subject(Db& db, std::string_view subject, std::vector<db::Operation>& ops) override {
    return search::unindex_subject(*db.kv_store(), subject, ops);
  }

  std::optional<std::pair<std::string, std::string>> parse_members_key(std::string_view key) override {
    auto parsed = query_index::parse_members_key_id_subject(key);
    if (!parsed) return std::nullopt;
    // The id goes through as_text just as in watched_query_id, so the two strings can be compared
    // byte for byte.
    return std::pair{as_text(parsed->first), std::move(parsed->second)};
  }

  Result<std::string> watched_query_id(std::string_view filter_record) override {
    // The record is viewed in place as unsigned bytes, without a copy. The id is then computed
    // from the decoded filter, and a failure in either step is returned to the caller.
    auto filter = query_filter::read_record(
        {reinterpret_cast<const std::uint8_t*>(filter_record.data()), filter_record.size()});
    if (!filter) return std::unexpected(filter.error());
    auto id = filter->id();
    if (!id) return std::unexpected(id.error());
    return as_text(*id);
  }

  Result<QueryResult> query(Db& db, const Query& query) override {
    DbQueryHost host(db);
    return index_.query(host, query);
  }

  Status populate_watched_queries_cache(Db& db) override {
    DbQueryHost host(db);
    // This fills index_, so it has to run on the same indexer object that will later serve the
    // queries.
    index_.populate_watched_queries_cache(host);
    return {};
  }
  Status maybe_rebuild_search_index(Db& db) override {
    return search::maybe_rebuild_search_index(db, *db.kv_store());
  }
  std::optional<ClassExtender> collection_class_extender() override {
    return collections::get_collection_class_extender();
  }

 private:
  QueryIndex index_;
};

}  // namespace

// Each call makes a new indexer with its own QueryIndex, so stores given separate ones share no
// query state through index_.
std::shared_ptr<DbIndexer> make_query_indexer() { return std::make_shared<QueryDbIndexer>(); }

}  // namespace quillet
