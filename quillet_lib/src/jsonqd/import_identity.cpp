// Import identity: finding the stored record of an identity, choosing among
// reviewed copies, and checking the review records of import commits.

#include "quillet/jsonqd/import_identity.hpp"

#include <algorithm>
#include <set>

#include "json/read.hpp"
#include "json/write.hpp"
#include "quillet/base/identifiers.hpp"
#include "quillet/store/storelike.hpp"
#include "quillet/base/urls.hpp"

namespace quillet::import_identity {

namespace {

constexpr std::string_view kPropertiesPrefix = QUILLET_VOCABULARY_ORIGIN "/properties/";
constexpr std::string_view kAmbiguous = "Ambiguous import identity: review all copies again before importing";

// Gives null both when the property is missing and when it is not JSON, so callers cannot tell the
// two apart. The pointer refers into the resource and is valid only while that resource lives
// unchanged.
const json::Value* json_of(const Resource& resource, std::string_view property) {
  auto value = resource.get(property);
  if (!value || value->get().kind() != Value::Kind::Json) return nullptr;
  return &value->get().as_json();
}

// Equality of two possibly absent members.
bool same_member(const json::Value* a, const json::Value* b) {
  // With either side absent this compares the pointers, so two absent members are equal and one
  // absent member differs from any present one.
  if (!a || !b) return a == b;
  return json_equal(*a, *b);
}

// The record as a JSON object (its JSON-QD text read back).
Result<json::Value> record_object(const Resource& resource) {
  // Serialising works on a copy, so the caller's resource stays untouched.
  Resource copy = resource;
  auto text = copy.to_json_qd();
  if (!text) return std::unexpected(text.error());
  auto parsed = json::parse(*text);
  if (!parsed) return fail(parsed.error().message);
  return std::move(*parsed);
}

// Accepts a null object so that lookups can be chained without a check at every level.
const json::Value* member(const json::Value* object, std::string_view key) {
  return object ? object->find(key) : nullptr;
}

}  // namespace

// Deep equality in which arrays must agree in order while objects may list their members in any
// order. Equal sizes plus finding each key of the first in the second is enough, as keys are
// unique within an object.
bool json_equal(const json::Value& a, const json::Value& b) {
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    const auto& x = a.as_array();
    const auto& y = b.as_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!json_equal(x[i], y[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const auto& x = a.as_object();
    const auto& y = b.as_object();
    if (x.size() != y.size()) return false;
    for (const auto& m : x) {
      const json::Value* other = b.find(m.key);
      if (!other || !json_equal(m.value, *other)) return false;
    }
    return true;
  }
  return a == b;
}

// An import identity is the pair of parent and local id. Commits have none, nor do resources that
// lack a parent or whose local id is not a string; callers take the empty result as nothing to
// check.
std::optional<ImportIdentity> identity(const Resource& resource) {
  if (identifiers::identifier_kind(resource.subject().to_string()) == IdentifierKind::Commit) return std::nullopt;
  auto local = resource.get(urls::LOCAL_ID);
  if (!local || local->get().kind() != Value::Kind::String) return std::nullopt;
  auto parent = resource.get(urls::PARENT);
  if (!parent) return std::nullopt;
  return ImportIdentity{Subject::from_raw(parent->get().to_string()), local->get().as_text()};
}

std::string identity_key(const ImportIdentity& identity) {
  // Quoting both parts keeps the key unambiguous when an id contains a comma or quote. Parent P
  // and local id x give import-identity:["P","x"].
  return "import-identity:[" + json::quoted(identity.parent.pure_id()) + "," + json::quoted(identity.local_id) + "]";
}

// Finds the one stored record for a local id under a parent. The query matches on local id alone,
// so the same id under other parents comes back too and is filtered out here before
// resolve_matches picks among the rest.
Result<std::optional<std::string>> find_in_scope(Storelike& store, std::string_view local_id, const Subject& parent,
                                                 bool subtree) {
  Query query = Query::new_prop_val(std::string(urls::LOCAL_ID), std::string(local_id));
  // The lookup runs as sudo, so it is not narrowed to what one agent may read; a hidden copy could
  // otherwise make an ambiguous identity look settled.
  query.for_agent = ForAgent::sudo();
  auto answer = store.query(query);
  if (!answer) return std::unexpected(answer.error());
  std::vector<Resource> candidates;
  const std::string parent_text = parent.to_string();
  const std::string parent_id = parent.pure_id();
  for (auto& resource : answer->resources) {
    bool keep = false;
    if (subtree) {
      // With subtree set, has_parent decides; otherwise the resource's own parent must be the
      // given one, compared by pure_id.
      keep = resource.has_parent(store, parent_text);
    } else if (auto own = resource.get(urls::PARENT)) {
      keep = Subject::from_raw(own->get().to_string()).pure_id() == parent_id;
    }
    if (keep) candidates.push_back(std::move(resource));
  }
  return resolve_matches(candidates);
}

// No candidate gives an empty result, and a single one without a resolution gives its subject.
// Otherwise exactly one candidate must carry a resolution that covers the whole set; none or
// several is an error, not a guess.
Result<std::optional<std::string>> resolve_matches(const std::vector<Resource>& candidates) {
  if (candidates.empty()) return std::optional<std::string>{};
  // A single copy that carries a resolution still goes through the full check, so one that lists
  // two members fails when just one copy is found.
  if (candidates.size() == 1 && !json_of(candidates.front(), urls::IMPORT_RESOLUTION))
    return std::optional<std::string>{candidates.front().subject().to_string()};
  std::vector<const Resource*> accepted;
  for (const auto& chosen : candidates) {
    const json::Value* resolution = json_of(chosen, urls::IMPORT_RESOLUTION);
    if (!resolution) continue;
    const json::Value* members = resolution->find("members");
    const json::Value* supersedes = resolution->find("supersedes");
    if (!members || !members->is_object() || !supersedes || !supersedes->is_array()) continue;
    const json::Value* version = resolution->find("version");
    // The comparison includes the type, so a version given as the string "1" does not count.
    if (!version || !json_equal(*version, json::Value(1))) continue;
    const json::Value* canonical = resolution->find("canonical");
    // A resolution counts only on the copy it names as canonical; the same JSON on another copy is
    // passed over.
    if (!canonical || !canonical->is_string() || canonical->as_string() != chosen.subject().pure_id()) continue;
    // Equal sizes together with the lookup of each copy below mean the reviewed set is the
    // candidate set, so a copy that appears after the review makes the resolution stop counting.
    if (members->as_object().size() != candidates.size()) continue;
    bool covers = true;
    for (const auto& copy : candidates) {
      const json::Value* reviewed = members->find(copy.subject().pure_id());
      if (!reviewed) {
        covers = false;
        break;
      }
      // The chosen copy has to be listed but its values are not compared, because consolidation
      // and later edits may change them after the review.
      if (&copy == &chosen) continue;
      auto snapshot = review_snapshot(copy);
      if (!snapshot) return std::unexpected(snapshot.error());
      if (!json_equal(*snapshot, *reviewed)) {
        covers = false;
        break;
      }
      // Another copy's earlier decision must be named in supersedes. If A holds resolution r1 and
      // B holds r2 superseding r1, B is accepted, while A is not because its list lacks r2.
      if (const json::Value* own = json_of(copy, urls::IMPORT_RESOLUTION)) {
        const json::Value* id = own->find("id");
        const auto& list = supersedes->as_array();
        if (!id || std::none_of(list.begin(), list.end(), [&](const json::Value& v) { return json_equal(v, *id); })) {
          covers = false;
          break;
        }
      }
    }
    if (covers) accepted.push_back(&chosen);
  }
  if (accepted.size() != 1) return fail(std::string(kAmbiguous));
  return std::optional<std::string>{accepted.front()->subject().to_string()};
}

// The record without its bookkeeping fields, used to tell whether a copy changed since it was
// reviewed. importResolution is among those dropped, so writing a decision does not itself make
// the reviewed copy look changed.
Result<json::Value> review_snapshot(const Resource& resource) {
  auto object = record_object(resource);
  if (!object) return object;
  if (object->is_object()) {
    static const std::set<std::string, std::less<>> bookkeeping = [] {
      std::set<std::string, std::less<>> names{"@id"};
      for (std::string_view name : {"subject", "crdtUpdate", "lastCommit", "createdAt", "updatedAt", "createdBy",
                                    "modifiedAt", "modifiedBy", "genesis", "importResolution"})
        names.insert(std::string(kPropertiesPrefix) + std::string(name));
      return names;
    }();
    auto& members = object->as_object();
    std::erase_if(members, [&](const json::Member& m) { return bookkeeping.contains(m.key); });
  }
  return object;
}

// Checks a record about to be saved against the stored copies with the same identity. A new or
// altered resolution must match the current copies and the resulting values; after that the set,
// with this record's new state put in, must still resolve to one copy. The result is that copy's
// subject, or empty when there is no identity or no stored copy.
Result<std::optional<std::string>> validate_candidate(Storelike& store, const Resource& after,
                                                      const std::optional<Resource>& before) {
  auto own = identity(after);
  if (!own) return std::optional<std::string>{};
  auto answer = store.query(Query::new_prop_val(std::string(urls::LOCAL_ID), own->local_id));
  if (!answer) return std::unexpected(answer.error());
  std::vector<Resource> candidates;
  for (auto& resource : answer->resources) {
    auto theirs = identity(resource);
    // The query matched on local id alone, so the parent is compared here.
    if (theirs && theirs->parent.pure_id() == own->parent.pure_id() && theirs->local_id == own->local_id)
      candidates.push_back(std::move(resource));
  }
  const json::Value* resolution = json_of(after, urls::IMPORT_RESOLUTION);
  const json::Value* previous = before ? json_of(*before, urls::IMPORT_RESOLUTION) : nullptr;
  // True when a resolution was added, removed or altered. An ordinary edit that carries the old
  // resolution along skips the review checks but still reaches resolve_matches.
  const bool changed = (resolution == nullptr) != (previous == nullptr) ||
                       (resolution && previous && !json_equal(*resolution, *previous));
  if (changed) {
    if (!resolution) return fail("Removing an import resolution requires a new reviewed decision");
    const json::Value* members = resolution->find("members");
    if (!members || !members->is_object()) return fail("Resolution needs reviewed copies");
    const json::Value* id = resolution->find("id");
    // The candidates are the copies as the store holds them, before this change is put in. Equal
    // counts here, together with the lookup of each candidate below, rule out both missed and
    // surplus copies.
    if (candidates.size() < 2 || candidates.size() > 100 || members->as_object().size() != candidates.size() ||
        !id || !id->is_string() || id->as_string().empty())
      return fail("Resolution must review every existing copy (two to 100)");
    auto class_text = [](const Resource& r) -> std::optional<std::string> {
      auto classes = r.get(urls::IS_A);
      if (!classes) return std::nullopt;
      return classes->get().to_string();
    };
    for (const auto& candidate : candidates) {
      // The review must show each copy exactly as it is now; one edit to any of them after the
      // review makes the decision stale.
      auto snapshot = review_snapshot(candidate);
      if (!snapshot) return std::unexpected(snapshot.error());
      const json::Value* reviewed = members->find(candidate.subject().pure_id());
      if (!reviewed || !json_equal(*reviewed, *snapshot)) return fail("Import resolution is stale; review every copy again");
      // Two copies that both lack a class compare as equal.
      if (class_text(candidate) != class_text(after)) return fail("Import resolution requires matching classes");
    }
    if (!before) return fail("A primary record must already exist");
    // The expected outcome is rebuilt here: it starts from the old values, takes the chosen fields
    // from the reviewed copies and must equal the new record. With old values x=1, y=1 and x
    // chosen from a copy with x=2, the new record must have x=2, y=1.
    auto base = review_snapshot(*before);
    if (!base) return std::unexpected(base.error());
    // Choices are optional. Without them the record must keep its old values apart from the
    // bookkeeping fields.
    if (const json::Value* choices = resolution->find("choices")) {
      if (!choices->is_object()) return fail("Resolution choices must be an object");
      std::vector<const json::Member*> ordered;
      for (const auto& choice : choices->as_object()) ordered.push_back(&choice);
      // Sorting by key makes the first error reported the same whatever order the choices were
      // written in.
      std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->key < b->key; });
      for (const json::Member* choice : ordered) {
        const std::string& field = choice->key;
        const bool open_field = field == std::string(kPropertiesPrefix) + "name" ||
                                field == std::string(kPropertiesPrefix) + "description";
        // Vocabulary properties cannot be taken from another copy, apart from name and
        // description; otherwise a choice could change such fields as the parent.
        if (field == "@id" || (field.starts_with(kPropertiesPrefix) && !open_field))
          return fail("This field is protected from consolidation");
        // A choice names a copy by its pure_id, the key used in members. The loop above has shown
        // those entries equal to the stored copies, so the value taken is current.
        const json::Value* chosen = choice->value.is_string() ? members->find(choice->value.as_string()) : nullptr;
        if (!chosen) return fail("Choose a reviewed copy");
        auto& fields = base->as_object();
        // The old value goes first, so a field the chosen copy lacks ends up removed instead of
        // keeping its old value.
        std::erase_if(fields, [&](const json::Member& m) { return m.key == field; });
        if (const json::Value* taken = chosen->find(field)) json::put_sorted(fields, field, *taken);
      }
    }
    auto consolidated = review_snapshot(after);
    if (!consolidated) return std::unexpected(consolidated.error());
    if (!json_equal(*consolidated, *base)) return fail("Consolidated values must match the reviewed field choices");
  }
  // No stored copy means this is the first record with the identity, so there is nothing to
  // conflict with.
  if (candidates.empty()) return std::optional<std::string>{};
  const std::string self = after.subject().pure_id();
  auto mine = std::find_if(candidates.begin(), candidates.end(),
                           [&](const Resource& c) { return c.subject().pure_id() == self; });
  // Copies exist but this record is not one of them: saving it would add a duplicate, or move a
  // record into an identity already taken.
  if (mine == candidates.end()) return fail("Import identity already exists; preview again");
  *mine = after;
  // Uses the new state of this record, so an edit that breaks a settled resolution fails here.
  // Changing a reviewed field on a copy that is not canonical makes its snapshot differ, and the
  // set becomes ambiguous.
  return resolve_matches(candidates);
}

// Checks that an import was prepared against the state it is applied to and does not overwrite
// local edits. The baseline's values are what the source supplied, previous is what the last
// import supplied, and resolution holds the reviewed answer for fields in conflict.
Status validate_baseline(const std::optional<Resource>& before, const Resource& after) {
  const json::Value* baseline = json_of(after, urls::IMPORT_BASELINE);
  if (!baseline) return {};
  const json::Value* previous_baseline = before ? json_of(*before, urls::IMPORT_BASELINE) : nullptr;
  // An unchanged baseline means this save is not a new import, so local edits pass freely. The
  // baseline keeps the source's values, which is how the next import notices those edits.
  if (previous_baseline && json_equal(*previous_baseline, *baseline)) return {};
  const json::Value* values = baseline->find("values");
  if (!values || !values->is_object()) return fail("Import baseline needs source values");
  for (std::string_view name : {urls::IMPORT_BASELINE, urls::IMPORT_RESOLUTION, urls::IMPORT_REFERENCE_REVIEW,
                                urls::LOCAL_ID, urls::PARENT, urls::IS_A})
    if (values->find(name)) return fail("Import source values cannot contain identity or baseline fields");
  const json::Value* last_values = member(previous_baseline, "values");
  const json::Value empty_object{json::Object{}};
  // A first import has nothing before it and must give previous as an empty object. A later one
  // must repeat the stored values, so two imports prepared from the same state cannot both be
  // applied.
  const json::Value& expected = last_values ? *last_values : empty_object;
  const json::Value* previous = baseline->find("previous");
  if (!previous || !json_equal(*previous, expected))
    return fail("Import preview is stale; preview this source again before applying");
  // Stays empty for a new record, so each old value looked up below is absent.
  json::Value old_object{json::Object{}};
  if (before) {
    auto read = record_object(*before);
    if (!read) return std::unexpected(read.error());
    old_object = std::move(*read);
  }
  auto new_object = record_object(after);
  if (!new_object) return std::unexpected(new_object.error());
  const json::Value* resolution = baseline->find("resolution");
  // Each source field passes one of four tests: a reviewed answer, a comparison with the last
  // import, a first import onto an existing record, or a new record. Fields of the record that the
  // source does not supply are not looked at.
  for (const auto& [key, source] : values->as_object()) {
    const json::Value* old_value = old_object.find(key);
    const json::Value* new_value = new_object->find(key);
    if (const json::Value* entry = member(resolution, key)) {
      const json::Value* present = entry->find("present");
      const json::Value* seen = entry->find("value");
      // Counts as present only with a true flag and a recorded value. Otherwise the review saw no
      // value, and the field must still be absent.
      const bool was_present = present && present->is_bool() && present->as_bool() && seen;
      if (was_present ? !(old_value && json_equal(*old_value, *seen)) : old_value != nullptr)
        return fail("Import resolution is stale; review the current value again");
      const json::Value* choice = entry->find("choice");
      // Stays false for a missing or unknown choice, so that is refused. For source the new value
      // must be the source's; for local it must be the old one, which includes staying absent.
      bool matches = false;
      if (choice && choice->is_string() && choice->as_string() == "source")
        matches = new_value && json_equal(*new_value, source);
      else if (choice && choice->is_string() && choice->as_string() == "local")
        matches = same_member(new_value, old_value);
      if (!matches) return fail("Import resolution does not match the reviewed choice");
    } else if (before && last_values) {
      // A field this save leaves alone is accepted even where it differs from the source, which
      // keeps a local edit in place.
      if (same_member(old_value, new_value)) continue;
      // A changed field must have been untouched since the last import and must now equal the
      // source. With last 1 and source 2, going from 1 to 2 passes; from a local 3 to 2 is a
      // conflict.
      const bool untouched = same_member(old_value, last_values->find(key));
      if (!untouched || !new_value || !json_equal(*new_value, source))
        return fail("Import conflicts with a local edit; preview again and resolve the conflict");
    } else if (before) {
      // Without an earlier baseline a local edit cannot be told from an imported value, so old,
      // new and source must all be equal.
      if (!old_value || !json_equal(*old_value, source) || !new_value || !json_equal(*new_value, *old_value))
        return fail("Existing import has no baseline; local values must be reviewed before adoption");
    } else if (!new_value || !json_equal(*new_value, source)) {
      // Equality includes the JSON type, so a source number 1 stored as the text "1" ends up here.
      return fail("Imported value did not preserve its source datatype");
    }
  }
  return {};
}

// Checks a review that rewrites links: for each listed field the old record must match the
// review's before and the new record its after.
Status validate_reference_review(const std::optional<Resource>& before, const Resource& after) {
  auto stored = after.get(urls::IMPORT_REFERENCE_REVIEW);
  if (!stored) return {};
  // Unlike the baseline check, a value that is not JSON is an error here and not treated as
  // absent.
  if (stored->get().kind() != Value::Kind::Json) return fail("Link review must be JSON");
  const json::Value& review = stored->get().as_json();
  const json::Value* previous = before ? json_of(*before, urls::IMPORT_REFERENCE_REVIEW) : nullptr;
  // A review carried along unchanged was checked when it was first saved and does not limit later
  // edits.
  if (previous && json_equal(*previous, review)) return {};
  const json::Value* id = review.find("id");
  if (!id || !id->is_string() || id->as_string().empty()) return fail("Link review needs an ID");
  const json::Value* changes = review.find("changes");
  if (!changes || !changes->is_array()) return fail("Link review needs changes");
  if (changes->as_array().empty() || changes->as_array().size() > 100)
    return fail("Review between one and 100 link fields");
  if (!before) return fail("Link review requires an existing record");
  std::set<std::string, std::less<>> seen;
  std::optional<json::Value> old_object;
  std::optional<json::Value> new_object;
  for (const auto& change : changes->as_array()) {
    const json::Value* property = change.find("property");
    if (!property || !property->is_string()) return fail("Link review needs a property");
    const std::string& key = property->as_string();
    // The insert doubles as the duplicate test: it reports false when the property was already
    // listed.
    if (key.starts_with(kPropertiesPrefix) || !seen.insert(key).second)
      return fail("Protected or duplicate link field");
    // The link must exist on both sides, so a review can rewrite a link field but neither add nor
    // remove one.
    auto old_link = before->get(key);
    if (!old_link) return std::unexpected(old_link.error());
    auto new_link = after.get(key);
    if (!new_link) return std::unexpected(new_link.error());
    const auto old_kind = old_link->get().kind();
    const auto new_kind = new_link->get().kind();
    // Both sides must be of the same kind; turning a single link into an array is refused, as is
    // plain text that looks like a link.
    const bool typed = (old_kind == Value::Kind::QuilletUrl && new_kind == Value::Kind::QuilletUrl) ||
                       (old_kind == Value::Kind::ResourceArray && new_kind == Value::Kind::ResourceArray);
    if (!typed) return fail("Only typed links can be rewritten");
    // Both records are read back as JSON once, at the first change that gets this far, and reused
    // for the rest.
    if (!old_object) {
      auto read_old = record_object(*before);
      if (!read_old) return std::unexpected(read_old.error());
      auto read_new = record_object(after);
      if (!read_new) return std::unexpected(read_new.error());
      old_object = std::move(*read_old);
      new_object = std::move(*read_new);
    }
    // The review's values are compared with the record's JSON form, so a link array must match in
    // order as well as content.
    if (!same_member(change.find("before"), old_object->find(key)))
      return fail("Link review is stale; review the current links again");
    if (!same_member(change.find("after"), new_object->find(key)))
      return fail("Link update does not match the reviewed value");
  }
  return {};
}

}  // namespace quillet::import_identity
