// Index maintenance and the directory of watched queries.
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <tuple>

#include "kv/kv_batch.hpp"
#include "base/log_targets.hpp"
#include "quillet/base/identifiers.hpp"
#include "quillet/query/engine.hpp"
#include "quillet/query/index_keys.hpp"
#include "quillet/query/matching.hpp"
#include "quillet/query/search.hpp"
#include "quillet/base/urls.hpp"

namespace quillet {

namespace {

std::string vocab(std::string_view name) { return std::string(urls::VOCABULARY_ORIGIN) + "/properties/" + std::string(name); }

const std::string& sort_order_property() {
  static const std::string p = vocab("sortOrder");
  return p;
}

// The index atoms of an atom, each with its subject re-read from its pure
// identifier (no query, fragment or drive hint; canonical scheme).
std::vector<IndexAtom> normalized_index_atoms(const Atom& atom) {
  auto atoms = atom.to_stored_index_atoms();
  for (auto& a : atoms) a.subject = Subject::from_raw(a.subject.pure_id());
  return atoms;
}

// The drive a query's drive text stands for: that resource's drive, or, for
// a folder that records none, the drive of its nearest ancestor that does.
// An identifier of the chain that is not here yet leaves it missing; a chain
// that reaches no drive, or a web origin that is no resource here, none.
DriveRoot drive_root(Storelike& store, const Subject& scope) {
  std::set<std::string> walked;
  for (std::optional<Subject> at = scope; at && walked.insert(at->pure_id()).second;) {
    auto resource = store.get_resource_shallow(*at);
    if (!resource) {
      if (query_match::is_identifier_subject(at->to_string())) return {DriveRoot::State::Missing, std::nullopt};
      return {};
    }
    if (auto drive = resource->get_drive()) return {DriveRoot::State::Found, std::move(drive)};
    auto parent = resource->get(urls::PARENT);
    if (!parent) return {};
    at = Subject::from_raw(parent->get().to_string());
  }
  return {};
}

}  // namespace

std::string DriveRoot::record() const {
  switch (state) {
    case State::Found: return "drive " + root->pure_id();
    case State::None: return "no drive";
    case State::Missing: break;
  }
  return "drive missing";
}

// ---------------------------------------------------------------------------
// DriveFilters

void DriveFilters::insert(SharedFilter filter) {
  for (const auto& term : filter->filters)
    if (!term.property) {
      unkeyed_.push_back(std::move(filter));
      return;
    }
  std::set<std::string, std::less<>> properties;
  for (const auto& term : filter->filters) properties.insert(*term.property);
  if (filter->sort_by) properties.insert(*filter->sort_by);
  for (const auto& property : properties) by_property_[property].push_back(filter);
}

std::vector<SharedFilter> DriveFilters::for_property(std::string_view property) const {
  std::vector<SharedFilter> out;
  if (auto it = by_property_.find(property); it != by_property_.end()) out = it->second;
  out.insert(out.end(), unkeyed_.begin(), unkeyed_.end());
  return out;
}

// ---------------------------------------------------------------------------
// Atoms

Status QueryIndex::add_atom_to_index(QueryHost& host, const Atom& atom, const Resource& resource,
                                     std::vector<db::Operation>& ops) {
  if (atom.property == urls::GENESIS) return {};
  for (const auto& index_atom : normalized_index_atoms(atom)) {
    query_index::add_atom_to_valpropsub_index(index_atom, ops);
    ops.push_back(db::Operation::insert(db::Tree::PropValSubIndex, query_index::propvalsub_key(index_atom), {}));
    if (auto checked = check_if_atom_matches_watched_query_filters(host, index_atom, atom, false, resource, ops);
        !checked)
      return fail("Failed to check_if_atom_matches_watched_collections. " + checked.error().message);
  }
  return {};
}

Status QueryIndex::remove_atom_from_index(QueryHost& host, const Atom& atom, const Resource& resource,
                                          std::vector<db::Operation>& ops) {
  for (const auto& index_atom : normalized_index_atoms(atom)) {
    query_index::remove_atom_from_legacy_indexes(index_atom, ops);
    if (atom.property == urls::GENESIS) continue;
    ops.push_back(db::Operation::remove(db::Tree::ReferenceIndexV1, query_index::valpropsub_key(index_atom)));
    ops.push_back(db::Operation::remove(db::Tree::PropValSubIndex, query_index::propvalsub_key(index_atom)));
    if (auto checked = check_if_atom_matches_watched_query_filters(host, index_atom, atom, true, resource, ops);
        !checked)
      return fail("Checking atom went wrong: " + checked.error().message);
  }
  return {};
}

Status QueryIndex::index_genesis_derived_atoms(QueryHost& host, const std::vector<Atom>& added,
                                               const Resource& resource, std::vector<db::Operation>& ops) {
  for (std::string_view property : {urls::CREATED_AT, urls::CREATED_BY, urls::PARENT, urls::DRIVE}) {
    bool present = false;
    for (const auto& a : added)
      if (a.property == property) present = true;
    if (present) continue;
    auto held = resource.get(property);
    if (!held) continue;
    Atom derived{resource.subject(), std::string(property), held->get()};
    if (auto indexed = add_atom_to_index(host, derived, resource, ops); !indexed) return indexed;
  }
  return {};
}

std::vector<SharedFilter> QueryIndex::candidates_for(const Subject& subject, std::string_view property) const {
  if (query_match::is_identifier_subject(subject.to_string())) return all_watched_queries_for_property(property);
  return watched_queries_for_atom(query_match::drive_prefix_from_subject(subject).to_string(), property);
}

Status QueryIndex::check_if_atom_matches_watched_query_filters(QueryHost& host, const IndexAtom& index_atom,
                                                               const Atom& atom, bool remove,
                                                               const Resource& resource,
                                                               std::vector<db::Operation>& ops,
                                                               const Resource* other_side) {
  (void)host;
  const std::string& subject = index_atom.subject.to_string();
  auto candidates = candidates_for(index_atom.subject, atom.property);
  detail::atoms_log().trace("check_if_atom_matches_watched_query_filters: subject={}, atom_prop={}, filters_count={}",
                            subject, atom.property, candidates.size());
  for (const auto& q : candidates) {
    if (!filter_accepts_resource_drive(*q, resource)) continue;
    if (other_side && filter_accepts_resource_drive(*q, *other_side)) continue;
    if (!query_match::resource_matches_filter(resource, *q)) continue;
    bool relevant = q->sort_by == atom.property;
    if (!relevant)
      for (const auto& term : q->filters) {
        if (term.property ? *term.property == atom.property
                          : (term.value && term.value->to_string() == index_atom.ref_value)) {
          relevant = true;
          break;
        }
      }
    if (!relevant) continue;
    std::string sort_key = query_match::sort_key_for(resource, query_match::sort_property_of(*q, atom.property));
    if (auto updated = update_indexed_member(*q, subject, sort_key, remove, ops); !updated) return updated;
  }
  return {};
}

Status QueryIndex::update_indexed_member(const QueryFilter& filter, std::string_view subject,
                                         std::string_view sort_key, bool remove, std::vector<db::Operation>& ops) {
  // The filter's text is built only for a line that is written.
  if (detail::atoms_log().enabled(logging::Level::debug))
    detail::atoms_log().debug("update_indexed_member: subject={}, delete={}, filter={}", subject, remove,
                              filter.debug_string());
  auto id = filter.id();
  if (!id) return std::unexpected(id.error());
  std::string key = query_index::members_key(*id, sort_key, subject);
  // Several atoms of one resource (the filter's property, the sort property,
  // a derived parent) can each call for the same row: the list keeps one write
  // per row state, so that its membership changes count each member once.
  // A write queues one resource's rows together, so the look back ends at
  // the first member row of another subject: a batch that removes a wide
  // folder is not scanned whole for each child. The key ends with 0x00 0x00
  // and the subject, which holds no 0x00.
  const db::Method method = remove ? db::Method::Remove : db::Method::Insert;
  const std::string_view member = std::string_view(key).substr(key.rfind('\0') - 1);
  for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
    if (it->tree != db::Tree::MembersIndexV6) continue;
    if (!it->key.ends_with(member)) break;
    if (it->key != key) continue;
    if (it->method == method) return {};
    break;
  }
  if (remove) ops.push_back(db::Operation::remove(db::Tree::MembersIndexV6, std::move(key)));
  else ops.push_back(db::Operation::insert(db::Tree::MembersIndexV6, std::move(key), {}));
  return {};
}

Status QueryIndex::refile_sort_order_entries(QueryHost& host, const Resource& before, const Resource& after,
                                             std::vector<db::Operation>& ops) {
  (void)host;
  // The atom upkeep files a member under the key of the value an atom brings
  // or takes; when a commit adds or removes only the sort property of a
  // member that stays, no atom of the filter tells the member's other row to
  // move. So for every property whose value the commit changed (and for
  // sortOrder, whose key falls back to createdAt), each watched query sorted
  // by it moves the rows of a member it holds before and after from the old
  // sort key to the new one. Rows the atom upkeep already queued are not
  // queued again.
  const std::string& sort_order = sort_order_property();
  std::set<std::string_view> changed{sort_order};
  const PropVals& old_values = before.propvals();
  const PropVals& new_values = after.propvals();
  for (const auto& [property, value] : old_values)
    if (auto now = new_values.find(property); now == new_values.end() || !(now->second == value))
      changed.insert(property);
  for (const auto& [property, value] : new_values)
    if (!old_values.contains(property)) changed.insert(property);
  const std::string subject = after.subject().pure_id();
  for (std::string_view property : changed) {
    // Sort keys are built only for a property some watched query sorts by:
    // others (the CRDT state, say, which changes on every commit) move nothing.
    const std::vector<SharedFilter> queries = candidates_for(after.subject(), property);
    if (std::none_of(queries.begin(), queries.end(), [&](const SharedFilter& q) { return q->sort_by == property; }))
      continue;
    const std::string old_key = query_match::sort_key_for(before, property);
    const std::string new_key = query_match::sort_key_for(after, property);
    if (old_key == new_key) continue;
    for (const auto& q : queries) {
      if (q->sort_by != property) continue;
      if (!filter_accepts_resource_drive(*q, before) || !query_match::resource_matches_filter(before, *q)) continue;
      if (!filter_accepts_resource_drive(*q, after) || !query_match::resource_matches_filter(after, *q)) continue;
      if (auto removed = update_indexed_member(*q, subject, old_key, true, ops); !removed) return removed;
      if (auto added = update_indexed_member(*q, subject, new_key, false, ops); !added) return added;
    }
  }
  return {};
}

Status QueryIndex::refile_drive_change(QueryHost& host, const Resource& before, const Resource& after,
                                       std::vector<db::Operation>& ops) {
  // Every atom of a state files the rows it would file on its own, so a
  // member is taken out of (or put into) each such query whole.
  for (const auto& [state, other, remove] : {std::tuple{&before, &after, true}, std::tuple{&after, &before, false}}) {
    for (const auto& [property, value] : state->propvals()) {
      if (property == urls::CRDT_UPDATE || property == urls::GENESIS) continue;
      const Atom atom{state->subject(), property, value};
      for (const auto& index_atom : normalized_index_atoms(atom))
        if (auto checked =
                check_if_atom_matches_watched_query_filters(host, index_atom, atom, remove, *state, ops, other);
            !checked)
          return checked;
    }
  }
  return {};
}

Status QueryIndex::build_index(QueryHost& host, bool include_external) {
  detail::library_log().info("Building index (this could take a few minutes for larger databases)");
  std::size_t n = 0;
  for (const auto& resource : host.store().all_resources(include_external)) {
    std::vector<db::Operation> ops;
    for (const auto& [property, value] : resource.propvals()) {
      Atom atom{resource.subject(), property, value};
      if (auto added = add_atom_to_index(host, atom, resource, ops); !added)
        return fail(fmt::format("Failed to add atom to index {}. {}", atom.to_string(), added.error().message));
    }
    if (auto searched = search::index_resource(host.kv(), resource, ops); !searched) return searched;
    if (auto applied = host.apply_transaction(ops); !applied)
      return fail("Failed to commit transaction. " + applied.error().message);
    if (n % 1000 == 0) detail::library_log().info("Building index, applied transaction: {}", n);
    if (n % 10000 == 0) {
      detail::library_log().info("Building index, flushing to disk");
      if (auto flushed = host.kv().flush(); !flushed) return flushed;
    }
    ++n;
  }
  detail::library_log().info("Building index finished!");
  return {};
}

Status QueryIndex::clear_index(QueryHost& host) {
  for (auto tree : {db::Tree::ReferenceIndexV1, db::Tree::PropValSubIndex, db::Tree::MembersIndexV6,
                    db::Tree::WatchedQueriesV5})
    if (auto cleared = host.kv().clear_tree(tree); !cleared) return cleared;
  return {};
}

// ---------------------------------------------------------------------------
// Watched queries

bool QueryIndex::is_watched(QueryHost& host, const QueryFilter& filter) {
  auto encoded = filter.encode();
  if (!encoded) return false;
  auto held = host.kv().contains_key(db::Tree::WatchedQueriesV5, *encoded);
  return held && *held;
}

Status QueryIndex::watch(QueryHost& host, const QueryFilter& filter) {
  if (!filter.watchable())
    return fail(
        "Cannot watch a query without a property or value. These types of queries are not implemented. See "
        "https://quillet.dev/docs/queries ");
  return register_watched_query(host, filter);
}

Status QueryIndex::register_watched_query(QueryHost& host, QueryFilter filter) {
  cache_filter_drive_root(host, filter);
  auto encoded = filter.encode();
  if (!encoded) return std::unexpected(encoded.error());
  if (auto held = host.kv().contains_key(db::Tree::WatchedQueriesV5, *encoded); held && *held) return {};
  if (auto stored = host.kv().insert(db::Tree::WatchedQueriesV5, *encoded, {}); !stored) return stored;
  std::string drive_key = filter.drive.to_string();
  auto shared = std::make_shared<const QueryFilter>(std::move(filter));
  std::unique_lock lock(cache_mutex_);
  cache_[drive_key].insert(std::move(shared));
  return {};
}

void QueryIndex::populate_watched_queries_cache(QueryHost& host) {
  std::map<std::string, DriveFilters, std::less<>> fresh;
  // Each filter with its row's record of the root its members were built under.
  std::vector<std::pair<SharedFilter, std::string>> filed;
  auto rows = host.kv().iter_tree(db::Tree::WatchedQueriesV5);
  while (auto item = rows.next()) {
    if (!*item) {
      detail::library_log().warn("populate_watched_queries_cache: skipping bad entry: {}", item->error().message);
      continue;
    }
    const std::string& key = (*item)->first;
    auto filter = QueryFilter::from_bytes(key);
    if (!filter) {
      detail::library_log().warn("populate_watched_queries_cache: skipping undecodable entry ({} bytes): {}",
                                 key.size(), filter.error().message);
      continue;
    }
    cache_filter_drive_root(host, *filter);
    std::string drive_key = filter->drive.to_string();
    auto shared = std::make_shared<const QueryFilter>(std::move(*filter));
    fresh[drive_key].insert(shared);
    filed.emplace_back(std::move(shared), std::move((*item)->second));
  }
  {
    std::unique_lock lock(cache_mutex_);
    cache_ = std::move(fresh);
  }
  // Members built while the drive was not here, or by a store that kept no
  // record of the root, are built again before anything reads them.
  Query all;
  all.include_external = true;
  for (const auto& [filter, row] : filed)
    if (auto kept = keep_members_current(host, all, *filter, row); !kept)
      detail::library_log().warn({{"filter", filter->debug_string()}},
                                 "watched query members not built again at opening: {}", kept.error().message);
}

DriveRoot QueryIndex::cache_filter_drive_root(QueryHost& host, const QueryFilter& filter) {
  std::string drive_key = filter.drive.to_string();
  {
    std::shared_lock lock(roots_mutex_);
    if (auto it = roots_.find(drive_key); it != roots_.end() && it->second.state != DriveRoot::State::Missing)
      return it->second;
  }
  DriveRoot root = drive_root(host.store(), filter.drive);
  std::unique_lock lock(roots_mutex_);
  roots_.insert_or_assign(std::move(drive_key), root);
  return root;
}

std::vector<SharedFilter> QueryIndex::watched_queries_for_atom(std::string_view drive_key,
                                                               std::string_view property) const {
  std::shared_lock lock(cache_mutex_);
  auto it = cache_.find(drive_key);
  if (it == cache_.end()) return {};
  return it->second.for_property(property);
}

std::vector<SharedFilter> QueryIndex::all_watched_queries_for_property(std::string_view property) const {
  std::shared_lock lock(cache_mutex_);
  std::vector<SharedFilter> out;
  for (const auto& [drive, filters] : cache_) {
    auto some = filters.for_property(property);
    out.insert(out.end(), some.begin(), some.end());
  }
  return out;
}

bool QueryIndex::filter_accepts_resource_drive(const QueryFilter& filter, const Resource& resource) const {
  if (!query_match::is_identifier_subject(resource.subject().to_string())) return true;
  DriveRoot root;
  {
    std::shared_lock lock(roots_mutex_);
    if (auto it = roots_.find(filter.drive.to_string()); it != roots_.end()) root = it->second;
  }
  // A query whose drive is not here yet takes no resource of any drive; its
  // members are built when the drive arrives.
  if (root.state == DriveRoot::State::Missing) return false;
  auto drive = resource.get_drive();
  if (!drive || !root.root) return true;
  return drive->pure_id() == root.root->pure_id();
}

std::size_t QueryIndex::estimate_prop_val_count(db::KvStore& kv, std::string_view property, const Value* value) {
  std::string prefix = query_index::prop_val_sub_prefix(property, value);
  // Counting stops at the cap: one page of at most 512 rows from the start.
  auto end = db::detail::prefix_upper_bound(prefix);
  if (!end) return kEstimateCap;
  auto page = kv.range_page(db::Tree::PropValSubIndex, prefix, *end, kEstimateCap);
  if (!page) return kEstimateCap;
  return std::min<std::size_t>(page->size(), kEstimateCap);
}

std::vector<Resource> QueryIndex::cross_check_first_build(QueryHost& host, const QueryFilter& filter,
                                                          std::optional<std::size_t> skip,
                                                          const std::set<std::string>& built) {
  std::vector<Resource> out;
  std::set<std::string> looked;
  auto base = host.store().get_base_domain();
  for (std::size_t i = 0; i < filter.filters.size(); ++i) {
    const PropVal& term = filter.filters[i];
    if ((skip && *skip == i) || !term.property || !term.value || term.op != FilterOperator::Equal) continue;
    if (estimate_prop_val_count(host.kv(), *term.property, &*term.value) >= kEstimateCap) continue;
    for (auto& item : query_index::find_in_prop_val_sub_index(host.kv(), *term.property, &*term.value, base)) {
      if (!item) continue;
      std::string subject = item->subject.to_string();
      if (built.contains(subject) || !looked.insert(subject).second) continue;
      auto resource = host.store().get_resource_shallow(item->subject);
      if (!resource) continue;
      if (query_match::resource_matches_filter(*resource, filter) && filter_accepts_resource_drive(filter, *resource))
        out.push_back(std::move(*resource));
    }
  }
  return out;
}

}  // namespace quillet
