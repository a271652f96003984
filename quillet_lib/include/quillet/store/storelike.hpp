#pragma once
// Module store: the store interface (Storelike) and the answers of its
// reads, the resource operations through a store, class constraints and
// class extenders, and the built-in vocabulary (populate.hpp). May use
// query_types/ and every module beneath it. The defaults of fetch_resource
// and import read JSON-QD, so they are defined in jsonqd/
// (storelike_defaults.cpp).
//
// The store interface the library is written against. Db is its one
// implementation; tests use an in-memory fake. Calls are blocking.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/identity/agents.hpp"
#include "quillet/resources/commit_response.hpp"
#include "quillet/kv/kv_store.hpp"
#include "quillet/base/errors.hpp"
#include "quillet/identity/parse_options.hpp"
#include "quillet/query_types/query.hpp"
#include "quillet/store/resource_response.hpp"
#include "quillet/resources/resources.hpp"
#include "quillet/resources/schema.hpp"
#include "quillet/resources/store_services.hpp"
#include "quillet/model/subject.hpp"
#include "quillet/model/serialize.hpp"

namespace quillet {

class Storelike {
 public:
  virtual ~Storelike() = default;

  // Stores a whole resource with all three options of add_resource_opts on.
  virtual Status add_resource(const Resource& resource) { return add_resource_opts(resource, true, true, true); }
  // Options in order: check required properties, update the indexes, allow overwriting.
  virtual Status add_resource_opts(const Resource& resource, bool check_required, bool update_index,
                                   bool overwrite) = 0;
  virtual std::vector<Resource> all_resources(bool include_external) = 0;
  virtual Result<CommitResponse> apply_commit(Commit commit, const CommitOpts& opts) = 0;
  virtual void begin_batch() = 0;
  virtual Status commit_batch() = 0;
  // A new agent (fresh keys, optional name) whose public resource is stored.
  virtual Result<Agent> create_agent(std::optional<std::string> name) {
    Agent agent = Agent::generate(std::move(name));
    auto resource = agent.to_resource();
    if (!resource) return std::unexpected(resource.error());
    if (auto stored = add_resource(*resource); !stored) return std::unexpected(stored.error());
    return agent;
  }
  // The subject read from its own server (signed by `agent` on the store's
  // own origin); the store keeps the requested resource and what came along
  // from the same origin, never replacing what it already holds.
  virtual Result<Resource> fetch_resource(const Subject& subject, const Agent* agent);
  virtual std::optional<std::string> get_base_domain() const = 0;
  // The class record of a stored or fetched class resource.
  virtual Result<Class> get_class(std::string_view subject) {
    auto resource = get_resource(Subject::from_raw(subject));
    if (!resource) return std::unexpected(resource.error());
    return Class::from_resource(std::move(*resource));
  }
  virtual Result<Agent> get_default_agent() const = 0;
  virtual Result<std::optional<std::string>> get_defaults_fingerprint() const = 0;
  // The property record of a stored or fetched property resource.
  virtual Result<Property> get_property(std::string_view subject) {
    auto resource = get_resource(Subject::from_raw(subject));
    if (!resource) return std::unexpected(resource.error());
    return Property::from_resource(std::move(*resource));
  }
  virtual Result<Resource> get_resource(const Subject& subject) = 0;
  // The read for answers that include computed content: endpoints first,
  // then the plain read, the read right of `for_agent`, and class extenders.
  // With `skip_dynamic`, an extender that would answer marks the resource
  // incomplete instead.
  virtual Result<ResourceResponse> get_resource_extended(const Subject& subject, const ForAgent& for_agent,
                                                         bool skip_dynamic) = 0;
  virtual Result<Resource> get_resource_shallow(const Subject& subject) = 0;
  // The base domain, or the loopback default origin.
  virtual std::string get_server_url() const {
    return get_base_domain().value_or(std::string(serialize::PLACEHOLDER_BASE));
  }
  // What a read does for a subject it does not hold: a web URL of another
  // server (or of the vocabulary) is fetched; anything else is not found.
  // The error that made the caller give up is not used.
  virtual Result<Resource> handle_not_found(const Subject& subject, QuilletError error, const Agent* agent) {
    (void)error;
    // A URL of the store's own server (or of the loopback placeholder of a
    // store without one) is local: nothing else could answer for it.
    Subject parsed = Subject::from_raw(subject.to_string(), get_server_url());
    if (parsed.is_external()) return fetch_resource(parsed, agent);
    return std::unexpected(QuilletError::not_found("Failed to retrieve locally: '" + subject.to_string() + "'"));
  }
  virtual bool has_stored_resource(const Subject& subject) const = 0;
  // Reads a JSON-QD document; its resources reach the store as the options'
  // save mode says.
  virtual Status import(std::string_view json_qd, const ParseOpts& opts);
  virtual Subject normalize_subject(const Subject& subject) const = 0;
  virtual Result<QueryResult> query(const Query& query) = 0;
  virtual Status remove_resource(const Subject& subject) = 0;
  virtual void set_default_agent(Agent agent) = 0;
  virtual Status set_defaults_fingerprint(std::string fingerprint) = 0;

  // ---- what commit validation and its apply path consult
  // The current sync policy; the default admits every drive.
  virtual std::shared_ptr<SyncPolicy> sync_policy() {
    static auto open_policy = std::make_shared<OpenPolicy>();
    return open_policy;
  }
  // The lens index, or none when no lens is registered.
  virtual std::shared_ptr<const LensIndex> lens_index() { return nullptr; }
  // Removes the tombstone an earlier destroy left for the subject, if any.
  // Inside an open batch the removal joins the batch.
  virtual Status clear_tombstone(std::string_view subject) {
    (void)subject;
    return {};
  }
  // Whether an earlier destroy left a tombstone for the subject.
  virtual bool has_tombstone(std::string_view subject) const {
    (void)subject;
    return false;
  }
  // When the removal that left the subject's tombstone happened, in
  // milliseconds since the Unix epoch, when the tombstone holds it.
  virtual std::optional<std::int64_t> tombstone_removed_at(std::string_view subject) const {
    (void)subject;
    return std::nullopt;
  }
  // When the current life of the subject began here: the time of the
  // genesis (or creating commit) it was last created by, in milliseconds
  // since the Unix epoch, when that was recorded.
  virtual std::optional<std::int64_t> life_started_at(std::string_view subject) const {
    (void)subject;
    return std::nullopt;
  }
  // When the subject was last moved under another parent here, if that was
  // recorded.
  virtual std::optional<std::int64_t> placed_at(std::string_view subject) const {
    (void)subject;
    return std::nullopt;
  }
  // Whether a commit signed after `after` took the agent out of the
  // subject's write or append list here.
  virtual bool revoked_after(std::string_view subject, std::string_view agent, std::int64_t after) const {
    (void)subject;
    (void)agent;
    (void)after;
    return false;
  }
  // The subject's properties as they stood for a commit signed at `at`:
  // the merge of the commits of it signed no later, when commits signed
  // after `at` changed it here; none when the stored state stands for then.
  virtual std::optional<PropVals> state_signed_at(std::string_view subject, std::int64_t at) {
    (void)subject;
    (void)at;
    return std::nullopt;
  }
  // The subject as a removal here signed after `at` kept it (its lists,
  // drive and parent), for a commit signed at `at`, when it stood: none
  // when it is not kept so.
  virtual std::optional<Resource> removed_after(const Subject& subject, std::int64_t at) {
    (void)subject;
    (void)at;
    return std::nullopt;
  }
  // The key-value file beneath the store (envelopes live in it); none for a
  // store without one.
  virtual db::KvStore* kv_store() { return nullptr; }
  // Whether every envelope of a resource is kept, or only the newest.
  virtual bool envelope_retention() const { return false; }
};

}  // namespace quillet
