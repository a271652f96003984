// JSON-QD documents: a root object or an array of objects, each read into a
// resource and stored as the save mode says. In a signed import below a
// "quillet:" parent every local id of the document gets its subject first, so
// items can refer to each other (also as property keys).

#include <fmt/format.h>

#include <algorithm>

#include "json/read.hpp"
#include "json/write.hpp"
#include "base/log_targets.hpp"
#include "quillet/commits/commits.hpp"
#include "quillet/base/identifiers.hpp"
#include "quillet/jsonqd/json_qd_parse.hpp"
#include "quillet/store/storelike.hpp"
#include "quillet/base/urls.hpp"
#include "quillet/base/utils.hpp"

namespace quillet::parse {

namespace {

// Subject a new resource carries until its first commit is signed; save_signed then replaces it
// with the one made from the signature.
constexpr std::string_view kPlaceholder = "did:qd:placeholder";

// The logger is a function-local static, so it is built on first use and shared by both spans in
// this file.
const logging::Logger& parse_log() {
  static const logging::Logger log{"quillet_lib::parse"};
  return log;
}

// Null, Bool(true), Number(1), String("x"), Array [..], Object {..}.
std::string render(const json::Value& value) {
  switch (value.type()) {
    case json::Value::Type::null: return "Null";
    case json::Value::Type::boolean: return value.as_bool() ? "Bool(true)" : "Bool(false)";
    case json::Value::Type::number: return "Number(" + json::to_compact(value) + ")";
    case json::Value::Type::string: return "String(" + utils::debug_quoted(value.as_string()) + ")";
    case json::Value::Type::array: {
      std::string out = "Array [";
      // The separator is empty for the first item and ", " after it, because std::exchange hands
      // back the old value while storing the new one. [1,"a"] therefore renders as Array
      // [Number(1), String("a")].
      const char* sep = "";
      for (const auto& item : value.as_array()) out += std::exchange(sep, ", ") + render(item);
      return out + "]";
    }
    case json::Value::Type::object: {
      std::string out = "Object {";
      const char* sep = "";
      for (const auto& m : value.as_object()) out += std::exchange(sep, ", ") + utils::debug_quoted(m.key) + ": " + render(m.value);
      return out + "}";
    }
  }
  return {};
}

// Both paths of save_signed end up with these options through applied_state, so new and updated
// records are checked alike. The rights check depends on the agent and is dropped for sudo alone.
CommitOpts import_commit_opts(const ParseOpts& opts) {
  CommitOpts commit_opts;
  commit_opts.validate_for_agent = opts.for_agent.to_string();
  commit_opts.validate_schema = true;
  commit_opts.validate_constraints = true;
  commit_opts.validate_signature = true;
  commit_opts.validate_timestamp = false;
  commit_opts.validate_rights = !(opts.for_agent == ForAgent::sudo());
  commit_opts.causality_guard = false;
  commit_opts.update_index = true;
  return commit_opts;
}

// Consumes the commit and returns the state the store reports after applying it, not the resource
// that was edited locally.
Result<Resource> applied_state(Storelike& store, Commit commit, const ParseOpts& opts, const std::string& subject) {
  auto response = store.apply_commit(std::move(commit), import_commit_opts(opts));
  if (!response) {
    // A held commit stays held: the caller is told so.
    QuilletError error(fmt::format("Failed to save {}: {}", subject, response.error().message));
    // The wrapped error is a new object, so the flag has to be copied over by hand or it would be
    // lost.
    error.held = response.error().held;
    return std::unexpected(std::move(error));
  }
  // An applied commit may still carry no resulting resource; this test must precede the
  // dereference below.
  if (!response->resource_after) return fail(fmt::format("Failed to save {}: the commit left no resource", subject));
  return std::move(*response->resource_after);
}

// Without a subject, a genesis commit is signed first and the subject is then derived from its
// signature. With one, the stored record is edited, or a new one is started under that name.
// Either way opts.signer must be set, and the first property that resource.set refuses ends the
// save before anything is signed.
Result<Resource> save_signed(Storelike& store, const ParseOpts& opts, std::optional<std::string> subject,
                             PropVals propvals) {
  if (!opts.signer) return fail("No agent to sign Commit with. Either pass a `for_agent` or ");
  const Agent signer = *opts.signer;
  if (!subject) {
    Resource resource(kPlaceholder);
    for (auto& [property, value] : propvals)
      if (auto set = resource.set(property, std::move(value), store); !set) return std::unexpected(set.error());
    CommitBuilder builder = resource.commit_builder();
    builder.is_genesis = true;
    auto commit = commit::sign(std::move(builder), signer, store, resource);
    if (!commit) return std::unexpected(commit.error());
    if (!commit->signature) return fail("No signature generated for genesis commit");
    // The signature exists only after signing, so the final name cannot be known any earlier. The
    // commit must be given that name before it is applied, since until here the resource was
    // called by the placeholder.
    const std::string made = identifiers::resource_subject(*commit->signature);
    resource.set_subject(made);
    commit->subject = Subject::from_raw(made);
    return applied_state(store, std::move(*commit), opts, made);
  }
  const Subject target = Subject::from_raw(*subject);
  auto stored = store.get_resource(target);
  const bool is_new = !stored;
  Resource resource = is_new ? Resource(*subject) : std::move(*stored);
  // This runs before the document's values are set, so the test sees the parent that is already
  // stored. Moved below the loop, a document could name the importer as the new parent and so pass
  // its own check.
  if (!is_new && !opts.overwrite_outside) {
    // Without an importer there is nothing the record could lie below.
    if (!opts.parent || !resource.has_parent(store, opts.parent->to_string()))
      return fail(fmt::format("Cannot overwrite {} outside of importer! Enable `overwrite_outside`", *subject));
  }
  for (auto& [property, value] : propvals)
    if (auto set = resource.set(property, std::move(value), store); !set) return std::unexpected(set.error());
  CommitBuilder builder = resource.commit_builder();
  // A genesis commit is meant for a new DID that is not an agent's. A new record with an https
  // subject, or any record already in the store, is saved with an ordinary commit.
  builder.is_genesis = is_new && target.is_did() && !target.is_agent_did();
  auto commit = commit::sign(std::move(builder), signer, store, resource);
  if (!commit) return std::unexpected(commit.error());
  return applied_state(store, std::move(*commit), opts, resource.subject().to_string());
}

// Expects an object whose members are sorted by key; the callers see to that. "@" sorts ahead of
// letters, so "@id" has set the subject before properties with URL keys are parsed, and their
// errors can name it. When nothing is preassigned, "@id" and localId both set the subject, and the
// later one in key order stands.
Result<Resource> read_object(const std::optional<std::string>& preassigned, Storelike& store, const ParseOpts& opts,
                             const json::Value& object) {
  logging::Span span(parse_log(), "parse_json_qd_map_to_resource");
  std::optional<std::string> subject = preassigned;
  PropVals propvals;
  for (const auto& [key, value] : object.as_object()) {
    if (key == "@id") {
      // A preassigned subject is final. Accepting an "@id" as well would give the record two
      // names.
      if (preassigned)
        return std::unexpected(QuilletError::parse_error(
            "`@id` is not allowed in a resource with server generated subject.", preassigned, "@id"));
      if (!value.is_string()) return std::unexpected(QuilletError::parse_error("@id must be a string", {}, "@id"));
      if (auto valid = utils::check_valid_url(value.as_string()); !valid)
        return std::unexpected(QuilletError::parse_error(
            fmt::format("Unable to parse @id {}: {}", value.as_string(), valid.error().message), {}, "@id"));
      subject = value.as_string();
      continue;
    }
    // localId chooses the subject only below a parent. Without one it falls through to
    // parse_propval like any other property, and the unsigned modes then still need an "@id".
    if (key == urls::LOCAL_ID && opts.parent) {
      if (!value.is_string())
        return std::unexpected(QuilletError::parse_error("`localId` must be a string", json::to_compact(value), key));
      const std::string& local_id = value.as_string();
      if (!preassigned) {
        // An id generated from parent and localId needs no store access, so it is tried first.
        // Otherwise the store is searched, and a search without a match leaves the subject empty:
        // save_signed answers that with a genesis commit, the other modes with an error.
        if (auto generated = generate_id_from_local_id(*opts.parent, local_id)) {
          subject = std::move(*generated);
        } else {
          auto found = find_existing_by_local_id(store, *opts.parent, local_id);
          if (!found) return std::unexpected(found.error());
          subject = std::move(*found);
        }
      }
      propvals.insert_or_assign(std::string(urls::LOCAL_ID), Value::string(local_id));
      continue;
    }
    auto parsed = parse_propval(value, key, subject, store, opts);
    if (!parsed) {
      // Skipping covers every failure of parse_propval, including a key or reference that cannot
      // be resolved. Errors in "@id" and localId returned above are not skipped.
      if (opts.skip_invalid_values) continue;
      return std::unexpected(parsed.error());
    }
    // Two keys can resolve to the same property, for example a localId and the full URL it stands
    // for. The later one in key order then replaces the earlier.
    propvals.insert_or_assign(std::move(parsed->first), std::move(parsed->second));
  }
  // The importer is only the default parent, so one named by the document is kept. The default
  // also steps in when an invalid parent was skipped above.
  if (opts.parent && !propvals.contains(urls::PARENT))
    propvals.insert_or_assign(std::string(urls::PARENT), Value::quillet_url(*opts.parent));

  // Must come before the subject check, because signing is the one mode that can make a subject
  // itself.
  if (opts.save_mode == SaveMode::SignedCommit) return save_signed(store, opts, std::move(subject), std::move(propvals));
  if (!subject) return std::unexpected(QuilletError::parse_error("No @id or localId found in resource"));
  // Stored values win here. With name "A" stored and name "B" plus description "C" incoming, the
  // record keeps "A" and gains "C".
  if (opts.save_mode == SaveMode::FillMissing && store.has_stored_resource(Subject::from_raw(*subject))) {
    auto stored = store.get_resource(Subject::from_raw(*subject));
    if (!stored) return std::unexpected(stored.error());
    bool changed = false;
    for (auto& [property, value] : propvals) {
      if (stored->get(property)) continue;
      if (auto set = stored->set_unsafe(property, std::move(value)); !set) return std::unexpected(set.error());
      changed = true;
    }
    // If the document adds nothing new, the store is not written at all.
    if (changed) {
      if (auto written = store.add_resource_opts(*stored, false, true, true); !written)
        return std::unexpected(written.error());
    }
    return std::move(*stored);
  }
  Resource resource(*subject);
  resource.set_propvals_unsafe(std::move(propvals));
  switch (opts.save_mode) {
    case SaveMode::WriteDirect:
      if (auto written = store.add_resource(resource); !written) return std::unexpected(written.error());
      break;
    case SaveMode::FillMissing:
      if (auto written = store.add_resource_opts(resource, false, true, true); !written)
        return std::unexpected(written.error());
      break;
    // A mode with no case above gets the parsed resource back without it being stored.
    default: break;
  }
  return resource;
}

// Gives each string localId a subject before any item is read in full, which lets items refer to
// ones further down or to each other in a circle. Requires opts.parent. The map has one entry per
// localId, so two items sharing a localId also share a subject.
Result<std::map<std::string, std::string>> reserve_did_import_subjects(const std::vector<json::Value>& items,
                                                                       Storelike& store, const ParseOpts& opts) {
  std::map<std::string, std::string> reserved;
  for (const auto& item : items) {
    const json::Value* local = item.find(urls::LOCAL_ID);
    if (!local || !local->is_string()) continue;
    const std::string& local_id = local->as_string();
    auto found = find_existing_by_local_id(store, *opts.parent, local_id);
    if (!found) return std::unexpected(found.error());
    if (*found) {
      reserved[local_id] = **found;
      continue;
    }
    // The stub holds just the localId, so it has no references to resolve. read_object adds the
    // importer as its parent, which is what the overwrite check in save_signed looks for when the
    // full item is saved over it.
    json::Value stub{json::Object{}};
    stub.as_object().push_back({std::string(urls::LOCAL_ID), json::Value(local_id)});
    auto made = read_object(std::nullopt, store, opts, stub);
    if (!made)
      return fail(fmt::format("Unable to reserve DID for localId {}: {}", utils::debug_quoted(local_id), made.error().message));
    reserved[local_id] = made->subject().to_string();
  }
  return reserved;
}

// Rewrites keys at every depth but leaves string values alone; try_to_subject maps those later,
// when the datatype shows that they are references.
void resolve(json::Value& value, const std::map<std::string, std::string>& subjects) {
  if (value.is_array()) {
    for (auto& item : value.as_array()) resolve(item, subjects);
    return;
  }
  if (!value.is_object()) return;
  json::Object members = std::move(value.as_object());
  // Taking members in the order of their old keys makes the result independent of input order when
  // two keys map to the same subject.
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  json::Object rebuilt;
  for (auto& m : members) {
    resolve(m.value, subjects);
    std::string key = std::move(m.key);
    if (auto mapped = subjects.find(key); mapped != subjects.end()) key = mapped->second;
    // A mapped key can sort elsewhere: "a" comes before "b", but "did:qd:x" comes after it.
    // Inserting in sorted position keeps the order read_object relies on.
    json::put_sorted(rebuilt, std::move(key), std::move(m.value));
  }
  value = json::Value(std::move(rebuilt));
}

}  // namespace

// The classes must be an array holding the property class as a string; a bare string is not
// matched.
bool object_is_property(const json::Value& value) {
  const json::Value* classes = value.find(urls::IS_A);
  if (!classes || !classes->is_array()) return false;
  return std::any_of(classes->as_array().begin(), classes->as_array().end(),
                     [](const json::Value& c) { return c.is_string() && c.as_string() == urls::PROPERTY_CLASS; });
}

// Puts the parent of a property ahead of it when the parent is named by localId. [P, onto], where
// P has the parent "onto", becomes [onto, P]. A parent given as a valid URL moves nothing.
std::vector<json::Value> pull_parents_of_props_to_front(const std::vector<json::Value>& items) {
  std::vector<json::Value> out;
  for (const auto& item : items) {
    if (object_is_property(item)) {
      const json::Value* parent = item.find(urls::PARENT);
      if (parent && parent->is_string() && !utils::check_valid_url(parent->as_string())) {
        auto named = std::find_if(items.begin(), items.end(), [&](const json::Value& other) {
          const json::Value* local = other.find(urls::LOCAL_ID);
          return other.is_object() && local && local->is_string() && local->as_string() == parent->as_string();
        });
        if (named != items.end()) out.insert(out.begin(), *named);
      }
    }
    // Items are compared by whole value, so a parent already moved forward is not appended again
    // when its own turn comes.
    if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(item);
  }
  return out;
}

void resolve_reserved_local_id_keys(std::vector<json::Value>& items,
                                    const std::map<std::string, std::string>& subjects) {
  if (subjects.empty()) return;
  for (auto& item : items) resolve(item, subjects);
}

// Sorts a copy, leaving the caller's object as it was. The type check is needed because
// read_object takes the members without testing.
Result<Resource> parse_json_qd_map_to_resource(const std::optional<std::string>& preassigned, Storelike& store,
                                               const ParseOpts& opts, const json::Value& object) {
  if (!object.is_object()) return std::unexpected(QuilletError::parse_error("Expected a JSON object"));
  json::Value sorted = object;
  json::sort_members(sorted);
  return read_object(preassigned, store, opts, sorted);
}

Result<std::vector<Resource>> parse_json_qd_string(std::string_view text, Storelike& store, const ParseOpts& opts) {
  logging::Span span(parse_log(), "parse_json_qd_string");
  auto document = json::parse(text, {.duplicates = json::Duplicates::last_wins, .sort_members = true});
  if (!document) return std::unexpected(QuilletError::parse_error("Invalid JSON: " + document.error().message));
  std::vector<Resource> out;
  // A lone root object needs no reservation or reordering, so it is read with the options as
  // given.
  if (document->is_object()) {
    auto resource = read_object(std::nullopt, store, opts, *document);
    if (!resource) return fail("Unable to parse object. " + resource.error().message);
    out.push_back(std::move(*resource));
    return out;
  }
  if (!document->is_array()) return fail("Root JSON element must be an object or array.");
  std::vector<json::Value> items = std::move(document->as_array());

  std::map<std::string, std::string> reserved;
  if (opts.parent && opts.parent->is_did() && opts.save_mode == SaveMode::SignedCommit) {
    auto made = reserve_did_import_subjects(items, store, opts);
    if (!made) return std::unexpected(made.error());
    reserved = std::move(*made);
  }
  resolve_reserved_local_id_keys(items, reserved);
  // The copy carries the reserved subjects down to try_to_subject, which consults them before
  // anything else.
  ParseOpts working = opts;
  working.local_id_subjects = reserved;
  // parse_propval asks the store for each property, so properties defined in this document have to
  // be saved before the items using them. The stable sort otherwise keeps document order.
  std::stable_sort(items.begin(), items.end(), [](const json::Value& a, const json::Value& b) {
    return object_is_property(a) && !object_is_property(b);
  });
  // Has to follow the sort, which pushes a parent that is no property behind its children: [onto,
  // P] becomes [P, onto], and this call restores [onto, P].
  items = pull_parents_of_props_to_front(items);

  // Items are saved one at a time, so when one fails, those before it have already been handled
  // and stay stored in the saving modes.
  for (const auto& item : items) {
    if (!item.is_object()) return fail("Wrong datatype, expected object, got: " + render(item));
    std::optional<std::string> preassigned;
    if (!reserved.empty()) {
      // An item whose localId was reserved is read under that subject and so must not carry an
      // "@id". Items without a localId get none preassigned and may have one.
      const json::Value* local = item.find(urls::LOCAL_ID);
      if (local && local->is_string())
        if (auto hit = reserved.find(local->as_string()); hit != reserved.end()) preassigned = hit->second;
    }
    auto resource = read_object(preassigned, store, working, item);
    if (!resource) return fail("Unable to process resource in array. " + resource.error().message);
    out.push_back(std::move(*resource));
  }
  return out;
}

}  // namespace quillet::parse
