#pragma once
// Module commits: building, signing, validating and applying commits, their
// envelopes, posting them to a resource's home server and saving a resource
// (resource_saving.cpp). May use lens/ and every module beneath it (envelopes
// live in the key-value store, kv/).
//
// The commit layer: a commit's resource form and signed text, signing a
// pending change, genesis commits of self-certifying resources, validating an
// incoming commit against the store and applying its CRDT update.
//
// All operations are blocking calls on the caller's thread and keep no state.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/identity/agents.hpp"
#include "quillet/model/atoms.hpp"
#include "quillet/crdt/chat_log.hpp"
#include "quillet/resources/commit_response.hpp"
#include "quillet/crdt/crdt_doc.hpp"
#include "quillet/base/errors.hpp"
#include "quillet/identity/genesis.hpp"
#include "quillet/resources/resources.hpp"
#include "quillet/resources/store_services.hpp"

namespace quillet {

class Storelike;

// What applying an accepted commit's CRDT update made of its resource.
struct CommitApplied {
  Resource resource_before;
  Resource resource_after;
  std::vector<Atom> atoms_to_add;
  std::vector<Atom> atoms_to_remove;
  // The property of every atom the import put into the two lists.
  std::set<std::string> touched_properties;
  // The document's version just before the import; none without an update.
  std::optional<crdt::VersionVector> version_before;
  std::vector<std::string> changed_properties;
  std::vector<chat_log::EntryChange> entry_changes;
  bool crdt_changed = false;       // the update held operations the document lacked
  bool crdt_pending = false;       // some operations wait for missing ones
  bool datatypes_changed = false;  // the datatypes map changed
};

namespace commit {

// ---- resource form and signed text

// The commit as a resource of class Commit: subject "quillet:commit:" +
// signature (or "internal:/commitsUnsigned/" + now for an unsigned one).
// Reads the Commit class and the isA property record through the store.
Result<Resource> into_resource(const Commit& commit, Storelike& store);
// What the JSON-QD text of a commit's resource form (an envelope's text)
// says the commit changed: its CRDT update (none for a destroy), whether it
// created or destroyed the resource, and who signed it. Nothing else of the
// text is read.
struct FormChange {
  std::optional<Bytes> crdt_update;
  std::optional<std::string> signer;
  bool genesis = false;
  bool destroy = false;
};
Result<FormChange> change_from_form_text(std::string_view text);
// A new, empty resource of the class under a temporary subject
// "/{shortname}/{10 random characters}".
Result<Resource> new_instance(std::string_view class_url, Storelike& store);

// The exact text a commit's signature covers: its resource form as RFC 8785
// canonical JSON without "@id" and without the signature; a genesis commit's
// text also leaves out its subject. The text depends on the commit alone (the
// store is not read); a commit signed and then validated on one thread has
// its text written once.
Result<std::string> serialize_deterministically_json_qd(const Commit& commit, Storelike& store);

// Signs the message's UTF-8 bytes with the base64 Ed25519 seed, which must
// belong to the base64 public key. The private key never appears in an error.
Result<std::string> sign_message(std::string_view message, std::string_view private_key,
                                 std::string_view public_key);

// ---- signing

// Signs a pending change of `resource` as `agent`: set and remove entries are
// written through the resource's CRDT document into a full snapshot, the
// commit is stamped with the current time and signed. The builder is consumed;
// the resource and the agent are only read.
Result<Commit> sign(CommitBuilder builder, const Agent& agent, Storelike& store, Resource& resource);
// The same at a given time, from an optional base state (a CRDT snapshot of
// the resource's current state).
Result<Commit> sign_at(CommitBuilder builder, const Agent& agent, Storelike& store, std::int64_t time,
                       std::optional<std::span<const std::uint8_t>> base_state);

// The signed genesis commit of a new self-certifying resource "quillet:" +
// the certificate's signature. Without a certificate, one is made with a
// fresh nonce. The builder's subject, previous commit and genesis flag are
// not used.
Result<Commit> create_did_with_cert(CommitBuilder builder, const Agent& agent, Storelike& store,
                                    std::optional<GenesisCert> certificate);
// The drive a resource below `parent` lives in: the parent's drive, or the
// parent itself when it has none (the top of a drive).
std::string drive_below(const Resource& parent);

// ---- identities fixed at birth

// True for property and lens identifiers (either scheme).
bool is_content_addressed_id(std::string_view identifier);
// The text a field is compared by across two states: identity_text
// (resources/identity_text.hpp).
// The genesis of a content-addressed resource re-derives its identifier.
Status verify_content_addressed_genesis(std::string_view subject, const PropVals& propvals);
Status verify_property_genesis(std::string_view subject, const PropVals& propvals);
// A change of a property resource keeps parent, shortname and datatype.
Status check_property_identity_unchanged(const Resource& updated, const Resource& existing);
// A lens keeps parent, lensFrom, lensTo and lensTransform.
Status verify_lens_genesis(std::string_view subject, const PropVals& propvals);
Status check_lens_identity_unchanged(const Resource& existing, const Resource& updated);

// ---- validation

// The store side of one commit: every check the options switch on, in fixed
// order, and the complete outcome. Writes nothing; the apply path stores the
// response and makes its pending writes (tombstone, drive enrolment).
Result<CommitResponse> validate_and_build_response(Commit commit, const CommitOpts& opts, Storelike& store);

Status check_signature(const Commit& commit, Storelike& store);
Status validate_timestamp(const Commit& commit);
Status check_for_circular_parents(const Commit& commit);
// The parent the commit's CRDT update names, if it names one.
// The creator of a self-certifying resource (other than a chat log or an
// agent) joins its writers, as a judged creation grants.
Status grant_creator_write(const Commit& commit, Resource& created);
Result<std::optional<std::string>> parent_named(const Commit& commit);
// Whether the commit's own change writes the property: a genesis does; a
// change made on a state of its resource writes only what its author changed
// on it, not what that state carries. (One whose change is not known whole is
// taken to write it.)
bool writes_property(const Commit& commit, std::string_view property);
Result<bool> repeat_genesis_is_mergeable(const Commit& commit);
Status reject_destroy_older_than_genesis(const Commit& commit, const Resource& stored);

// ---- applying

// Imports the commit's CRDT update into a copy of the resource's state
// document (with the import review where the resource takes part in one)
// and lists the index atoms to add and to remove.
Result<CommitApplied> apply_changes(const Commit& commit, Resource resource);
// The import-identity review of a commit to a resource that carries an import
// baseline or a reference review: given the stored resource and the resource
// as the update's author saw it, nothing or the review's refusal. The JSON-QD
// import module installs it; without one such commits apply unreviewed.
using ImportReview = std::function<Status(const Resource& stored, const Resource& authored)>;
void install_import_review(ImportReview review);

// Brings lens-derived values into the new resource and the two atom lists.
void reconcile_lens_atoms(const LensIndex& index, const Resource* old_resource, Resource& new_resource,
                          std::vector<Atom>& atoms_to_add, std::vector<Atom>& atoms_to_remove);

}  // namespace commit
}  // namespace quillet
