#pragma once
// Module resources: the resource in memory and its CRDT upkeep, the records
// it carries (its pending change, commit_types.hpp; the outcome of applying
// a commit, commit_response.hpp; the store services it consults,
// store_services.hpp), schema, an agent's resource form and the identity
// text of content-addressed resources. May use identity/ and every module
// beneath it. The operations through a store declared here are defined
// above it: reads and writes in store/ (resource_store_ops.cpp), saving in
// commits/ (resource_saving.cpp).
//
// A linked-data resource in memory: its property map, its subject, the change
// pending since it was loaded or built, and (for every resource that is not a
// commit) its CRDT state document. Copying copies everything, the document
// included (through a snapshot), so copies are independent.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/model/atoms.hpp"
#include "quillet/resources/commit_types.hpp"
#include "quillet/crdt/crdt_doc.hpp"
#include "quillet/base/errors.hpp"
#include "quillet/model/subject.hpp"
#include "quillet/model/values.hpp"

namespace quillet {

class Storelike;
class LensIndex;
struct Agent;
struct Class;

class Resource {
 public:
  // Subject text read with Subject::from_raw; empty map; no document.
  explicit Resource(std::string_view subject);
  static Resource from_propvals(PropVals propvals, Subject subject);

  Resource(const Resource& other);
  Resource& operator=(const Resource& other);
  Resource(Resource&&) noexcept = default;
  Resource& operator=(Resource&&) noexcept = default;
  Resource clone() const { return *this; }

  const Subject& subject() const { return subject_; }
  const PropVals& propvals() const { return propvals_; }
  const CommitBuilder& commit_builder() const { return commit_; }
  CommitBuilder& commit_builder() { return commit_; }
  const std::optional<QuilletCrdtDoc>& crdt() const { return crdt_; }
  std::optional<QuilletCrdtDoc>& crdt() { return crdt_; }

  // ---- in memory
  // "Property {} for resource {} not found" when absent.
  Result<std::reference_wrapper<const Value>> get(std::string_view property) const;
  // Writes without schema checks: CRDT document first (built when absent),
  // then map and pending builder. A CRDT failure changes neither.
  Result<std::reference_wrapper<Resource>> set_unsafe(std::string property, Value value);
  Status remove_propval(std::string_view property);
  // Appends to a ResourceArray property; a CRDT failure leaves everything as it was.
  Result<std::reference_wrapper<Resource>> push(std::string_view property, SubResource item, bool skip_existing);
  Status set_class(std::string_view class_subject);
  Resource& set_subject(std::string_view subject);
  void set_propvals_unsafe(PropVals propvals);
  std::vector<std::string> class_subjects() const;
  std::optional<Subject> get_drive() const;
  bool is_native() const;
  std::vector<Atom> to_atoms() const;
  // Compact JSON-QD with "@id"; a resource with an open document (not a
  // commit) carries the document's snapshot as its crdtUpdate.
  Result<std::string> to_json_qd(std::optional<std::string_view> base_url = std::nullopt) const;
  void reset_commit_builder();
  CommitResponse empty_commit_response(Subject signer) const;

  // ---- CRDT state
  Result<QuilletCrdtDoc> build_state_doc();
  static PropVals materialize_propvals_from_crdt_doc(QuilletCrdtDoc& doc);
  void apply_state_doc(QuilletCrdtDoc doc);
  // The map the document holds, with the values the lenses derive when an
  // index is given, and the snapshot under crdtUpdate.
  void apply_state_doc_with_lenses(QuilletCrdtDoc doc, Bytes snapshot, const LensIndex* lenses = nullptr);
  // Adds the values the lenses derive that the map lacks; the properties added.
  std::vector<std::string> apply_lenses(const LensIndex& lenses);
  std::optional<Bytes> export_open_state();
  std::optional<Bytes> materialized_state();
  std::optional<Bytes> export_updates_since(const VersionVectorMap& since);
  void restore_persisted_state(Bytes snapshot);
  Status adopt_resource_state(Resource& other);
  static std::optional<PropVals> propvals_from_crdt_update(std::span<const std::uint8_t> update);
  static std::optional<std::string> genesis_cert_b64_from_crdt_update(std::span<const std::uint8_t> update);
  Status sync_crdt_changes_to_commit_builder();

  // ---- through the store
  Result<std::reference_wrapper<Resource>> set(std::string property, Value value, Storelike& store);
  Result<std::reference_wrapper<Resource>> set_string(std::string property, std::string_view value, Storelike& store);
  Result<Resource> get_parent(Storelike& store) const;
  bool has_parent(Storelike& store, std::string_view candidate) const;
  Result<std::vector<Resource>> get_children(Storelike& store) const;
  Result<std::vector<Class>> get_classes(Storelike& store) const;
  Status check_required_props(Storelike& store) const;

  // ---- saving (signing and posting go through the seams of saving.hpp)
  Result<CommitResponse> save(Storelike& store);
  Result<CommitResponse> save_as(Storelike& store, const Agent& agent);
  Result<CommitResponse> save_locally(Storelike& store);
  Result<CommitResponse> destroy(Storelike& store);
  Result<CommitResponse> apply_signed_commit(Commit commit, Storelike& store);

  std::string debug_string() const;

 private:
  Resource(PropVals propvals, Subject subject);
  // Whether the CRDT document is written for a write of `property` = `value`.
  bool writes_crdt_for(std::string_view property, const Value* value) const;
  Status ensure_state_doc();
  // Closes the document's open writes as one change.
  void commit_open_crdt_change();
  Result<CommitResponse> save_with(Storelike& store, const Agent& agent, bool post_remote);

  PropVals propvals_;
  Subject subject_;
  CommitBuilder commit_;
  // Mutable: copying exports a snapshot, which closes the open transaction of
  // the source document without changing its state.
  mutable std::optional<QuilletCrdtDoc> crdt_;
};

}  // namespace quillet
