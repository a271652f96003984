/*
 * Keeps committed resources in one map and lays a map of pending changes over it, so code under
 * test runs against a store whose contents, counters and refusals a test sets through public
 * fields. Lookups of a single resource go through find, which asks the pending map first, and
 * buffered changes go through write, which picks the map by whether a batch is open. Listing,
 * querying and counting look at committed state alone. Class and property records parsed from
 * resources are cached, and both put and write drop the cached record for their key.
 */
#pragma once
// An in-memory Storelike for tests: resources by pure id, no network. Commits
// are validated by the real commit layer and applied in memory, with their
// envelopes in an in-memory key-value store; one write batch buffers every
// write until it is committed.

#include <fmt/format.h>

#include <map>
#include <set>

#include "json/read.hpp"
#include "quillet/commits/commits.hpp"
#include "quillet/kv/memory_kv_store.hpp"
#include "quillet/commits/envelopes.hpp"
#include "quillet/rights/hierarchy.hpp"
#include "quillet/store/storelike.hpp"
#include "quillet/base/urls.hpp"

namespace quillet::testing {

class FakeStore : public Storelike {
 public:
  // Writes straight to the committed state, outside any batch.
  void put(Resource r) {
    // The key is taken before r is moved into the map. A pending entry for the same key still
    // hides the value put here, and replaces it when the batch is committed.
    std::string key = r.subject().pure_id();
    forget_schema(key);
    resources_.insert_or_assign(key, std::move(r));
  }
  // Counts calls to get_resource, misses included, and so also get_resource_extended. A shallow
  // read adds one only when it finds nothing, so a class or property lookup that finds its
  // resource leaves the count alone.
  int get_calls = 0;
  // Resources written through add_resource_opts and applied commits.
  int writes = 0;
  // Names of the JSON-QD texts imported, by their first "@id".
  std::vector<std::string> imported;
  // An import of a text containing this fails.
  std::optional<std::string> refuse_import_of;
  // While unset, get_default_agent fails.
  std::optional<Agent> default_agent;
  // While null, sync_policy falls back to the one of the base class.
  std::shared_ptr<SyncPolicy> policy;
  std::shared_ptr<const LensIndex> lenses;
  // Holds pure ids, the form has_tombstone reduces its argument to. A test that fills the set
  // directly must use the same form.
  std::set<std::string> tombstones;
  bool retention = false;
  db::MemoryKvStore kv;

  Status add_resource_opts(const Resource& r, bool, bool, bool) override {
    ++writes;
    write(r.subject().pure_id(), r);
    return {};
  }
  std::vector<Resource> all_resources(bool) override {
    // Pending writes are left out, and the copies come in order of pure id.
    std::vector<Resource> out;
    for (auto& [k, r] : resources_) out.push_back(r);
    return out;
  }
  // Validates with the real commit layer, then writes the outcome: resource,
  // commit resource where it changes access, tombstone, drive, envelopes.
  Result<CommitResponse> apply_commit(Commit commit, const CommitOpts& opts) override {
    // The commit is moved away here, so everything below reads it from response->commit.
    auto response = commit::validate_and_build_response(std::move(commit), opts, *this);
    if (!response) return response;
    std::vector<db::Operation> batch;
    // The envelope operations are gathered before the first write, so a failure here leaves
    // resources, tombstones and the writes counter as they were.
    if (auto recorded = envelopes::record_ops(*this, *response, batch); !recorded)
      return std::unexpected(recorded.error());
    const std::string key = response->commit.subject.pure_id();
    ++writes;
    if (response->resource_after)
      write(key, *response->resource_after);
    else
      write(key, std::nullopt);
    // A property whose value changes can occur in both lists of atoms; the set keeps its name
    // once.
    std::set<std::string> changed;
    for (const auto& atom : response->atoms_to_add) changed.insert(atom.property);
    for (const auto& atom : response->atoms_to_remove) changed.insert(atom.property);
    auto impact = hierarchy::classify_auth_impact(changed,
                                                  response->commit.genesis() || !response->resource_before,
                                                  response->commit.destroys());
    // A default-constructed AuthImpact means that access is unaffected, and then the commit
    // resource cannot be looked up afterwards.
    if (impact != AuthImpact{}) write(response->commit_resource.subject().pure_id(), response->commit_resource);
    // Clearing comes before the insertion below, so a commit that both cleared and destroyed the
    // same subject would leave it tombstoned.
    if (response->clear_tombstone) tombstones.erase(Subject::from_raw(*response->clear_tombstone).pure_id());
    if (response->commit.destroys()) tombstones.insert(key);
    if (response->enroll_drive) sync_policy()->enroll_drive(*response->enroll_drive);
    if (auto applied = kv.apply_batch(std::move(batch)); !applied) return std::unexpected(applied.error());
    return response;
  }
  bool has_tombstone(std::string_view subject) const override {
    return tombstones.contains(Subject::from_raw(subject).pure_id());
  }
  // A flag, not a counter: a second begin_batch changes nothing, and a single commit_batch closes
  // the batch.
  void begin_batch() override { batch_open_ = true; }
  Status commit_batch() override {
    // An entry without a value is a removal. The values can be moved out because the map is
    // cleared right after the loop.
    for (auto& [key, r] : pending_) {
      if (r)
        resources_.insert_or_assign(key, std::move(*r));
      else
        resources_.erase(key);
    }
    pending_.clear();
    // The exchange also resets the pending fingerprint to nullopt. A plain move would leave the
    // optional engaged, and get_defaults_fingerprint would go on preferring it. A batch that set
    // no fingerprint keeps the committed one.
    if (pending_fingerprint_) fingerprint_ = std::exchange(pending_fingerprint_, std::nullopt);
    batch_open_ = false;
    return {};
  }
  Result<Resource> fetch_resource(const Subject& s, const Agent*) override {
    return std::unexpected(QuilletError::not_found(s.to_string()));
  }
  std::optional<std::string> get_base_domain() const override { return std::nullopt; }
  Result<Agent> get_default_agent() const override {
    if (!default_agent) return fail("No default agent");
    return *default_agent;
  }
  Result<std::optional<std::string>> get_defaults_fingerprint() const override {
    // The pending value wins, so a caller inside a batch reads back what it has just set.
    return pending_fingerprint_ ? pending_fingerprint_ : fingerprint_;
  }
  // The fingerprint a committed batch stored.
  const std::optional<std::string>& committed_fingerprint() const { return fingerprint_; }
  // Pending writes do not count, so a test can compare the number before and after commit_batch.
  std::size_t committed_count() const { return resources_.size(); }
  Result<Resource> get_resource(const Subject& s) override {
    ++get_calls;
    const Resource* found = find(s.pure_id());
    if (!found)
      return std::unexpected(QuilletError(fmt::format("Resource not found. {}", s.to_string()),
                                          QuilletErrorType::NotFoundError, s.to_string()));
    return *found;
  }
  Result<ResourceResponse> get_resource_extended(const Subject& s, const ForAgent&, bool) override {
    // The agent argument is ignored: no rights are checked on this path.
    auto found = get_resource(s);
    if (!found) return std::unexpected(found.error());
    return ResourceResponse(std::move(*found));
  }
  // The stored properties alone, without the CRDT document (a store keeps
  // the document apart from the property row).
  Result<Resource> get_resource_shallow(const Subject& s) override {
    const Resource* found = find(s.pure_id());
    // A miss is handed to get_resource for its not-found error, which also raises get_calls.
    if (!found) return get_resource(s);
    PropVals propvals;
    for (const auto& [property, value] : found->propvals())
      if (property != urls::CRDT_UPDATE) propvals.emplace_hint(propvals.end(), property, value);
    return Resource::from_propvals(std::move(propvals), found->subject());
  }
  // Schema records are read from the stored properties, as a store reads
  // them, and kept until their resource is written again.
  Result<Class> get_class(std::string_view subject) override {
    const Subject parsed = Subject::from_raw(subject);
    std::string key = parsed.pure_id();
    if (auto it = classes_.find(key); it != classes_.end()) return it->second;
    auto resource = get_resource_shallow(parsed);
    if (!resource) return std::unexpected(resource.error());
    auto record = Class::from_resource(std::move(*resource));
    // Only a successful parse is cached; after a failure the next call reads the resource again.
    if (record) classes_.insert_or_assign(std::move(key), *record);
    return record;
  }
  // A resource whose removal is pending counts as absent, even while resources_ still holds it.
  bool has_stored_resource(const Subject& s) const override { return find(s.pure_id()) != nullptr; }
  // Reads a JSON-QD array: each object becomes or fills one resource. Values
  // keep their JSON shape (texts, lists of texts, booleans, numbers); in
  // fill-missing mode a stored resource only gains what it lacks.
  Status import(std::string_view json_qd, const ParseOpts& opts) override {
    // Tested before parsing, so a refused text leaves neither a write nor an entry in imported.
    if (refuse_import_of && json_qd.find(*refuse_import_of) != std::string_view::npos) return fail("refused");
    auto parsed = json::parse(json_qd);
    if (!parsed || !parsed->is_array()) return fail("not a JSON-QD array");
    bool first = true;
    // Objects are written one at a time and nothing is undone: if the third object is bad, the
    // first two stay written, or pending in an open batch.
    for (const auto& object : parsed->as_array()) {
      const auto* id = object.find("@id");
      if (!id || !id->is_string()) return fail("object without @id");
      if (first) imported.push_back(id->as_string());
      first = false;
      const Resource* stored = find(Subject::from_raw(id->as_string()).pure_id());
      // With a stored name "A" and an object giving name "B" and description "C", fill-missing
      // keeps "A" and adds "C". In other modes the object replaces the stored resource entirely,
      // because r starts out fresh.
      Resource r = stored && opts.save_mode == SaveMode::FillMissing ? *stored : Resource(id->as_string());
      for (const auto& [property, value] : object.as_object()) {
        if (property == "@id" || (stored && opts.save_mode == SaveMode::FillMissing && r.get(property))) continue;
        if (!r.set_unsafe(property, json_value(value))) return fail("value refused");
      }
      if (auto added = add_resource_opts(r, false, true, true); !added) return added;
    }
    return {};
  }
  Subject normalize_subject(const Subject& s) const override { return s; }
  Result<QueryResult> query(const Query& q) override {
    QueryResult out;
    // Both q.property and q.value must be set, since they are dereferenced unchecked. Each match
    // adds to both lists, which keeps subjects and resources parallel.
    for (auto& [k, r] : resources_) {
      auto v = r.get(*q.property);
      if (v && v->get().contains_value(*q.value)) {
        out.subjects.push_back(r.subject());
        out.resources.push_back(r);
      }
    }
    return out;
  }
  Status remove_resource(const Subject& s) override {
    // Removing an unknown subject succeeds too. The writes counter does not move.
    write(s.pure_id(), std::nullopt);
    return {};
  }
  void set_default_agent(Agent agent) override { default_agent = std::move(agent); }
  Status set_defaults_fingerprint(std::string fingerprint) override {
    if (batch_open_)
      pending_fingerprint_ = std::move(fingerprint);
    else
      fingerprint_ = std::move(fingerprint);
    return {};
  }
  std::shared_ptr<SyncPolicy> sync_policy() override { return policy ? policy : Storelike::sync_policy(); }
  std::shared_ptr<const LensIndex> lens_index() override { return lenses; }
  db::KvStore* kv_store() override { return &kv; }
  bool envelope_retention() const override { return retention; }

  // Property records are served as given.
  void add_property(std::string subject, DataType type, std::optional<std::vector<std::string>> allows = {}) {
    // Built before subject is moved into the map key, because the record needs its own copy. The
    // texts "p" and "d" are the same in every record added this way.
    Property p{std::nullopt, std::move(type), "p", subject, "d", std::move(allows)};
    properties_.insert_or_assign(std::move(subject), std::move(p));
  }
  Result<Property> get_property(std::string_view subject) override {
    // Matches the exact text given to add_property, before any reduction to a pure id. Such a
    // record takes precedence over a stored resource and survives writes to it.
    if (auto it = properties_.find(std::string(subject)); it != properties_.end()) return it->second;
    const Subject parsed = Subject::from_raw(subject);
    std::string key = parsed.pure_id();
    if (auto it = read_properties_.find(key); it != read_properties_.end()) return it->second;
    auto resource = get_resource_shallow(parsed);
    if (!resource) return std::unexpected(resource.error());
    auto record = Property::from_resource(std::move(*resource));
    if (record) read_properties_.insert_or_assign(std::move(key), *record);
    return record;
  }

 private:
  static Value json_value(const json::Value& value) {
    if (value.is_string()) return Value::string(value.as_string());
    if (value.is_bool()) return Value::boolean(value.as_bool());
    if (value.is_array()) {
      std::vector<std::string> texts;
      // Items that are not texts are dropped: ["a", 1, "b"] becomes "a" and "b".
      for (const auto& item : value.as_array())
        if (item.is_string()) texts.push_back(item.as_string());
      return Value::from_texts(texts);
    }
    // Numbers, objects and null end up here.
    return Value::json(value);
  }
  // The pointer leads into one of the two maps, so callers copy what they need before writing that
  // key again.
  const Resource* find(const std::string& key) const {
    // A pending entry decides alone: with a value it is the resource, without one the resource is
    // gone and resources_ is not asked.
    if (auto it = pending_.find(key); it != pending_.end()) return it->second ? &*it->second : nullptr;
    auto it = resources_.find(key);
    return it == resources_.end() ? nullptr : &it->second;
  }
  // Records from add_property live in properties_ and are not touched.
  void forget_schema(const std::string& key) {
    classes_.erase(key);
    read_properties_.erase(key);
  }
  void write(const std::string& key, std::optional<Resource> r) {
    // Needed for buffered writes as well: find already returns the pending value, so a cached
    // record would be out of date.
    forget_schema(key);
    if (batch_open_) {
      pending_.insert_or_assign(key, std::move(r));
    } else if (r) {
      resources_.insert_or_assign(key, std::move(*r));
    } else {
      resources_.erase(key);
    }
  }

  std::map<std::string, Resource> resources_;
  std::map<std::string, std::optional<Resource>> pending_;
  bool batch_open_ = false;
  std::optional<std::string> fingerprint_;
  std::optional<std::string> pending_fingerprint_;
  std::map<std::string, Property> properties_;
  // Records read from stored resources, by pure id.
  std::map<std::string, Class> classes_;
  std::map<std::string, Property> read_properties_;
};

}  // namespace quillet::testing
