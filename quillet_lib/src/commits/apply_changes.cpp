// Applying an accepted commit's CRDT update to its resource, and the index
// atoms that follow from it.
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "base/log_targets.hpp"
#include "quillet/commits/commits.hpp"
#include "quillet/base/identifiers.hpp"
#include "quillet/base/urls.hpp"

namespace quillet::commit {
namespace {


struct ReviewSlot {
  std::mutex mutex;
  ImportReview review;
};

ReviewSlot& review_slot() {
  static ReviewSlot slot;
  return slot;
}

bool review_due(const Resource& before, const CrdtImportDiff& diff) {
  if (before.get(urls::IMPORT_BASELINE) || before.get(urls::IMPORT_REFERENCE_REVIEW)) return true;
  return std::any_of(diff.added.begin(), diff.added.end(),
                     [](const Atom& atom) { return atom.property == urls::IMPORT_REFERENCE_REVIEW; });
}

// Forks the document at the update's end version (the document as its author
// produced it) and lets the import review compare that with the stored state.
Status review_import(std::span<const std::uint8_t> update, QuilletCrdtDoc& doc, const Resource& before) {
  auto meta = crdt::Doc::decode_blob_meta(update, true);
  if (!meta) return fail("Invalid import update metadata: " + meta.error().message);
  std::vector<crdt::Id> ids;
  for (const auto& [peer, end] : meta->end.entries())
    if (end > 0) ids.push_back({peer, end - 1});
  if (ids.empty()) return {};
  auto forked = doc.fork_at(VersionID::from_frontiers(crdt::Frontiers(std::move(ids))));
  if (!forked) return std::unexpected(forked.error());
  Resource authored = before;
  authored.apply_state_doc(std::move(*forked));
  ImportReview review;
  {
    std::lock_guard lock(review_slot().mutex);
    review = review_slot().review;
  }
  if (!review) return {};
  return review(before, authored);
}

// The document's snapshot once the update is in: the update itself when it
// is a snapshot of exactly the version the document holds now (a change
// signed as a snapshot of the stored state and its writes), else an export.
Bytes snapshot_after(const Bytes& update, QuilletCrdtDoc& doc) {
  auto meta = crdt::Doc::decode_blob_meta(update, false);
  if (meta && meta->mode == crdt::BlobMode::Snapshot && meta->end == doc.oplog_vv()) return update;
  return doc.export_snapshot();
}

}  // namespace

void install_import_review(ImportReview review) {
  std::lock_guard lock(review_slot().mutex);
  review_slot().review = std::move(review);
}

Result<CommitApplied> apply_changes(const Commit& commit, Resource resource) {
  logging::Span span(quillet::detail::commit_log(), "apply_changes");
  CommitApplied out{resource, Resource("internal:/"), {}, {}, {}, std::nullopt, {}, {}, false, false, false};
  if (commit.crdt_update) {
    // The resource is this call's own copy, so an open document is taken over
    // rather than copied through a snapshot.
    Result<QuilletCrdtDoc> doc = resource.crdt() ? Result<QuilletCrdtDoc>(std::move(*resource.crdt()))
                                                 : resource.build_state_doc();
    resource.crdt().reset();
    if (!doc) return std::unexpected(doc.error());
    out.version_before = doc->oplog_vv();
    auto diff = doc->import_update_with_diff(*commit.crdt_update, resource.subject().to_string());
    if (!diff) return std::unexpected(diff.error());
    out.crdt_changed = diff->history_grew;
    if (out.crdt_changed && review_due(out.resource_before, *diff))
      if (auto reviewed = review_import(*commit.crdt_update, *doc, out.resource_before); !reviewed)
        return std::unexpected(reviewed.error());
    for (const auto& atom : diff->added) out.touched_properties.insert(atom.property);
    for (const auto& atom : diff->removed) out.touched_properties.insert(atom.property);
    out.atoms_to_add = std::move(diff->added);
    out.atoms_to_remove = std::move(diff->removed);
    out.changed_properties = std::move(diff->changed_properties);
    out.entry_changes = std::move(diff->entry_changes);
    out.crdt_pending = diff->has_pending;
    out.datatypes_changed = diff->datatypes_changed;
    Bytes snapshot = snapshot_after(*commit.crdt_update, *doc);
    resource.apply_state_doc_with_lenses(std::move(*doc), std::move(snapshot));
  }
  if (commit.destroys()) {
    auto atoms = resource.to_atoms();
    out.atoms_to_remove.insert(out.atoms_to_remove.end(), std::make_move_iterator(atoms.begin()),
                               std::make_move_iterator(atoms.end()));
  }
  out.resource_after = std::move(resource);
  return out;
}

void reconcile_lens_atoms(const LensIndex& index, const Resource* old_resource, Resource& new_resource,
                          std::vector<Atom>& atoms_to_add, std::vector<Atom>& atoms_to_remove) {
  PropVals derived = new_resource.propvals();
  index.apply_propvals(derived);
  // Derived values join the property map only; the CRDT document keeps what was written.
  std::optional<QuilletCrdtDoc> doc = std::move(new_resource.crdt());
  new_resource.set_propvals_unsafe(std::move(derived));
  new_resource.crdt() = std::move(doc);
  for (const auto& property : index.lens_properties()) {
    auto same_property = [&](const Atom& atom) { return identifiers::canonicalize_scheme(atom.property) == property; };
    std::erase_if(atoms_to_add, same_property);
    std::erase_if(atoms_to_remove, same_property);
    const Value* old_value = nullptr;
    if (old_resource)
      if (auto found = old_resource->get(property)) old_value = &found->get();
    const Value* new_value = nullptr;
    if (auto found = new_resource.get(property)) new_value = &found->get();
    if (!old_value && !new_value) continue;
    if (old_value && new_value && old_value->datatype() == new_value->datatype() &&
        old_value->to_string() == new_value->to_string())
      continue;
    if (old_value) atoms_to_remove.push_back({new_resource.subject(), property, *old_value});
    if (new_value) atoms_to_add.push_back({new_resource.subject(), property, *new_value});
  }
}

}  // namespace quillet::commit
