#pragma once
// The answer of a read that may be computed (endpoints, class-extender read
// handlers, collection pages): a resource, a resource with the resources sent
// along with it, or a redirect.

#include <string>
#include <variant>
#include <vector>

#include "quillet/resources/resources.hpp"

namespace quillet {

struct ResourceWithIncluded {
  Resource resource;
  std::vector<Resource> included;
};
struct Redirect {
  std::string target;
};
using ResourceResponse = std::variant<Resource, ResourceWithIncluded, Redirect>;

// The main resource of a Resource or ResourceWithIncluded answer; none for a redirect.
inline Resource* main_resource(ResourceResponse& response) {
  if (auto* r = std::get_if<Resource>(&response)) return r;
  if (auto* w = std::get_if<ResourceWithIncluded>(&response)) return &w->resource;
  return nullptr;
}

}  // namespace quillet
