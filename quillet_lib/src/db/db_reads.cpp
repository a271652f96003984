// The store's read paths: stored records and scans, the full read of one
// resource, the extended read with rights and class extenders, and the
// remote fallback.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "base/log_targets.hpp"
#include "platform/utf8.hpp"
#include "quillet/db/db.hpp"
#include "quillet/db/encoding.hpp"
#include "quillet/rights/hierarchy.hpp"
#include "quillet/base/identifiers.hpp"
#include "quillet/base/urls.hpp"
#include "quillet/model/serialize.hpp"
#include "prefetched_reads.hpp"

namespace quillet {

namespace {

// Fetches that failed, remembered for kFailedFetchKept per store file,
// subject and signing agent: a class or property nobody serves is not asked
// for again on every commit, and its error is given at once. At most
// kFailedFetchesKept are remembered; the one that expires first makes room.
class FailedFetches {
 public:
  static constexpr std::chrono::seconds kFailedFetchKept{60};
  static constexpr std::size_t kFailedFetchesKept = 1024;

  // The store path is part of the key because one table serves the whole process. A null agent
  // leaves the last part empty, so an unsigned fetch and a signed one of the same subject are
  // remembered apart.
  static std::string key(const std::filesystem::path& store, const Subject& subject, const Agent* agent) {
    std::string key = store.string();
    key += '\n';
    key += subject.to_string();
    key += '\n';
    if (agent) key += agent->subject.to_string();
    return key;
  }

  // Hands out a copy of the error, made under the lock. An entry counts as expired from the very
  // instant `until` is reached, and is dropped by the lookup that notices it.
  std::optional<QuilletError> find(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto failed = failed_.find(key);
    if (failed == failed_.end()) return std::nullopt;
    if (Clock::now() < failed->second.until) return failed->second.error;
    failed_.erase(failed);
    return std::nullopt;
  }

  void remember(std::string key, QuilletError error) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    // Expired entries go first, in one sweep. Only if 1024 live ones remain does the linear search
    // pick the earliest deadline; the table cannot be empty there, so min_element yields a valid
    // entry to erase.
    if (failed_.size() >= kFailedFetchesKept) {
      std::erase_if(failed_, [&](const auto& entry) { return entry.second.until <= now; });
      if (failed_.size() >= kFailedFetchesKept)
        failed_.erase(std::min_element(failed_.begin(), failed_.end(), [](const auto& a, const auto& b) {
          return a.second.until < b.second.until;
        }));
    }
    // A key already present gets the new error and a fresh deadline: a failure at second 0 that is
    // remembered again at second 59 lasts until second 119.
    failed_.insert_or_assign(std::move(key), Failure{now + kFailedFetchKept, std::move(error)});
  }

 private:
  using Clock = std::chrono::steady_clock;
  // The deadline is on the steady clock, so setting the system time neither prolongs nor shortens
  // it.
  struct Failure {
    Clock::time_point until;
    QuilletError error;
  };
  std::mutex mutex_;
  std::map<std::string, Failure> failed_;
};

// One table shared by all stores of the process, built on first use; the language makes that first
// construction thread-safe.
FailedFetches& failed_fetches() {
  static FailedFetches failures;
  return failures;
}

// Takes two arguments, the row's key and the error text. A scan that fails before it has a key
// passes an empty string for the first.
constexpr std::string_view kCorruptRow =
    "Could not deserialize item {} from database. DB is possibly corrupt, could be due to an update or a lack of "
    "migrations. Restore to a previous version, export your data and import your data again. {}";

// Strips every leading repeat of the prefix.
std::string_view strip_all(std::string_view text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

std::string same_origin_form(std::string_view text) {
  text = strip_all(strip_all(text, "https://"), "http://");
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

// Without a server URL nothing is its own origin. The slash added to the prefix keeps
// "host.test.other/x" from passing as part of "host.test", while "host.test/x" does.
bool is_own_origin(std::string_view subject, const std::optional<std::string>& server_url) {
  if (!server_url) return false;
  const std::string own = same_origin_form(*server_url);
  const std::string candidate = same_origin_form(subject);
  return candidate == own || candidate.starts_with(own + "/");
}

// The result is a view into the caller's text, which must outlive it.
std::string_view strip_leading_slashes(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  return text;
}

}  // namespace

// Gives reads a base to resolve subjects against even when the store has no server URL.
std::string Db::base_for_reads() const { return server_url_.value_or(std::string(serialize::PLACEHOLDER_BASE)); }

// ---- stored records

Result<PropVals> Db::get_propvals(std::string_view key) const {
  // Looks the key up exactly as given; get_propvals_canonical is the variant that canonicalizes
  // first. A store error, a missing row and a row that does not decode all come back as errors,
  // only the second of them as not_found.
  logging::Span span(detail::db_log(), "get_propvals");
  auto row = kv_->get(db::Tree::ResourcesV3, key);
  if (!row) return std::unexpected(row.error());
  if (!*row)
    return std::unexpected(QuilletError::not_found(fmt::format("Resource {} not found", key)));
  return db::decode_propvals(**row);
}

// Returns the canonical key along with the values, so that the caller can read the other trees,
// such as the snapshots, under the same key.
Result<std::pair<std::string, PropVals>> Db::get_propvals_canonical(std::string_view subject) const {
  std::string key = db::canonical_key(subject);
  auto map = get_propvals(key);
  if (!map) return std::unexpected(map.error());
  return std::pair{std::move(key), std::move(*map)};
}

// Builds the resource from its propvals row alone: no snapshot is opened, no lens applied, no
// endpoint called and nothing fetched.
Result<Resource> Db::get_resource_shallow(const Subject& subject) {
  const Subject normalized = normalize_subject(subject);
  const std::string key = db::canonical_key(normalized.pure_id());
  auto map = get_propvals(key);
  if (!map) return std::unexpected(map.error());
  Subject stored = normalized;
  // A drive hint already carried by the subject wins; the stored mapping only fills a gap.
  if (stored.is_did() && !stored.drive_hint()) {
    if (auto hint = get_did_mapping_hint(key)) stored = stored.set_drive_hint(*hint);
  }
  return Resource::from_propvals(std::move(*map), std::move(stored));
}

// Decodes the row as well as finding it, so a row that does not decode counts as not stored.
// has_resource_locally only asks whether the key exists.
bool Db::has_stored_resource(const Subject& subject) const {
  return get_propvals(normalize_subject(subject).pure_id()).has_value();
}

bool Db::has_resource_locally(std::string_view subject) const {
  auto found = kv_->contains_key(db::Tree::ResourcesV3, db::canonical_key(subject));
  // A store error reads as absent here.
  return found && *found;
}

std::optional<std::string> Db::get_did_mapping_hint(std::string_view subject) const {
  auto row = kv_->get(db::Tree::DidMapping, db::canonical_key(subject));
  // A failed read, a missing row and bytes that are not UTF-8 all mean no hint, so a read of the
  // resource goes on without one.
  if (!row || !*row || !platform::utf8::is_valid(**row)) return std::nullopt;
  return std::move(**row);
}

std::optional<Bytes> Db::get_crdt_snapshot_bytes(std::string_view subject) const {
  auto row = kv_->get(db::Tree::CrdtSnapshots, db::canonical_key(subject));
  if (!row || !*row) return std::nullopt;
  return Bytes((*row)->begin(), (*row)->end());
}

std::optional<Resource> Db::map_kv_item_to_resource(std::string_view key, std::string_view value,
                                                    bool include_external,
                                                    const std::optional<std::string>& base_url) {
  Subject subject = Subject::from_raw(platform::utf8::lossy(key), base_url);
  // The filter runs before decoding, so external rows that are not wanted cost no decode and log
  // no error.
  if (!include_external && subject.is_external()) return std::nullopt;
  auto map = db::decode_propvals(value);
  if (!map) {
    detail::db_log().error(kCorruptRow, key, map.error().message);
    return std::nullopt;
  }
  return Resource::from_propvals(std::move(*map), std::move(subject));
}

// Walks every stored row until `visit` returns false. The resource is passed by mutable reference
// and not used afterwards, so a visitor may move it out, as all_resources does.
void Db::for_each_resource(bool include_external, const std::function<bool(Resource&)>& visit) {
  std::optional<std::string> base = server_url_;
  db::KvIter rows = [&] {
    // The span lives only inside the lambda, so it covers opening the iterator and not the walk or
    // the visitor's work.
    logging::Span span(detail::db_log(), "all_resources");
    return kv_->iter_tree(db::Tree::ResourcesV3);
  }();
  while (auto item = rows.next()) {
    // A row that cannot be read is skipped with its error logged; the scan
    // has no way to hand an error to its caller.
    if (!*item) {
      detail::db_log().error(kCorruptRow, "", item->error().message);
      continue;
    }
    auto resource = map_kv_item_to_resource((*item)->first, (*item)->second, include_external, base);
    if (resource && !visit(*resource)) return;
  }
}

std::vector<Resource> Db::all_resources(bool include_external) {
  std::vector<Resource> out;
  for_each_resource(include_external, [&](Resource& r) {
    out.push_back(std::move(r));
    return true;
  });
  return out;
}

// Gathers the atoms in memory for the whole store. One atom may yield several index atoms, and
// genesis values yield none.
std::vector<IndexAtom> Db::all_index_atoms(bool include_external) {
  std::vector<IndexAtom> out;
  for_each_resource(include_external, [&](Resource& r) {
    for (const auto& atom : r.to_atoms()) {
      if (atom.property == urls::GENESIS) continue;
      for (auto& index_atom : atom.to_stored_index_atoms()) out.push_back(std::move(index_atom));
    }
    return true;
  });
  return out;
}

// Scans every stored record, so its cost grows with the store and not with the number of children.
// External resources are left out.
std::vector<Resource> Db::get_children(std::string_view parent, std::optional<std::string_view> class_filter) {
  const std::string wanted = db::canonical_key(parent);
  std::vector<Resource> out;
  for_each_resource(false, [&](Resource& r) {
    auto value = r.get(urls::PARENT);
    // Both sides are compared in canonical form, so a parent written in another spelling still
    // matches. Returning true here means skip this one and go on.
    if (!value || db::canonical_key(value->get().to_string()) != wanted) return true;
    if (class_filter) {
      auto is_a = r.get(urls::IS_A);
      if (!is_a || is_a->get().to_string().find(*class_filter) == std::string::npos) return true;
    }
    out.push_back(std::move(r));
    return true;
  });
  return out;
}

// ---- the full read

Result<Resource> Db::read_stored(const Subject& normalized, const std::string& id) {
  // The propvals row is required, the snapshot optional: without a row the read fails, without a
  // snapshot the row's values are the answer.
  auto stored = get_propvals_canonical(id);
  if (!stored) return std::unexpected(stored.error());
  auto& [key, map] = *stored;
  Subject subject = normalized;
  if (subject.is_did() && !subject.drive_hint()) {
    if (auto hint = get_did_mapping_hint(key)) subject = subject.set_drive_hint(*hint);
  }
  Resource resource = Resource::from_propvals(std::move(map), std::move(subject));
  auto snapshot = get_crdt_snapshot_bytes(key);
  if (!snapshot) return resource;
  // The document of these very bytes when it was opened or written lately,
  // else opened from them and kept.
  Result<QuilletCrdtDoc> doc = [&]() -> Result<QuilletCrdtDoc> {
    // The lookup takes the snapshot bytes as well as the key, so a document kept for older bytes
    // is not used. On a miss a fork goes into the cache and the opened document itself is handed
    // on.
    if (auto known = documents_.find(key, *snapshot)) return std::move(*known);
    auto opened = QuilletCrdtDoc::from_snapshot(*snapshot);
    if (opened) documents_.put(key, *snapshot, opened->fork());
    return opened;
  }();
  if (!doc) {
    detail::db_log().warn({{"subject", key}, {"error", doc.error().message}},
                          "Failed to read stored CRDT snapshot; serving the stored propvals instead");
    return resource;
  }
  auto lenses = lens_index();
  resource.apply_state_doc_with_lenses(std::move(*doc), std::move(*snapshot), lenses.get());
  return resource;
}

// The error text "no agent key" is a signal to get_resource, which compares it and then goes on to
// its other sources. Any other error ends that read, so the text must stay the same in both
// places.
Result<Resource> Db::read_agent_by_key(const Subject& normalized, std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  auto key = identifiers::agent_public_key(path);
  if (!key) return std::unexpected(QuilletError("no agent key"));
  auto spellings = identifiers::agent_pubkey_spellings(*key);
  for (std::size_t i = 1; i < spellings.size(); ++i) {
    for (std::string_view prefix : {identifiers::kCanonicalPrefix, identifiers::kLegacyPrefix}) {
      Subject candidate = Subject::from_raw(std::string(prefix) + "agent:" + spellings[i], server_url_);
      // Checked before get_resource, because that call on an agent which is not stored can lead
      // back into this function.
      if (!has_stored_resource(candidate)) continue;
      auto found = get_resource(candidate);
      if (!found) return found;
      // The record was found under another spelling; the caller gets it under the subject it asked
      // for.
      found->set_subject(normalized.to_string());
      return found;
    }
  }
  // Nothing stored: the agent's public resource, derived so that every node
  // builds byte-identical state for it.
  auto agent = Agent::new_from_public_key(*key);
  if (!agent) return std::unexpected(QuilletError("no agent key"));
  auto resource = agent->to_resource();
  if (!resource) return std::unexpected(QuilletError("no agent key"));
  // A creation time would differ from node to node and break the identical state.
  if (auto removed = resource->remove_propval(urls::CREATED_AT); !removed) return std::unexpected(removed.error());
  QuilletCrdtDoc doc;
  // The fixed peer id and the fixed commit options below keep values that vary per document or run
  // out of the state.
  if (auto peer = doc.set_peer_id(0); !peer) return std::unexpected(peer.error());
  for (const auto& [property, value] : resource->propvals()) {
    // This property carries document state itself, so it is not written into the document as an
    // ordinary value.
    if (property == urls::CRDT_UPDATE) continue;
    if (auto set = doc.set_property(property, value); !set) return std::unexpected(set.error());
  }
  doc.raw().commit(crdt::CommitOptions{std::nullopt, 0, std::nullopt});
  resource->apply_state_doc(std::move(doc));
  return resource;
}

Result<Resource> Db::get_resource(const Subject& subject) {
  logging::Span span(detail::db_log(), "get_resource");
  const Subject normalized = normalize_subject(subject);
  const std::string id = normalized.pure_id();
  // Any failure of the stored read, not only a missing row, moves on to the next source.
  if (auto stored = read_stored(normalized, id)) return stored;

  const std::string base = base_for_reads();
  const std::string resolved = normalized.resolve(base);
  if (auto url = Url::parse(resolved)) {
    const std::string_view path = url->path();
    for (const auto& endpoint : endpoints_) {
      if (endpoint.path != path) continue;
      auto agent = get_default_agent();
      // This read has no caller identity, so the endpoint is called as the store's default agent,
      // or as the public agent if there is none.
      ForAgent for_agent = agent ? ForAgent::agent_subject(agent->subject) : ForAgent::public_agent();
      auto answer = call_endpoint(resolved, for_agent);
      if (!answer) return std::unexpected(answer.error());
      if (Resource* main = main_resource(*answer)) return std::move(*main);
      return std::unexpected(QuilletError(fmt::format("Endpoint {} answered {} with a redirect", path, resolved)));
    }
  }

  const std::string path = normalized.path();
  // `agent_path` allows an agent to be derived from its key; `identifier_path` ends the read
  // before the general remote fetch below.
  bool agent_path = false;
  bool identifier_path = false;
  if (normalized.is_did()) {
    agent_path = identifiers::identifier_kind(path) == IdentifierKind::Agent ||
                 identifiers::identifier_kind(strip_leading_slashes(path)) == IdentifierKind::Agent;
    identifier_path = true;
  } else if (identifiers::is_identifier_resolution_path(path)) {
    agent_path = identifiers::identifier_kind(strip_leading_slashes(path)) == IdentifierKind::Agent;
    identifier_path = true;
  }
  if (agent_path) {
    // A found agent or a real error returns here; only the "no agent key" signal falls through.
    // The bool test comes first because error() may not be called on a result that holds a value.
    if (auto agent = read_agent_by_key(normalized, normalized.is_did() ? path : strip_leading_slashes(path));
        agent || agent.error().message != "no agent key")
      return agent;
  }
  auto default_agent = get_default_agent();
  const Agent* client = default_agent ? &*default_agent : nullptr;
  if (identifier_path) {
    if (normalized.is_did() || identifiers::is_identifier_path_form(resolved) ||
        identifiers::is_quillet_identifier(resolved))
      return std::unexpected(QuilletError::not_found(fmt::format("DID Resource {} not found locally", resolved)));
    return handle_not_found(Subject::from_raw(resolved),
                            QuilletError(fmt::format("Resource {} not found locally", resolved)), client);
  }
  Subject target = Subject::from_raw(resolved, server_url_);
  // What is not found locally may be fetched, here and in handle_not_found;
  // a failure of either is remembered for a while.
  const std::string failure_key = FailedFetches::key(path_, target, client);
  if (auto failed = failed_fetches().find(failure_key)) return std::unexpected(std::move(*failed));
  // Under a commit's subject lock nothing is fetched (prefetched_reads.hpp).
  if (target.is_external())
    if (auto* prefetched = detail::PrefetchedReads::current(*this)) return prefetched->answer(target);
  // Asking its own origin for something it just failed to find would send the node's request back
  // to itself.
  if (target.is_external() && !is_own_origin(resolved, base)) {
    auto fetched = fetch_resource(target, client);
    if (fetched) {
      // Stored without the required-property check and without index rows, replacing any existing
      // record.
      if (auto stored = add_resource_opts(*fetched, false, false, true); !stored)
        return std::unexpected(stored.error());
      return fetched;
    }
  }
  auto found = handle_not_found(target, QuilletError("Not found in DB"), client);
  // Only external failures are remembered: a local resource may be created at any moment and must
  // then be found at once.
  if (!found && target.is_external()) failed_fetches().remember(failure_key, found.error());
  return found;
}

template <typename Schema>
Result<Schema> Db::get_schema(std::string_view subject, std::string_view what) {
  // Wraps errors of the read only; a resource that was read but is not a valid schema returns its
  // own error.
  auto failed = [&](const QuilletError& error) {
    return fail(fmt::format("Failed getting {} {}. {}", what, subject, error.message));
  };
  auto lenses = lens_index();
  std::optional<Schema> kept;
  if constexpr (std::is_same_v<Schema, Class>) {
    kept = schemas_->find_class(subject, lenses.get());
  } else {
    kept = schemas_->find_property(subject, lenses.get());
  }
  if (kept) return std::move(*kept);
  // Only a definition read from this store's rows is kept: one fetched or
  // answered by an endpoint is read again next time, as before.
  const std::uint64_t read_at = schemas_->generation();
  const Subject normalized = normalize_subject(Subject::from_raw(subject));
  const std::string id = normalized.pure_id();
  if (auto stored = read_stored(normalized, id)) {
    auto schema = Schema::from_resource(std::move(*stored));
    if (schema) schemas_->keep(std::string(subject), db::canonical_key(id), read_at, std::move(lenses), *schema);
    return schema;
  }
  auto resource = get_resource(Subject::from_raw(subject));
  if (!resource) return failed(resource.error());
  return Schema::from_resource(std::move(*resource));
}

Result<Property> Db::get_property(std::string_view subject) {
  logging::Span span(detail::storelike_log(), "get_property");
  return get_schema<Property>(subject, "property");
}

Result<Class> Db::get_class(std::string_view subject) { return get_schema<Class>(subject, "class"); }

// ---- the extended read

Result<ResourceResponse> Db::get_resource_extended(const Subject& subject, const ForAgent& for_agent,
                                                   bool skip_dynamic) {
  logging::Span span(detail::db_log(), "get_resource_extended");
  // Endpoints come before stored records here, the reverse of get_resource. The subject is passed
  // on with its query parameters.
  if (auto url = Url::parse(subject.resolve(base_for_reads()))) {
    const std::string_view path = url->path();
    for (const auto& endpoint : endpoints_)
      if (endpoint.path == path) return call_endpoint(subject.to_string(), for_agent);
  }
  // Records are stored without query parameters; the full subject is put back on the answer at the
  // end.
  auto read = get_resource(subject.without_params());
  if (!read) return std::unexpected(read.error());
  Resource resource = std::move(*read);
  if (auto allowed = hierarchy::check_rights(*this, resource, for_agent, Right::Read); !allowed)
    return std::unexpected(allowed.error());

  // Copied before any extender runs, since a handler may change the resource. `restore` puts these
  // bytes back only on an answer with the same pure id, so another resource never receives this
  // one's state.
  std::optional<Bytes> persisted;
  if (auto update = resource.get(urls::CRDT_UPDATE); update && update->get().kind() == Value::Kind::CrdtDoc)
    persisted = update->get().as_bytes();
  const std::string persisted_id = resource.subject().pure_id();
  auto restore = [&](Resource& answer) {
    if (persisted && answer.subject().pure_id() == persisted_id) answer.restore_persisted_state(*persisted);
  };

  // Each scope check returns the drive along with its verdict, and the next extender's check is
  // given it.
  std::optional<std::string> drive;
  // The first extender that applies, is in scope and has a get handler gives the whole answer;
  // later ones are not run.
  for (const auto& extender : class_extenders()) {
    if (!extender.can_extend(resource)) continue;
    auto has = extender.resource_has_extender(resource);
    if (!has) return std::unexpected(has.error());
    if (!*has) continue;
    auto scope = extender.check_scope(resource, drive, *this);
    if (!scope) return std::unexpected(scope.error());
    drive = scope->second;
    if (!scope->first) continue;
    // Tested before the handler is looked up, so an extender in scope marks the resource
    // incomplete even if it has no get handler.
    if (skip_dynamic) {
      if (auto marked = resource.set_unsafe(std::string(urls::INCOMPLETE), Value::boolean(true)); !marked)
        return std::unexpected(marked.error());
      restore(resource);
      return ResourceResponse(std::move(resource));
    }
    if (!extender.on_resource_get) continue;
    GetExtenderContext context{*this, subject, resource, for_agent};
    auto answer = (*extender.on_resource_get)(context);
    if (!answer) return std::unexpected(answer.error());
    // An answer without a main resource, a redirect, is passed on untouched.
    if (Resource* main = main_resource(*answer)) {
      restore(*main);
      main->set_subject(subject.to_string());
    }
    return std::move(*answer);
  }
  resource.set_subject(subject.to_string());
  return ResourceResponse(std::move(resource));
}

}  // namespace quillet
