#pragma once
// An in-memory Storelike for tests: resources by pure id, no network.

#include <fmt/format.h>

#include <map>

#include "quillet/storelike.hpp"
#include "quillet/urls.hpp"

namespace quillet::testing {

class FakeStore : public Storelike {
 public:
  void put(Resource r) {
    std::string key = r.subject().pure_id();
    resources_.insert_or_assign(key, std::move(r));
  }
  int get_calls = 0;

  Status add_resource_opts(const Resource& r, bool, bool, bool) override {
    put(r);
    return {};
  }
  std::vector<Resource> all_resources(bool) override {
    std::vector<Resource> out;
    for (auto& [k, r] : resources_) out.push_back(r);
    return out;
  }
  Result<CommitResponse> apply_commit(Commit, const CommitOpts&) override { return fail("not supported"); }
  void begin_batch() override {}
  Status commit_batch() override { return {}; }
  Result<Resource> fetch_resource(const Subject& s, const Agent*) override {
    return std::unexpected(QuilletError::not_found(s.to_string()));
  }
  std::optional<std::string> get_base_domain() const override { return std::nullopt; }
  Result<Agent> get_default_agent() const override { return fail("No default agent"); }
  Result<std::optional<std::string>> get_defaults_fingerprint() const override { return std::nullopt; }
  Result<Resource> get_resource(const Subject& s) override {
    ++get_calls;
    auto it = resources_.find(s.pure_id());
    if (it == resources_.end())
      return std::unexpected(QuilletError(fmt::format("Resource not found. {}", s.to_string()),
                                          QuilletErrorType::NotFoundError, s.to_string()));
    return it->second;
  }
  Result<Resource> get_resource_shallow(const Subject& s) override { return get_resource(s); }
  bool has_stored_resource(const Subject& s) const override { return resources_.contains(s.pure_id()); }
  Status import(std::string_view, const ParseOpts&) override { return fail("not supported"); }
  Subject normalize_subject(const Subject& s) const override { return s; }
  Result<QueryResult> query(const Query& q) override {
    QueryResult out;
    for (auto& [k, r] : resources_) {
      auto v = r.get(*q.property);
      if (v && v->get().contains_value(*q.value)) {
        out.subjects.push_back(r.subject().to_string());
        out.resources.push_back(r);
      }
    }
    return out;
  }
  Status remove_resource(const Subject& s) override {
    resources_.erase(s.pure_id());
    return {};
  }
  void set_default_agent(Agent) override {}
  Status set_defaults_fingerprint(std::string) override { return {}; }

  // Property records are served as given.
  void add_property(std::string subject, DataType type, std::optional<std::vector<std::string>> allows = {}) {
    Property p{std::nullopt, std::move(type), "p", subject, "d", std::move(allows)};
    properties_.insert_or_assign(std::move(subject), std::move(p));
  }
  Result<Property> get_property(std::string_view subject) override {
    if (auto it = properties_.find(std::string(subject)); it != properties_.end()) return it->second;
    return Storelike::get_property(subject);
  }

 private:
  std::map<std::string, Resource> resources_;
  std::map<std::string, Property> properties_;
};

}  // namespace quillet::testing
