// Commit validation: every check the options switch on, in a fixed order, and
// the complete outcome of an accepted commit. Nothing is written here; the
// apply path stores the response and makes the writes it lists.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "crypto/ed25519.hpp"
#include "encoding/bytes.hpp"
#include "base/log_targets.hpp"
#include "quillet/commits/envelopes.hpp"
#include "quillet/rights/hierarchy.hpp"
#include "quillet/base/identifiers.hpp"
#include "quillet/store/class_constraints.hpp"
#include "quillet/model/property_identity.hpp"
#include "quillet/store/storelike.hpp"
#include "quillet/base/urls.hpp"
#include "quillet/base/utils.hpp"
#include "validation_steps.hpp"

namespace quillet::commit {
namespace {

constexpr std::int64_t kClockSlackMs = 10000;

bool is_lowercase_hex64(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool self_certifying(const Subject& subject) { return identifiers::is_quillet_identifier(subject.to_string()); }

bool is_agent_identifier(const Subject& subject) {
  return self_certifying(subject) && identifiers::identifier_kind(subject.to_string()) == IdentifierKind::Agent;
}

// Step 1: the self-certifying form of the subject, and no query part.
Status check_subject_form(const Subject& subject) {
  const std::string& text = subject.to_string();
  if (identifiers::is_quillet_identifier(text)) {
    const std::string pure = subject.pure_id();
    auto kind = identifiers::identifier_kind(pure);
    if (kind == IdentifierKind::Prop) {
      if (!property_identity::is_property_id(pure))
        return fail("Invalid property ID: expected 64 lowercase hex characters");
    } else if (kind == IdentifierKind::Lens) {
      auto hash = identifiers::lens_hash_hex(pure);
      if (!hash || !is_lowercase_hex64(*hash)) return fail("Invalid lens ID: expected 64 lowercase hex characters");
    } else {
      const bool agent = identifiers::identifier_kind(text) == IdentifierKind::Agent;
      std::optional<std::string_view> body = agent ? identifiers::agent_public_key(pure)
                                             : identifiers::identifier_kind(text) == IdentifierKind::Commit
                                                 ? identifiers::commit_signature(pure)
                                                 : identifiers::identifier_body(pure);
      if (!body) return fail("Invalid Quillet identifier format");
      auto decoded = agents::decode_base64(*body);
      if (!decoded) return fail("Invalid DID: not valid base64");
      const std::size_t expected = agent ? 32 : 64;
      if (decoded->size() != expected)
        return fail(fmt::format("Invalid DID: expected {} bytes, got {}. DID subjects cannot contain a path.",
                                expected, decoded->size()));
    }
  }
  if (subject.url().query()) return fail("Subject URL cannot have query parameters");
  return {};
}

Result<std::string> signer_public_key(const Commit& commit, Storelike& store) {
  const std::string& written = commit.signer.to_string();
  Subject signer = store.normalize_subject(commit.signer);
  if (identifiers::is_quillet_identifier(written) &&
      identifiers::identifier_kind(written) == IdentifierKind::Agent) {
    auto key = identifiers::agent_public_key(written);
    if (!key) return fail("Invalid quillet:agent / did:qd:agent signer");
    return std::string(*key);
  }
  if (!identifiers::is_quillet_identifier(written))
    if (auto legacy = agents::legacy_agent_pubkey(written)) return *legacy;
  if (signer.is_external())
    return fail(fmt::format("Signer {} is hosted elsewhere; only did:qd:agent signers or agents known to this store "
                            "can sign commits here",
                            written));
  auto resource = store.get_resource(signer);
  if (!resource) return fail(fmt::format("Signer {} not found in store", written));
  auto key = resource->get(urls::PUBLIC_KEY);
  if (!key) return std::unexpected(key.error());
  return key->get().to_string();
}

// The self-certifying checks of a genesis commit: the subject is the
// signature over a certificate of this signer, parent and drive.
Status check_genesis_identity(const Commit& commit, const crypto::Ed25519PublicKey& signer_key) {
  const std::string& subject = commit.subject.to_string();
  if (is_content_addressed_id(subject)) {
    std::optional<PropVals> fields;
    if (commit.crdt_update) fields = Resource::propvals_from_crdt_update(*commit.crdt_update);
    if (!fields) return fail("A property or lens genesis commit must carry its fields");
    return verify_content_addressed_genesis(subject, *fields);
  }
  auto body = identifiers::identifier_body(subject);
  if (!body || body->find(':') != std::string_view::npos) return fail("Invalid quillet: / did:qd: resource subject");
  std::optional<PropVals> fields;
  if (commit.crdt_update) fields = Resource::propvals_from_crdt_update(*commit.crdt_update);
  std::optional<std::string> certificate_text;
  if (fields)
    if (auto genesis = fields->find(urls::GENESIS); genesis != fields->end())
      certificate_text = genesis->second.to_string();
  if (!certificate_text) {
    if (*body != commit.signature.value_or(""))
      return fail(fmt::format("Invalid did:qd subject. Expected 'did:qd:{}' but got '{}'", commit.signature.value_or(""),
                              subject));
    return {};
  }
  auto bytes = agents::decode_base64(*certificate_text);
  if (!bytes) return std::unexpected(bytes.error());
  auto certificate = GenesisCert::decode(*bytes);
  if (!certificate) return std::unexpected(certificate.error());
  if (auto verified = certificate->verify_signed_bytes(*bytes, *body); !verified) return verified;
  if (!std::equal(signer_key.begin(), signer_key.end(), certificate->signer_pubkey.begin()))
    return fail("Genesis certificate signer does not match the commit signer");
  struct Field {
    std::string_view name;
    std::string_view property;
    const std::string& certified;
  };
  for (const Field& field : {Field{"parent", urls::PARENT, certificate->parent},
                             Field{"drive", urls::DRIVE, certificate->drive}}) {
    auto value = fields->find(field.property);
    if (field.certified.empty() || value == fields->end()) continue;
    const std::string shown = value->second.to_string();
    if (identifiers::canonicalize_scheme(field.certified) != identifiers::canonicalize_scheme(shown))
      return fail(fmt::format("Genesis certificate {0} ({1}) does not match the resource's {0} ({2})", field.name,
                              field.certified, shown));
  }
  return {};
}

// A verified commit's resource form goes to `verified_form`, for the response to keep.
Status check_signature_inner(const Commit& commit, Storelike& store, std::optional<Resource>& verified_form) {
  if (!commit.signature) return fail("No signature set");
  auto key_text = signer_public_key(commit, store);
  if (!key_text) return std::unexpected(key_text.error());
  auto key_bytes = agents::decode_base64(*key_text);
  if (!key_bytes) return std::unexpected(key_bytes.error());
  auto form = into_resource(commit, store);
  if (!form) return std::unexpected(form.error());
  auto text = detail::signed_text(commit);
  if (!text) return std::unexpected(text.error());
  if (key_bytes->size() != 32) return fail("Ed25519 public key must be 32 bytes");
  crypto::Ed25519PublicKey key{};
  std::copy(key_bytes->begin(), key_bytes->end(), key.begin());
  if (!crypto::ed25519_is_valid_point(key)) return fail("Invalid public key: not a point of the Ed25519 curve");
  auto signature_bytes = agents::decode_base64(*commit.signature);
  if (!signature_bytes) return std::unexpected(signature_bytes.error());
  if (signature_bytes->size() != 64) return fail("Ed25519 signature must be 64 bytes");
  crypto::Ed25519Signature signature{};
  std::copy(signature_bytes->begin(), signature_bytes->end(), signature.begin());
  if (!crypto::ed25519_verify(key, encoding::as_bytes(text->text()), signature))
    return fail(fmt::format("Incorrect signature for Commit. This could be due to an error during signing or "
                            "serialization of the commit. Compare this to the serialized commit in the server: {}",
                            text->text()));
  if (commit.genesis() && self_certifying(commit.subject) && !is_agent_identifier(commit.subject))
    if (auto identity = check_genesis_identity(commit, key); !identity) return identity;
  verified_form = std::move(*form);
  return {};
}

Status check_signature_keeping_form(const Commit& commit, Storelike& store, std::optional<Resource>& verified_form) {
  auto checked = check_signature_inner(commit, store, verified_form);
  if (!checked) return std::unexpected(QuilletError::into_unauthorized(checked.error()));
  return {};
}

// Steps 5 and 6: what the commit is about, held against what the store holds.
struct Existing {
  Resource stored;
  bool is_new;
};

Existing fresh_state(const Commit& commit, Storelike& store) {
  return Existing{Resource(store.normalize_subject(commit.subject).to_string()), true};
}

Existing load_stored(const Commit& commit, Storelike& store) {
  auto fresh = [&] { return fresh_state(commit, store); };
  auto loaded = store.get_resource(commit.subject);
  if (!loaded) return fresh();
  // What the store makes up for a bare agent key that was never written.
  if (is_agent_identifier(commit.subject) && !loaded->get(urls::LAST_COMMIT)) return fresh();
  return Existing{std::move(*loaded), false};
}

Status check_existence_rules(const Commit& commit, const CommitOpts& opts, bool is_new) {
  const std::string& subject = commit.subject.to_string();
  if (is_new && commit.destroys() && opts.validate_rights)
    return fail(fmt::format("Destroy commit for {} has no such resource to destroy on this node", subject));
  if (commit.is_genesis == false && is_new)
    return fail(fmt::format("Commit for {} has is_genesis: false, but the resource does not exist yet.", subject));
  if (commit.genesis() && !is_new) {
    auto mergeable = repeat_genesis_is_mergeable(commit);
    if (!mergeable) return std::unexpected(mergeable.error());
    if (!*mergeable)
      return fail(fmt::format("Commit for {} has is_genesis: true, but the resource already exists.", subject));
  }
  if (!commit.crdt_update && !commit.destroys())
    return fail(fmt::format(
        "Commit for {} has no CRDT update and is not a destroy: every state-changing commit must carry a CRDT update. "
        "The old set, push and remove maps are not applied; upgrade the client so that it sends CRDT updates.",
        subject));
  return {};
}

constexpr std::string_view kClockBehindHint = "This device's clock may be behind: check your clock.";

// A destroyed subject stays destroyed: history re-sent by a peer (an update,
// or the genesis that first made it) must not bring it back. Only a genesis
// commit signed after the removal the tombstone records creates it anew. (A
// child known only through replication has no commit here.) A commit held
// here that is dated after the removal does not count: it belongs to a life
// after it, which such a genesis begins. Tombstones written before they kept
// a time have only the commits: the genesis must be newer than all of them.
Status check_tombstone(const Commit& commit, Storelike& store) {
  const std::string subject = store.normalize_subject(commit.subject).to_string();
  if (!store.has_tombstone(subject)) return {};
  if (!commit.genesis())
    return fail(fmt::format("Commit for {} refused: the resource was destroyed on this node, and only a genesis "
                            "commit made after its destruction can create it again.",
                            commit.subject.to_string()));
  std::optional<std::int64_t> newest = store.tombstone_removed_at(subject);
  if (!newest)
    for (const auto& envelope : envelopes::envelopes(store, subject))
      newest = std::max(newest.value_or(envelope.created_at), envelope.created_at);
  if (newest && commit.created_at <= *newest)
    return fail(fmt::format("Genesis commit for {} (created {}) is not newer than the resource's destruction on this "
                            "node ({}); refusing replay. {}",
                            commit.subject.to_string(), utils::format_millis(commit.created_at),
                            utils::format_millis(*newest), kClockBehindHint));
  // Nor does one older than the latest life known here: that life began
  // once the one this genesis began had ended. (A removal dated before that
  // life began can have taken it: a late destroy of the folder it lay under
  // in an earlier life of that folder.)
  if (const auto began = store.life_started_at(subject); began && commit.created_at < *began)
    return fail(fmt::format("Genesis commit for {} (created {}) is older than the genesis of the resource's latest "
                            "life on this node ({}); refusing replay",
                            commit.subject.to_string(), utils::format_millis(commit.created_at),
                            utils::format_millis(*began)));
  return {};
}

// A live resource's history runs in lives: each begins with the genesis that
// created it here, and a destroy ends it. A commit dated before the current
// life began belongs to an earlier one (an update, a destroy, or the genesis
// that began it, re-sent by a peer) and is refused. A genesis dated after it
// is a re-creation whose destroy never reached this node: it begins a new
// life, in place of the current one. A destroy dated before the current life
// ended an earlier one: the resource keeps its life, but what lay below it
// then goes, as it went on a node that had the destroy first. Whatever order
// the same commits come in, each so lands in the same life, and every node
// ends in the same state.
enum class Life : std::uint8_t { Current, Next, Earlier };

Result<Life> place_in_life(const Commit& commit, Storelike& store) {
  const std::string subject = store.normalize_subject(commit.subject).to_string();
  const std::optional<std::int64_t> began = store.life_started_at(subject);
  if (!began || commit.created_at == *began) return Life::Current;
  if (commit.created_at > *began) return commit.genesis() ? Life::Next : Life::Current;
  if (commit.destroys()) return Life::Earlier;
  if (commit.genesis())
    return fail(fmt::format("Genesis commit for {} (created {}) is older than the genesis of the resource's current "
                            "life on this node ({}); refusing replay",
                            commit.subject.to_string(), utils::format_millis(commit.created_at),
                            utils::format_millis(*began)));
  return fail(fmt::format("Commit for {} (created {}) predates the resource's current life on this node, which began "
                          "{}; refusing replay. {}",
                          commit.subject.to_string(), utils::format_millis(commit.created_at),
                          utils::format_millis(*began), kClockBehindHint));
}

// The index changes from a replaced life's state to the next life's: every
// atom of the old state the new one lacks goes, and the new atoms the old
// state did not hold come.
void replace_life_atoms(const Resource& replaced, const Resource& state, std::vector<Atom>& atoms_to_add,
                        std::vector<Atom>& atoms_to_remove, std::set<std::string>& touched) {
  const std::vector<Atom> old_atoms = replaced.to_atoms();
  const std::vector<Atom> new_atoms = state.to_atoms();
  auto holds = [](const std::vector<Atom>& atoms, const Atom& atom) {
    return std::find(atoms.begin(), atoms.end(), atom) != atoms.end();
  };
  std::erase_if(atoms_to_add, [&](const Atom& atom) { return holds(old_atoms, atom); });
  atoms_to_remove.clear();
  for (const Atom& atom : old_atoms)
    if (!holds(new_atoms, atom)) atoms_to_remove.push_back(atom);
  for (const Atom& atom : atoms_to_remove) touched.insert(atom.property);
}

// A destroy of an earlier life changes nothing of the resource itself: it
// needs the right to edit the resource as that life lay when the destroy was
// signed, where changes of that life reached this store (with the rights of
// then), or else as it is; and leaves the apply path to remove the
// descendants whose life began no later than it.
Result<CommitResponse> late_destroy_response(Commit commit, const CommitOpts& opts, Storelike& store,
                                             const Resource& stored, std::optional<Resource> commit_form) {
  if (opts.validate_rights) {
    const ForAgent agent = ForAgent::from(opts.validate_for_agent.value_or(commit.signer.to_string()));
    const auto earlier = store.earlier_life_state(store.normalize_subject(commit.subject).to_string(), commit.created_at);
    std::optional<hierarchy::SignedAt> signed_at;
    if (earlier) signed_at.emplace(commit.created_at);
    if (auto allowed = hierarchy::check_write(store, earlier ? *earlier : stored, agent); !allowed)
      return std::unexpected(allowed.error());
  }
  Result<Resource> commit_resource =
      commit_form ? Result<Resource>(std::move(*commit_form)) : into_resource(commit, store);
  if (!commit_resource) return std::unexpected(commit_resource.error());
  CommitResponse response;
  response.commit_resource = std::move(*commit_resource);
  response.ends_earlier_life = true;
  response.caller_tag = opts.caller_tag;
  response.commit = std::move(commit);
  return response;
}

Status check_identity_rules(const Commit& commit, const CommitApplied& applied, bool is_new) {
  const std::string& subject = commit.subject.to_string();
  auto kind = identifiers::identifier_kind(subject);
  if (!self_certifying(commit.subject) || (kind != IdentifierKind::Prop && kind != IdentifierKind::Lens) ||
      commit.destroys())
    return {};
  if (is_new) return verify_content_addressed_genesis(subject, applied.resource_after.propvals());
  if (kind == IdentifierKind::Lens) return check_lens_identity_unchanged(applied.resource_before, applied.resource_after);
  return check_property_identity_unchanged(applied.resource_before, applied.resource_after);
}

// The reference text of a property, canonical, or none.
std::optional<std::string> reference_of(Storelike& store, const Resource& resource, std::string_view property) {
  auto value = resource.get(property);
  if (!value) return std::nullopt;
  return store.normalize_subject(Subject::from_raw(value->get().to_string())).to_string();
}

// A resource moved under one of its own descendants would leave its drive
// with that whole subtree, as a loop of parents nothing reaches: the new
// parent's ancestors must not include the moved resource. (Under itself is
// refused earlier, from the commit alone.)
Status check_not_moved_under_itself(Storelike& store, const Resource& stored, const Resource& after) {
  const auto parent = reference_of(store, after, urls::PARENT);
  if (!parent || parent == reference_of(store, stored, urls::PARENT)) return {};
  const std::string moved = store.normalize_subject(after.subject()).pure_id();
  std::set<std::string> walked;
  for (std::optional<std::string> at = parent; at; ) {
    const std::string id = Subject::from_raw(*at).pure_id();
    if (id == moved)
      return fail(fmt::format("Cannot move {} under {}: that lies inside {} itself, which would become its own "
                              "ancestor and be cut off from its drive",
                              after.subject().to_string(), *parent, after.subject().to_string()));
    if (!walked.insert(id).second) break;
    auto ancestor = store.get_resource_shallow(Subject::from_raw(*at));
    if (!ancestor) break;
    at = reference_of(store, *ancestor, urls::PARENT);
  }
  return {};
}

// The drive a resource takes from its parent: the parent's drive, or the
// parent itself when it has none; none without a parent that loads.
std::optional<std::string> drive_of_parent(Storelike& store, const Resource& state) {
  auto parent_value = state.get(urls::PARENT);
  if (!parent_value) return std::nullopt;
  auto parent = store.get_resource(Subject::from_raw(parent_value->get().to_string()));
  if (!parent) return std::nullopt;
  return drive_below(*parent);
}

// The tie-break of a change racing a move or a revocation: a commit is
// judged with the rights it was signed under, so signing times decide, on
// every node alike. Refused on the state it arrives at, it still stands when
// the refusal may come from a change signed after it: a commit that took
// the signer out of the write or append list of the resource or of one
// above it, or a move of the resource (it is then judged under the parent
// its author saw).
bool signed_under_earlier_rights(Storelike& store, const Commit& commit, const Resource& state, const ForAgent& agent,
                                 bool append) {
  const std::string signer = commit.signer.to_string();
  std::set<std::string> walked;
  std::optional<Resource> at = state;
  while (at) {
    const std::string id = store.normalize_subject(at->subject()).pure_id();
    if (!walked.insert(id).second || walked.size() > 64) break;
    if (store.revoked_after(id, signer, commit.created_at)) return true;
    const auto parent = reference_of(store, *at, urls::PARENT);
    if (!parent) break;
    auto read = store.get_resource_shallow(Subject::from_raw(*parent));
    if (!read) break;
    at = std::move(*read);
  }
  const auto moved = store.placed_at(store.normalize_subject(state.subject()).to_string());
  if (!moved || *moved <= commit.created_at) return false;
  auto named = parent_named(commit);
  if (!named || !*named) return false;
  Resource authored = state;
  if (!authored.set_unsafe(std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(**named)))) return false;
  if (const auto drive = drive_of_parent(store, authored))
    if (!authored.set_unsafe(std::string(urls::DRIVE), Value::quillet_url(Subject::from_raw(*drive)))) return false;
  return append ? hierarchy::check_append(store, authored, agent).has_value()
                : hierarchy::check_write(store, authored, agent).has_value();
}

// Moving a resource puts it under another parent, or into another drive
// than its parent's (or, without a parent, than its own): the mover needs
// the right to append there, as a creator of a new child would.
Status check_move(Storelike& store, const Commit& commit, const Resource& stored, const Resource& after,
                  const ForAgent& agent) {
  const auto parent = reference_of(store, after, urls::PARENT);
  if (parent && parent != reference_of(store, stored, urls::PARENT)) {
    if (auto allowed = hierarchy::check_append(store, after, agent);
        !allowed && !signed_under_earlier_rights(store, commit, after, agent, true))
      return std::unexpected(allowed.error());
    return {};
  }
  const auto drive = reference_of(store, after, urls::DRIVE);
  if (!drive || drive == reference_of(store, stored, urls::DRIVE) ||
      *drive == store.normalize_subject(after.subject()).to_string())
    return {};
  // Under a parent, it follows the parent's drive. A drive the commit's own
  // change does not write is the one another node derived for it, carried in
  // the state the change was made on: where that node's derivation wins the
  // merge over this one's (a pick by random peer ids), the resource still
  // lies in its parent's drive here, as step 14 derives it again, and moves
  // nothing, on every node alike.
  if (parent)
    if (auto inherited = drive_of_parent(store, after))
      if (*drive == store.normalize_subject(Subject::from_raw(*inherited)).to_string() ||
          !writes_property(commit, urls::DRIVE))
        return {};
  if (auto allowed = hierarchy::check_drive_append(store, *drive, agent);
      !allowed && !signed_under_earlier_rights(store, commit, after, agent, true))
    return std::unexpected(allowed.error());
  return {};
}

}  // namespace

// The creator of a self-certifying resource (other than a chat log or an
// agent) may write it: its signer joins the resource's writers.
Status grant_creator_write(const Commit& commit, Resource& created) {
  const auto classes = created.class_subjects();
  const bool agent_resource = std::find(classes.begin(), classes.end(), urls::AGENT_CLASS) != classes.end();
  if (!self_certifying(created.subject()) || hierarchy::is_chat_log(created) || agent_resource) return {};
  std::vector<std::string> writers;
  if (auto listed = created.get(urls::WRITE))
    if (auto subjects = listed->get().to_subjects()) writers = std::move(*subjects);
  const std::string& signer = commit.signer.to_string();
  if (std::find(writers.begin(), writers.end(), signer) != writers.end()) return {};
  writers.push_back(signer);
  if (auto set = created.set_unsafe(std::string(urls::WRITE), Value::from_texts(writers)); !set)
    return std::unexpected(set.error());
  return {};
}

namespace {

// Step 11: may the rights agent make this change?
Status check_commit_rights(const Commit& commit, Storelike& store, const ForAgent& agent, bool is_new,
                           CommitApplied& applied) {
  // Every list read below is the one the commit was signed under.
  const hierarchy::SignedAt signed_at(commit.created_at);
  const Resource& stored = applied.resource_before;
  const bool content_addressed = is_content_addressed_id(commit.subject.to_string());
  if (!is_new && commit.genesis() && content_addressed) {
    if (auto allowed = hierarchy::check_append(store, applied.resource_after, agent); !allowed)
      return std::unexpected(allowed.error());
    // A repeated genesis that changes more than the identity it re-derives
    // is an edit of the stored resource, and needs the right to edit it.
    if (applied.atoms_to_add.empty() && applied.atoms_to_remove.empty()) return {};
    if (auto allowed = hierarchy::check_write(store, stored, agent); !allowed)
      return std::unexpected(allowed.error());
    return {};
  }
  if (!is_new) {
    auto allowed = hierarchy::check_write(store, stored, agent);
    if (allowed || signed_under_earlier_rights(store, commit, stored, agent, false))
      return check_move(store, commit, stored, applied.resource_after, agent);
    if (!hierarchy::is_chat_log(stored) || commit.destroys()) return std::unexpected(allowed.error());
    if (auto append = hierarchy::check_rights(store, stored, agent, Right::Append); !append)
      return std::unexpected(append.error());
    return hierarchy::check_chat_log_member_commit(store, agent, applied.changed_properties, applied.datatypes_changed,
                                                   applied.entry_changes);
  }
  Resource& created = applied.resource_after;
  if (auto allowed = hierarchy::check_append(store, created, agent);
      !allowed && !signed_under_earlier_rights(store, commit, created, agent, true))
    return std::unexpected(allowed.error());
  const bool chat_log = hierarchy::is_chat_log(created);
  if (chat_log) {
    if (created.get(urls::WRITE)) {
      auto parent = created.get_parent(store);
      if (!parent) return std::unexpected(parent.error());
      if (!hierarchy::check_rights(store, *parent, agent, Right::Write))
        return std::unexpected(QuilletError::unauthorized("Only a writer of the chat may set `write` on a chat log page"));
    }
    if (auto member = hierarchy::check_chat_log_member_commit(store, agent, {}, false, applied.entry_changes); !member)
      return member;
  }
  return grant_creator_write(commit, created);
}

// What a commit that begins a life takes over from the commits held here:
// those dated in that life (from its genesis's time on) that neither create
// nor destroy the resource. They reached this node before the commit that
// begins their life, and went into the life it replaces, or were held while
// the resource was destroyed; a node that had that commit first took them
// into the new life. So the new life starts from the commit's update with
// theirs on top, and every node ends in the same state whichever came first.
// Each is held, as such a node held it, to the rights of the new life as it
// stands when its turn comes (the rights of the life they went into may have
// been wider); one those refuse is left out, and so is an update that would
// leave changes waiting for missing ones.
struct Carried {
  Bytes update;
  // The newest commit taken over: the resource's last commit.
  std::string last_commit;
  // The resource as the commit alone makes it, which its rights are judged on.
  CommitApplied own;
};

// Whether `parent`, a resource's parent, is one this store lacks and can
// still get: neither here nor removed here, nor of another server, nor an
// agent (made up from its key).
bool lacks_parent(Storelike& store, const std::string& parent) {
  const Subject subject = Subject::from_raw(parent);
  if (subject.is_external() || is_agent_identifier(subject)) return false;
  return !store.has_stored_resource(subject) && !store.has_tombstone(parent);
}

Result<std::optional<Carried>> carry_into_life(const Commit& commit, const CommitOpts& opts, Storelike& store) {
  const std::string subject = store.normalize_subject(commit.subject).to_string();
  std::vector<StoredEnvelope> held = envelopes::envelopes(store, subject);
  std::erase_if(held, [&](const StoredEnvelope& envelope) {
    return envelope.created_at < commit.created_at || envelope.signature == commit.signature;
  });
  if (held.empty() || !commit.crdt_update) return std::nullopt;
  auto begun = apply_changes(commit, Resource(subject));
  if (!begun) return std::unexpected(begun.error());
  Resource state = begun->resource_after;
  // The creator's right to write, as the creation grants it.
  if (auto granted = grant_creator_write(commit, state); !granted) return std::unexpected(granted.error());
  std::optional<std::string> last;
  for (const StoredEnvelope& envelope : held) {
    auto change = change_from_form_text(envelope.json);
    if (!change || change->genesis || change->destroy || !change->crdt_update || !change->signer) continue;
    Commit taken;
    taken.subject = commit.subject;
    taken.signer = Subject::from_raw(*change->signer);
    taken.crdt_update = std::move(change->crdt_update);
    taken.created_at = envelope.created_at;
    taken.signature = envelope.signature;
    auto applied = apply_changes(taken, state);
    if (!applied || applied->crdt_pending) continue;
    // Nor is one that puts the resource under a parent this store lacks and
    // can still get: taken into the life it reached first, it may have moved
    // nothing there (a move of that life won the merge), while in this life
    // it moves the resource; arriving now it would wait for that parent, be
    // judged under it and take its drive, as it is when it comes again.
    if (opts.validate_rights)
      if (const auto parent = reference_of(store, applied->resource_after, urls::PARENT);
          parent && parent != reference_of(store, state, urls::PARENT) && lacks_parent(store, *parent))
        continue;
    if (opts.validate_rights &&
        !check_commit_rights(taken, store, ForAgent::from(*change->signer), false, *applied))
      continue;
    state = std::move(applied->resource_after);
    last = identifiers::commit_subject(envelope.signature);
  }
  if (!last || !state.crdt()) return std::nullopt;
  return Carried{state.crdt()->export_snapshot(), std::move(*last), std::move(*begun)};
}

// Step 14: a new or moved resource lives in its parent's drive.
Status inherit_drive(Storelike& store, Resource& state) {
  const auto drive = drive_of_parent(store, state);
  if (!drive) return {};
  auto set = state.set_unsafe(std::string(urls::DRIVE), Value::quillet_url(Subject::from_raw(*drive)));
  if (!set) return std::unexpected(set.error());
  return {};
}

// Step 15: the sync policy admits the resource's drive. An enrolment is left
// for the apply path, so that a commit refused later enrols nothing.
Status admit_drive(const Commit& commit, const CommitOpts& opts, Storelike& store, const Resource& state, bool is_new,
                   std::optional<std::string>& enroll) {
  auto drive_value = state.get(urls::DRIVE);
  std::string drive = drive_value ? drive_value->get().to_string() : state.subject().to_string();
  auto decision = store.sync_policy()->admit_decision(drive);
  if (decision == AdmitDecision::OverQuota)
    return fail(fmt::format("Drive {} has reached its storage quota on this node.", drive));
  if (decision != AdmitDecision::NotEnrolled) return {};
  ForAgent enroller = opts.validate_signature ? ForAgent::from(commit.signer.to_string()) : ForAgent::sudo();
  auto policy = store.sync_policy();
  if (is_new && policy->may_enroll_drive(drive, enroller)) {
    quillet::detail::commit_log().info("Enrolling new drive {} for {}", drive, enroller.to_string());
    enroll = std::move(drive);
    return {};
  }
  return fail(policy->not_enrolled_message(drive));
}

Status check_schema(const CommitOpts& opts, Storelike& store, const Resource& state) {
  if (auto required = state.check_required_props(store); !required) return required;
  if (!opts.validate_constraints) return {};
  if (auto definition = class_constraints::validate_constraints_prop(state); !definition) return definition;
  if (auto breach = class_constraints::check_resource(store, state)) return fail(*breach);
  return {};
}

}  // namespace

std::string drive_below(const Resource& parent) {
  auto drive = parent.get(urls::DRIVE);
  return drive ? drive->get().to_string() : parent.subject().to_string();
}

Status check_signature(const Commit& commit, Storelike& store) {
  std::optional<Resource> unused;
  return check_signature_keeping_form(commit, store, unused);
}

Status validate_timestamp(const Commit& commit) {
  logging::Span span(quillet::detail::commit_log(), "validate_timestamp");
  return utils::check_timestamp_in_past(commit.created_at, kClockSlackMs);
}

Result<std::optional<std::string>> parent_named(const Commit& commit) {
  if (!commit.crdt_update) return std::nullopt;
  // A snapshot signed on this thread is read without opening a document from it.
  if (auto parent = QuilletCrdtDoc::exported_string_property(*commit.crdt_update, urls::PARENT)) return *parent;
  auto doc = QuilletCrdtDoc::from_snapshot(*commit.crdt_update);
  if (!doc) {
    QuilletCrdtDoc fresh;
    if (auto imported = fresh.import_update(*commit.crdt_update); !imported) return std::unexpected(imported.error());
    doc = std::move(fresh);
  }
  auto parent = doc->get_string_property(urls::PARENT);
  if (!parent) return std::nullopt;
  return std::optional<std::string>(std::move(*parent));
}

bool writes_property(const Commit& commit, std::string_view property) {
  if (commit.genesis() || !commit.crdt_update) return commit.genesis();
  auto blob = crdt::Doc::decode_blob_meta(*commit.crdt_update, false);
  auto doc = QuilletCrdtDoc::from_snapshot(*commit.crdt_update);
  if (!blob || !doc) return true;
  auto written = doc->properties_written(*blob);
  return !written || written->contains(std::string(property));
}

Status check_for_circular_parents(const Commit& commit) {
  auto parent = parent_named(commit);
  if (!parent) return std::unexpected(parent.error());
  if (*parent && **parent == commit.subject.to_string()) return fail("Circular parent reference");
  return {};
}

Result<bool> repeat_genesis_is_mergeable(const Commit& commit) {
  if (!self_certifying(commit.subject) || is_agent_identifier(commit.subject)) return false;
  const std::string& subject = commit.subject.to_string();
  if (is_content_addressed_id(subject)) {
    if (!commit.crdt_update) return false;
    auto fields = Resource::propvals_from_crdt_update(*commit.crdt_update);
    return fields && verify_content_addressed_genesis(subject, *fields).has_value();
  }
  auto body = identifiers::identifier_body(subject);
  if (!body || body->find(':') != std::string_view::npos) return fail("Invalid quillet: / did:qd: resource subject");
  if (!commit.crdt_update) return false;
  auto certificate_text = Resource::genesis_cert_b64_from_crdt_update(*commit.crdt_update);
  if (!certificate_text) return false;
  auto bytes = agents::decode_base64(*certificate_text);
  if (!bytes) return std::unexpected(bytes.error());
  auto certificate = GenesisCert::decode(*bytes);
  if (!certificate) return std::unexpected(certificate.error());
  if (!certificate->verify(*body)) return false;
  auto signer_key = identifiers::is_quillet_identifier(commit.signer.to_string())
                        ? identifiers::agent_public_key(commit.signer.to_string())
                        : std::nullopt;
  if (!signer_key) return fail("Repeat genesis requires an quillet:agent / did:qd:agent signer");
  auto key = agents::decode_base64(*signer_key);
  if (!key) return std::unexpected(key.error());
  if (key->size() != 32) return fail("Agent public key must be 32 bytes");
  return std::equal(key->begin(), key->end(), certificate->signer_pubkey.begin());
}

Status reject_destroy_older_than_genesis(const Commit& commit, const Resource& stored) {
  auto created = stored.get(urls::CREATED_AT);
  if (!created) return {};
  auto created_at = created->get().to_int();
  if (!created_at) return {};
  if (commit.created_at + kClockSlackMs < *created_at)
    return fail(fmt::format("Destroy commit for {} (created {}) predates the resource's genesis ({}); refusing replay",
                            commit.subject.to_string(), commit.created_at, *created_at));
  return {};
}

Result<CommitResponse> validate_and_build_response(Commit commit, const CommitOpts& opts, Storelike& store) {
  if (auto form = check_subject_form(commit.subject); !form) return std::unexpected(form.error());
  // The resource form the signature check makes is the one the response keeps.
  std::optional<Resource> commit_form;
  if (opts.validate_signature)
    if (auto signed_ok = check_signature_keeping_form(commit, store, commit_form); !signed_ok)
      return std::unexpected(signed_ok.error());
  if (opts.validate_timestamp)
    if (auto timely = validate_timestamp(commit); !timely) return std::unexpected(timely.error());
  if (auto acyclic = check_for_circular_parents(commit); !acyclic) return std::unexpected(acyclic.error());

  Existing existing = load_stored(commit, store);
  if (auto rules = check_existence_rules(commit, opts, existing.is_new); !rules) return std::unexpected(rules.error());
  // A genesis that begins the next life starts from nothing, like a
  // creation; the state it replaces is what the response holds as before.
  std::optional<Resource> replaced;
  if (!existing.is_new) {
    auto life = place_in_life(commit, store);
    if (!life) return std::unexpected(life.error());
    if (*life == Life::Earlier)
      return late_destroy_response(std::move(commit), opts, store, existing.stored, std::move(commit_form));
    if (*life == Life::Next) {
      replaced = std::move(existing.stored);
      existing = fresh_state(commit, store);
    }
  }
  if (existing.is_new)
    if (auto revived = check_tombstone(commit, store); !revived) return std::unexpected(revived.error());

  // A commit that begins a life after another applies with the updates it
  // takes over.
  std::optional<Carried> carried;
  const bool life_after_another =
      replaced || (existing.is_new && store.has_tombstone(store.normalize_subject(commit.subject).to_string()));
  if (life_after_another && !commit.destroys() && !is_content_addressed_id(commit.subject.to_string())) {
    auto taken = carry_into_life(commit, opts, store);
    if (!taken) return std::unexpected(taken.error());
    carried = std::move(*taken);
  }
  std::optional<Commit> with_carried;
  if (carried) {
    with_carried = commit;
    with_carried->crdt_update = std::move(carried->update);
  }

  // The stored state moves into the application, which keeps a copy of it as resource_before.
  auto applied = apply_changes(with_carried ? *with_carried : commit, std::move(existing.stored));
  if (!applied)
    return fail(fmt::format("Error applying changes to Resource {}. {}", commit.subject.to_string(),
                            applied.error().message));
  if (auto identity = check_identity_rules(commit, *applied, existing.is_new); !identity)
    return std::unexpected(identity.error());
  if (!existing.is_new)
    if (auto acyclic = check_not_moved_under_itself(store, applied->resource_before, applied->resource_after);
        !acyclic)
      return std::unexpected(acyclic.error());
  if (opts.causality_guard)
    if (auto guarded = detail::causality_guard(commit, *applied, existing.is_new); !guarded)
      return std::unexpected(guarded.error());

  CommitResponse response;
  // The tombstone of a re-created subject goes with the apply path's batch,
  // and the subject's new life begins. (A content-addressed subject is the
  // same whoever creates it, whenever: it has no lives.)
  if (existing.is_new) {
    response.clear_tombstone = commit.subject.to_string();
    if (!commit.destroys() && !is_content_addressed_id(commit.subject.to_string()))
      response.life_started_at = commit.created_at;
  }

  Resource& state = applied->resource_after;
  if (opts.validate_rights) {
    const ForAgent agent = ForAgent::from(opts.validate_for_agent.value_or(commit.signer.to_string()));
    // A commit that begins a life with changes it takes over is judged as
    // it alone makes the resource, as on a node that had it before them:
    // each of those was judged with its own signer's rights as it was taken
    // over, and where one of them moved the resource says nothing of where
    // the creator may make it. The creator's right to write is the state's.
    if (carried) {
      if (auto allowed = check_commit_rights(commit, store, agent, true, carried->own); !allowed)
        return std::unexpected(allowed.error());
      if (auto granted = grant_creator_write(commit, state); !granted) return std::unexpected(granted.error());
    } else if (auto allowed = check_commit_rights(commit, store, agent, existing.is_new, *applied); !allowed) {
      return std::unexpected(allowed.error());
    }
    const Resource& page = existing.is_new ? state : applied->resource_before;
    if (!commit.destroys() && hierarchy::is_chat_log(page))
      if (auto times = hierarchy::check_chat_log_entry_times(applied->entry_changes); !times)
        return std::unexpected(times.error());
    if (commit.destroys() && !existing.is_new)
      if (auto order = reject_destroy_older_than_genesis(commit, applied->resource_before); !order)
        return std::unexpected(order.error());
    // The drive follows the parent, also where a merged update brought a
    // drive another node derived before the parent moved.
    if (existing.is_new || applied->touched_properties.contains(std::string(urls::PARENT)) ||
        applied->touched_properties.contains(std::string(urls::DRIVE)))
      if (auto inherited = inherit_drive(store, state); !inherited) return std::unexpected(inherited.error());
    if (!is_agent_identifier(commit.subject))
      if (auto admitted = admit_drive(commit, opts, store, state, existing.is_new, response.enroll_drive); !admitted)
        return std::unexpected(admitted.error());
  }
  if (opts.validate_schema)
    if (auto schema = check_schema(opts, store, state); !schema) return std::unexpected(schema.error());

  Result<Resource> commit_resource =
      commit_form ? Result<Resource>(std::move(*commit_form)) : into_resource(commit, store);
  if (!commit_resource) return std::unexpected(commit_resource.error());
  if (existing.is_new || !hierarchy::is_chat_log(state)) {
    const Subject last = carried ? Subject::from_raw(carried->last_commit) : commit_resource->subject();
    auto recorded = state.set(std::string(urls::LAST_COMMIT), Value::quillet_url(last), store);
    if (!recorded) return std::unexpected(recorded.error());
  }
  if (!commit.destroys())
    if (auto lenses = store.lens_index())
      reconcile_lens_atoms(*lenses, existing.is_new ? nullptr : &applied->resource_before, state, applied->atoms_to_add,
                           applied->atoms_to_remove);
  if (applied->version_before && state.crdt()) {
    auto delta = state.crdt()->export_updates_since(*applied->version_before);
    if (!delta.empty()) response.crdt_delta = std::move(delta);
  }

  if (replaced) {
    replace_life_atoms(*replaced, state, applied->atoms_to_add, applied->atoms_to_remove,
                       applied->touched_properties);
    applied->resource_before = std::move(*replaced);
  }

  response.commit_resource = std::move(*commit_resource);
  if (!commit.destroys()) response.resource_after = std::move(state);
  if (!existing.is_new || replaced) response.resource_before = std::move(applied->resource_before);
  response.atoms_to_add = std::move(applied->atoms_to_add);
  response.atoms_to_remove = std::move(applied->atoms_to_remove);
  response.touched_properties = std::move(applied->touched_properties);
  response.caller_tag = opts.caller_tag;
  response.commit = std::move(commit);
  return response;
}

}  // namespace quillet::commit
