#pragma once
// Module query: the query engine, its indexes, collections and search. May
// use jsonqd/ and every module beneath it (its rows live in the key-value
// store, kv/). The Db's indexer, which reaches the store, is in db/
// (db_query_indexer.cpp).
//
// The query engine and the upkeep of its indexes: atoms mirrored into the
// value and reference indexes, watched queries with their members kept in
// members_index_v6 on every write, the in-memory directory of watched
// queries per drive, and the three roads of a query (the basic road over the
// atom indexes, the indexed road over a watched query's members, and the
// expression road) followed by the aggregation step.
//
// The engine reaches its store through QueryHost, which the database
// implements; every upkeep operation appends to the caller's batch and
// writes nothing itself.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/model/atoms.hpp"
#include "quillet/store/class_extender.hpp"
#include "quillet/kv/kv_store.hpp"
#include "quillet/query_types/query.hpp"
#include "quillet/query/query_filter.hpp"
#include "quillet/store/storelike.hpp"

namespace quillet {

class RightsCache;

// What the engine needs of its store beyond Storelike.
class QueryHost {
 public:
  virtual ~QueryHost() = default;
  virtual Storelike& store() = 0;
  virtual db::KvStore& kv() = 0;
  // Applies the operations as one batch (membership events included).
  virtual Status apply_transaction(std::vector<db::Operation>& ops) = 0;
  // Every index atom of every stored resource.
  virtual std::vector<IndexAtom> all_index_atoms(bool include_external) = 0;
  virtual std::optional<Bytes> crdt_snapshot_bytes(std::string_view pure_id) = 0;
  virtual std::vector<ClassExtender> class_extenders() = 0;
  // The member read on behalf of the agent, with dynamic content skipped:
  // its main resource, none for an answer that carries no resource, or the
  // refusal.
  virtual Result<std::optional<Resource>> read_extended(const Subject& subject, const ForAgent& agent) = 0;
};

using SharedFilter = std::shared_ptr<const QueryFilter>;

// What a watched query's drive text stands for: the drive its resource (or
// its nearest ancestor recording one) names; none when the chain is here and
// names no drive, or is not a resource of this kind of store (a web origin);
// missing while an identifier of the chain is not here yet, as when a query
// is registered before its drive arrives.
struct DriveRoot {
  enum class State : std::uint8_t { Found, None, Missing };
  State state = State::None;
  std::optional<Subject> root;  // with Found

  // The text a watched query's row keeps of the root its members were built
  // under, so that members built under another one are built again.
  std::string record() const;
};

// The watched queries of one drive, filed by the properties they name.
class DriveFilters {
 public:
  void insert(SharedFilter filter);
  // The filters naming the property, then every filter with a term without one.
  std::vector<SharedFilter> for_property(std::string_view property) const;

 private:
  std::map<std::string, std::vector<SharedFilter>, std::less<>> by_property_;
  std::vector<SharedFilter> unkeyed_;
};

class QueryIndex {
 public:
  static constexpr std::size_t kEstimateCap = 512;

  // ---- index maintenance (appends to `ops`)
  Status add_atom_to_index(QueryHost& host, const Atom& atom, const Resource& resource,
                           std::vector<db::Operation>& ops);
  Status remove_atom_from_index(QueryHost& host, const Atom& atom, const Resource& resource,
                                std::vector<db::Operation>& ops);
  Status index_genesis_derived_atoms(QueryHost& host, const std::vector<Atom>& added, const Resource& resource,
                                     std::vector<db::Operation>& ops);
  // With `other_side` (the resource in its state on the other side of a
  // write), only the queries that take one state's drive and not the other's.
  Status check_if_atom_matches_watched_query_filters(QueryHost& host, const IndexAtom& index_atom, const Atom& atom,
                                                     bool remove, const Resource& resource,
                                                     std::vector<db::Operation>& ops,
                                                     const Resource* other_side = nullptr);
  static Status update_indexed_member(const QueryFilter& filter, std::string_view subject, std::string_view sort_key,
                                      bool remove, std::vector<db::Operation>& ops);
  Status refile_sort_order_entries(QueryHost& host, const Resource& before, const Resource& after,
                                   std::vector<db::Operation>& ops);
  // A resource that moved to another drive: its rows leave the watched
  // queries that took its old drive and not its new one, and enter those
  // that take the new one and not the old. Queries that take both, or
  // neither, are left to the atom upkeep.
  Status refile_drive_change(QueryHost& host, const Resource& before, const Resource& after,
                             std::vector<db::Operation>& ops);
  Status build_index(QueryHost& host, bool include_external);
  Status clear_index(QueryHost& host);

  // ---- watched queries
  bool is_watched(QueryHost& host, const QueryFilter& filter);
  Status watch(QueryHost& host, const QueryFilter& filter);
  Status register_watched_query(QueryHost& host, QueryFilter filter);
  // Files every watched query, and builds anew the members of those built
  // under another drive root than theirs now.
  void populate_watched_queries_cache(QueryHost& host);
  // The filter's drive root, read once and kept; one missing is read again.
  DriveRoot cache_filter_drive_root(QueryHost& host, const QueryFilter& filter);
  std::vector<SharedFilter> watched_queries_for_atom(std::string_view drive_key, std::string_view property) const;
  std::vector<SharedFilter> all_watched_queries_for_property(std::string_view property) const;
  bool filter_accepts_resource_drive(const QueryFilter& filter, const Resource& resource) const;
  static std::size_t estimate_prop_val_count(db::KvStore& kv, std::string_view property, const Value* value);
  std::vector<Resource> cross_check_first_build(QueryHost& host, const QueryFilter& filter,
                                                std::optional<std::size_t> skip, const std::set<std::string>& built);

  // ---- queries
  Result<QueryResult> query(QueryHost& host, const Query& query);
  Result<QueryResult> query_basic(QueryHost& host, const Query& query);
  Result<QueryResult> query_complex(QueryHost& host, const Query& query);
  // Every matching member, unpaged, expression filters applied.
  Result<std::vector<Subject>> matching_subjects(QueryHost& host, const Query& query);
  Result<QueryResult> query_with_expression_filters(QueryHost& host, const Query& query);
  Result<std::vector<AggregateOutcome>> compute_aggregation(QueryHost& host, const Query& query);

 private:
  struct Walk;
  enum class Decision { Drop, Subject, WithResource };
  // With `nested`, the member's resource too (when it has one).
  Decision resolve_query_member(QueryHost& host, const Subject& member, const Query& query, bool nested,
                                RightsCache& rights, std::optional<Resource>& resource);
  // One member of a walk, met once: counted when the caller may read it,
  // and listed when it falls on the page. `make_subject` builds its subject,
  // only when that is needed.
  template <class MakeSubject>
  void take_member(QueryHost& host, const Query& query, Walk& walk, MakeSubject&& make_subject);
  Result<QueryResult> query_sorted_indexed(QueryHost& host, const QueryFilter& filter, const Query& query);
  std::vector<Result<IndexAtom>> candidates_for_query(QueryHost& host, const Query& query);
  std::pair<std::vector<Result<IndexAtom>>, std::optional<std::size_t>> plan_candidate_iterator(
      QueryHost& host, const Query& query, const QueryFilter& filter);
  // Writes the watched query's members anew (its old rows out) in one batch,
  // with its row recording the drive root they were built under.
  Status build_members(QueryHost& host, const Query& query, const QueryFilter& filter);
  // Builds the members anew when they were built under another drive root
  // than the filter's now (its drive arrived since, or the row predates the
  // record); `row` is the watched query's row value.
  Status keep_members_current(QueryHost& host, const Query& query, const QueryFilter& filter, std::string_view row);
  std::vector<SharedFilter> candidates_for(const Subject& subject, std::string_view property) const;

  mutable std::shared_mutex cache_mutex_;
  std::map<std::string, DriveFilters, std::less<>> cache_;
  mutable std::shared_mutex roots_mutex_;
  std::map<std::string, DriveRoot, std::less<>> roots_;
};

}  // namespace quillet
