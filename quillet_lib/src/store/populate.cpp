// The base models and the built-in documents, their fingerprint, and seeding
// a store with them once per change of the defaults.
#include "quillet/store/populate.hpp"

#include <fmt/format.h>

#include "crypto/blake3.hpp"
#include "encoding/hex.hpp"
#include "base/log_targets.hpp"
#include "quillet/base/identity_constants.hpp"
#include "quillet/identity/parse_options.hpp"
#include "quillet_defaults.hpp"
#include "quillet/store/storelike.hpp"
#include "quillet/base/urls.hpp"

namespace quillet::populate {
namespace {

using K = DataType::Kind;

std::string vocab(std::string_view path) { return std::string(urls::VOCABULARY_ORIGIN) + std::string(path); }

// Both the property's own path and its class type are given relative to the vocabulary origin and
// made absolute by vocab(). Without a class type the field stays empty, which is not the same as
// pointing at the origin itself.
Property base_property(std::string_view shortname, std::string_view path, K kind,
                       std::optional<std::string_view> class_type, std::string_view description) {
  return Property{class_type ? std::optional<std::string>(vocab(*class_type)) : std::nullopt, DataType(kind),
                  std::string(shortname), vocab(path), std::string(description), std::nullopt};
}

// Property names come in bare and are expanded here: "datatype" becomes the vocabulary origin
// followed by "/properties/datatype". They must be the last part of the property's path, so
// "isDynamic" and not its shortname "is-dynamic". The class's own path is passed with its
// "/classes/" prefix.
Class base_class(std::string_view shortname, std::string_view path, std::vector<std::string_view> requires_,
                 std::vector<std::string_view> recommends, std::string_view description) {
  Class cls{{}, {}, std::string(shortname), std::string(description), vocab(path)};
  for (auto p : requires_) cls.requires_.push_back(vocab(std::string("/properties/") + std::string(p)));
  for (auto p : recommends) cls.recommends.push_back(vocab(std::string("/properties/") + std::string(p)));
  return cls;
}

// Takes the conversion result as it comes, so that a failed to_resource() is passed on here and
// the two callers need no check of their own.
Status add_base_record(Storelike& store, Result<Resource> resource, std::string_view parent) {
  if (!resource) return std::unexpected(resource.error());
  // Resource::set would first ask the store for the record of the parent property, but the first
  // base records are written before that one. The unchecked setter avoids this dependency on the
  // order of seeding.
  auto parented = resource->set_unsafe(std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(vocab(parent))));
  if (!parented) return std::unexpected(parented.error());
  return store.add_resource_opts(*resource, false, true, true);
}

}  // namespace

// Builds fresh lists on each call. Their order and each text that write_json puts out feed
// defaults_fingerprint, so such an edit, even to a description, makes bootstrap seed existing
// stores again. That seeding skips base records already stored, so it adds new entries but does
// not carry a changed text into an old record.
std::pair<std::vector<Property>, std::vector<Class>> base_models() {
  std::vector<Property> properties{
      base_property("shortname", "/properties/shortname", K::Slug, std::nullopt,
                    "A short name of something that can be typed: lower-case letters, digits and dashes in place of "
                    "spaces. It is not case sensitive."),
      base_property("description", "/properties/description", K::Markdown, std::nullopt,
                    "A textual description of something. Put the most important words first. Markdown is allowed."),
      base_property("is-a", "/properties/isA", K::ResourceArray, "/classes/Class",
                    "The classes a resource is an instance of. They decide its required and recommended properties."),
      base_property("datatype", "/properties/datatype", K::QuilletUrl, "/classes/Datatype",
                    "The datatype of the values of a property, such as string or timestamp."),
      base_property("classtype", "/properties/classtype", K::QuilletUrl, "/classes/Class",
                    "For properties whose values are resources (datatype resource or resource array): the class those "
                    "resources must be instances of."),
      base_property("recommends", "/properties/recommends", K::ResourceArray, "/classes/Property",
                    "The properties recommended, though not required, for instances of a class."),
      base_property("constraints", "/properties/constraints", K::Json, std::nullopt,
                    "Per-property value constraints for instances of a class: a JSON object keyed by property subject "
                    "whose values use a subset of JSON Schema keywords (enum, minimum, maximum, exclusiveMinimum, "
                    "exclusiveMaximum, minLength, maxLength, minItems, maxItems, pattern, class)."),
      base_property("lens-from", "/properties/lensFrom", K::QuilletUrl, std::nullopt,
                    "The property a lens reads. Part of the lens's content-addressed identity."),
      base_property("lens-to", "/properties/lensTo", K::QuilletUrl, std::nullopt,
                    "The property a lens writes. The lens belongs to the ontology that owns this property. Part of "
                    "the lens's identity."),
      base_property("lens-transform", "/properties/lensTransform", K::Json, std::nullopt,
                    "How a value under lensFrom becomes one under lensTo: a JSON object with an op (rename, wrap, "
                    "head, map or convert). Part of the lens's identity."),
      base_property("requires", "/properties/requires", K::ResourceArray, "/classes/Property",
                    "The properties required for instances of a class."),
      base_property("parent", "/properties/parent", K::QuilletUrl, std::nullopt,
                    "The hierarchical parent of a resource. It sets the structure, and with it the rights and grants; "
                    "it is used for navigation, structure and authorisation. The inverse of children."),
      base_property("drive", "/properties/drive", K::QuilletUrl, std::nullopt,
                    "The drive (top-level resource) a resource belongs to, stamped at genesis from the genesis "
                    "certificate so that authorisation finds the drive's grants without walking a parent chain that "
                    "may not exist yet. Immutable: resources do not move between drives."),
      base_property("allows-only", "/properties/allowsOnly", K::ResourceArray, std::nullopt,
                    "Restricts a property to the listed values: an enumeration."),
      base_property("is-dynamic", "/properties/isDynamic", K::Boolean, std::nullopt,
                    "The property is computed on the server side and does not belong in forms."),
      base_property("is-locked", "/properties/isLocked", K::Boolean, std::nullopt,
                    "The property should not be edited, as that could cause serious errors."),
      base_property("subdomain", "/properties/subdomain", K::Slug, std::nullopt,
                    "The subdomain that identifies a drive on a server."),
      base_property("initial-drive", "/properties/initialDrive", K::QuilletUrl, "/classes/Drive",
                    "The identifier of the drive that is mapped to the current host."),
      base_property("personal-drive", "/properties/personalDrive", K::QuilletUrl, "/classes/Drive",
                    "The agent's personal (private) drive on this server: its home for agent-scoped data such as "
                    "shared-with-me. At most one per agent."),
      base_property("shared-with-me", "/properties/sharedWithMe", K::ResourceArray, std::nullopt,
                    "Resources the agent can reach through invites or other shares."),
      base_property("genesis", "/properties/genesis", K::String, std::nullopt,
                    "The self-verifying genesis certificate: base64 of the binary certificate holding the signer's "
                    "key, the creation time, a nonce, the parent at creation and the drive. The resource's identifier "
                    "is the creating agent's signature over it, so authorship and identity can be checked offline. "
                    "Managed by the server and immutable."),
  };
  // The names given here are turned into subjects without a check that a property with that
  // subject exists. Several, such as publicKey and createdAt, are not among the properties above,
  // so a typing mistake would pass unnoticed at this point.
  std::vector<Class> classes{
      base_class("property", "/classes/Property", {"shortname", "datatype", "description"},
                 {"classtype", "isDynamic", "isLocked", "allowsOnly"},
                 "A single field of a class, such as a birth date. It needs a datatype, a description and a "
                 "shortname."),
      base_class("class", "/classes/Class", {"shortname", "description"}, {"recommends", "requires", "constraints"},
                 "An abstract concept: the shape of its data, with required and recommended fields. Resources name "
                 "their classes with is-a and may have several."),
      base_class("datatype", "/classes/Datatype", {"shortname", "description"}, {},
                 "A possible type of value, such as string or integer."),
      base_class("agent", "/classes/Agent", {}, {"publicKey", "name", "description", "personalDrive", "sharedWithMe",
                                                 "drives"},
                 "A user that creates or changes data. For an agent named by a key identifier the public key is "
                 "taken from the subject."),
      base_class("lens", "/classes/Lens", {"lensFrom", "lensTo", "lensTransform"}, {"description"},
                 "Maps the values of one property onto another, so that data stored under an old property is found "
                 "under its replacement. Its identifier is the hash of its three defining properties, and it belongs "
                 "to the ontology that owns lensTo."),
      base_class("commit", "/classes/Commit", {"createdAt", "signature", "signer", "subject"},
                 {"destroy", "isGenesis", "previousCommit", "crdtUpdate"},
                 "A signed envelope around a CRDT update that authorises a write. Not a queryable event log: the "
                 "current state lives in the resource's CRDT document."),
  };
  return {std::move(properties), std::move(classes)};
}

// The list is built on the first call and kept for the life of the program, so the returned
// reference stays valid and later calls cost nothing. Its order is that of defaults::files(), and
// it is both the order of import and the order of hashing.
const std::vector<DefaultDocument>& default_documents() {
  static const std::vector<DefaultDocument> documents = [] {
    std::vector<DefaultDocument> built;
    for (const auto& file : defaults::files()) built.push_back({file.name, file.bytes});
    return built;
  }();
  return documents;
}

// Hashes the tag, then the base models as JSON, then each document's name and text, and returns
// the digest as hex. The result depends on the built-in data alone, not on the store, so the same
// build gives the same fingerprint for each store it opens.
std::string defaults_fingerprint() {
  crypto::Blake3 hash;
  // The tag goes in first, so changing it changes the fingerprint and makes bootstrap seed stores
  // again even if no model or document has changed.
  hash.update(identity_constants::kDefaultsFingerprintTag);
  auto [properties, classes] = base_models();
  // The models form one JSON text of two arrays. Two properties p and q with one class c give
  // [[p,q],[c]], where the comma is written before each element but the first.
  std::string models = "[[";
  for (std::size_t i = 0; i < properties.size(); ++i) {
    if (i) models += ',';
    properties[i].write_json(models);
  }
  models += "],[";
  for (std::size_t i = 0; i < classes.size(); ++i) {
    if (i) models += ',';
    classes[i].write_json(models);
  }
  models += "]]";
  hash.update(models);
  // The length is given explicitly because a string_view made from "\0" alone would stop at the
  // zero byte and be empty, and the separator would vanish from the hash.
  hash.update(std::string_view("\0", 1));
  for (const auto& document : default_documents()) {
    // Name and text each end in a zero byte so that their border counts. Without it, the name "ab"
    // with the text "c" would hash the same as the name "a" with the text "bc".
    hash.update(document.name);
    hash.update(std::string_view("\0", 1));
    hash.update(document.text);
    hash.update(std::string_view("\0", 1));
  }
  return encoding::to_hex(hash.finish());
}

// Writes the properties first and then the classes, and stops at the first failure. Records added
// before the failure are not undone here; seed_defaults sees to that by leaving its batch
// uncommitted.
Status populate_base_models(Storelike& store) {
  auto [properties, classes] = base_models();
  for (const auto& property : properties) {
    // Skipping what is stored makes the function repeatable: a second run adds the missing records
    // and leaves a record that was edited since as it is.
    if (store.has_stored_resource(Subject::from_raw(property.subject))) continue;
    if (auto added = add_base_record(store, property.to_resource(), "/properties"); !added) return added;
  }
  for (const auto& cls : classes) {
    if (store.has_stored_resource(Subject::from_raw(cls.subject))) continue;
    if (auto added = add_base_record(store, cls.to_resource(), "/classes"); !added) return added;
  }
  return {};
}

Status populate_default_store(Storelike& store) {
  ParseOpts opts;
  // Documents are imported on each seeding, also into a store that already holds them, so the mode
  // has to be the one that fills gaps. This goes with the promise in bootstrap's log message that
  // existing values stay untouched.
  opts.save_mode = SaveMode::FillMissing;
  for (const auto& document : default_documents()) {
    // The first document that fails ends the import. Its name is put into the message because the
    // error of the import itself need not say which document it came from.
    if (auto imported = store.import(document.text, opts); !imported)
      return fail(fmt::format("Failed to import {}: {}", document.name, imported.error().message));
  }
  return {};
}

// Runs the whole seeding as one batch: base models, documents, then the fingerprint. The
// fingerprint must share the batch with the data, since a stored fingerprint makes bootstrap skip
// seeding from then on.
Status seed_defaults(Storelike& store) {
  store.begin_batch();
  // The steps sit in a lambda so that each can return early while the decision to commit or not is
  // taken in one place below.
  auto seeded = [&]() -> Status {
    if (auto base = populate_base_models(store); !base) return base;
    if (auto documents = populate_default_store(store); !documents) return documents;
    // Reached when both steps before it succeeded. The value is computed anew and equals the one
    // bootstrap compared, because the models and documents do not change while the program runs.
    return store.set_defaults_fingerprint(defaults_fingerprint());
  }();
  // A failed seeding leaves the batch unwritten, so no fingerprint is stored
  // and the next opening seeds again.
  if (!seeded) return seeded;
  return store.commit_batch();
}

// To be called on opening a store. It ends in one of three ways: an error if the stored
// fingerprint cannot be read, nothing to do if it equals the current one, and otherwise a full
// seeding.
Status bootstrap(Storelike& store) {
  const std::string current = defaults_fingerprint();
  auto stored = store.get_defaults_fingerprint();
  // Two layers are unpacked here. The outer one says whether the read worked; the inner one is
  // empty when no fingerprint has been stored, which counts as a difference and leads to seeding.
  if (!stored) return std::unexpected(stored.error());
  const logging::Logger& log = detail::populate_log();
  if (*stored && **stored == current) {
    log.debug("populate::bootstrap: defaults up to date, skipping");
    return {};
  }
  // The shortname property is the first record populate_base_models adds, so finding it tells a
  // store seeded earlier from a new one. The answer picks the log message and nothing else; both
  // cases go on to seed_defaults.
  if (store.has_stored_resource(Subject::from_raw(urls::SHORTNAME)))
    log.info("populate::bootstrap: store was seeded by a different build; adding missing defaults (existing values "
             "are left untouched)");
  else
    log.debug("populate::bootstrap: seeding base models and ontologies");
  return seed_defaults(store);
}

}  // namespace quillet::populate
