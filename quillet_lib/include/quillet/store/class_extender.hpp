#pragma once
// Class extenders: hooks that give the resources of some classes behaviour
// (served content, commit checks, after-commit work), with the three tests
// that decide whether an extender applies to a resource.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillet/identity/agents.hpp"
#include "quillet/base/errors.hpp"
#include "quillet/store/resource_response.hpp"

namespace quillet {

class Storelike;
struct Commit;

// What a read hook is given: the store, the requested subject as asked for
// (its query included), the resource as read and the reader.
struct GetExtenderContext {
  Storelike& store;
  const Subject& url;
  Resource& resource;
  const ForAgent& for_agent;
};

// Hooks are shared: copying an extender shares them. Calls are blocking.
using ResourceGetHook = std::shared_ptr<const std::function<Result<ResourceResponse>(GetExtenderContext&)>>;
using CommitHook = std::shared_ptr<const std::function<Status(Storelike&, const Commit&, const Resource&)>>;

struct ClassExtender {
  std::optional<std::string> name{};
  std::vector<std::string> classes{};
  ResourceGetHook on_resource_get{};
  CommitHook before_commit{};
  CommitHook after_commit{};
  std::optional<std::string> scope{};
  std::optional<std::string> owner_plugin{};

  // False for a plugin's extender and a resource of class Plugin or Installation.
  bool can_extend(const Resource& resource) const;
  // Whether one of the resource's classes (as pure id) is declared.
  Result<bool> resource_has_extender(const Resource& resource) const;
  // (in scope, root). The root found is handed back so further extenders
  // need not walk the parent chain again.
  Result<std::pair<bool, std::optional<std::string>>> check_scope(const Resource& resource,
                                                                 std::optional<std::string> known_root,
                                                                 Storelike& store) const;
  // Warns about declarations that name an identifier through a server URL.
  void warn_about_unmatchable_classes() const;
};

struct ClassExtenderBuilder {
  std::optional<std::string> name{};
  std::vector<std::string> classes_{};
  ResourceGetHook on_resource_get{};
  CommitHook before_commit{};
  CommitHook after_commit{};
  std::optional<std::string> scope{};
  std::optional<std::string> owner_plugin{};

  ClassExtenderBuilder&& classes(std::vector<std::string> list) && {
    classes_ = std::move(list);
    return std::move(*this);
  }
  ClassExtender build() && {
    return ClassExtender{std::move(name),          std::move(classes_), std::move(on_resource_get),
                         std::move(before_commit), std::move(after_commit), std::move(scope),
                         std::move(owner_plugin)};
  }
};

}  // namespace quillet
