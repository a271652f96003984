#pragma once
// Endpoints: computed resources of the store. A read of a URL whose path is
// an endpoint's path (and that nothing is stored under) is answered by the
// endpoint's handler, or by the endpoint's self-description when the read
// lacks a required query parameter or the endpoint has no handler.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillet/identity/agents.hpp"
#include "quillet/base/errors.hpp"
#include "quillet/store/resource_response.hpp"

namespace quillet {

class Storelike;

struct EndpointRequest {
  const Url& url;  // the requested subject, absolute, query included
  Storelike& store;
  const ForAgent& for_agent;
};

using EndpointHandler = std::shared_ptr<const std::function<Result<ResourceResponse>(const EndpointRequest&)>>;

struct Endpoint {
  std::string path;
  EndpointHandler get_handler{};
  EndpointHandler post_handler{};
  std::vector<std::string> parameters{};
  std::string description{};
  std::string shortname{};
  // Names a read must carry in its query, each with a non-empty value,
  // before the handler runs.
  std::vector<std::string> query_parameters{};

  // The self-description under `subject`: description, shortname, class
  // Endpoint, the parameters and, for an endpoint that takes posts, isPost.
  // Each value is checked against its property's record in the store.
  Result<Resource> to_resource(std::string_view subject, Storelike& store) const;
  Result<ResourceResponse> to_resource_response(std::string_view subject, Storelike& store) const;
};

}  // namespace quillet
