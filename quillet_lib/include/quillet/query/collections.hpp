#pragma once
// Collections: resources of class /classes/Collection whose members are
// computed on every read, from the collection's stored description and the
// query text of the requested URL, as one page of a store query written into
// the resource as computed properties.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/identity/agents.hpp"
#include "quillet/store/class_extender.hpp"
#include "quillet/query_types/query.hpp"
#include "quillet/resources/resources.hpp"

namespace quillet::collections {

struct CollectionBuilder {
  std::string subject;
  std::optional<std::string> property;
  std::optional<std::string> value;
  std::vector<PropVal> filters;
  std::vector<ExpressionFilter> expression_filters;
  std::optional<Aggregation> aggregation;
  std::optional<Subject> drive;
  std::optional<std::string> sort_by;
  bool sort_desc = false;
  std::uint64_t current_page = 0;
  std::uint64_t page_size = 30;
  std::optional<std::string> name;
  bool include_nested = false;
  bool include_external = false;
};

struct Collection {
  std::string subject;
  std::optional<std::string> property;
  std::optional<std::string> value;
  std::optional<std::string> sort_by;
  std::optional<std::string> name;
  bool sort_desc = false;
  bool include_nested = false;
  bool include_external = false;
  std::uint64_t page_size = 30;
  std::uint64_t current_page = 0;
  std::vector<std::string> members;
  std::optional<std::vector<Resource>> member_resources;
  std::uint64_t total_members = 0;
  std::uint64_t total_pages = 0;
  std::vector<AggregateOutcome> aggregates;

  // One page of members through the store's query.
  static Result<Collection> collect_members(const CollectionBuilder& builder, Storelike& store,
                                            const ForAgent& agent);
  // Writes the page into the resource as computed properties.
  Status add_to_resource(Resource& resource, Storelike& store) const;
};

// The text rewritten as a local reference when the property holds references.
Value delocalize_filter_value(Storelike& store, std::string_view text, std::optional<std::string_view> property);

// Reads the stored description and the request's query text, collects the
// page and writes it into the resource. Gives the member resources when
// nested members were asked for.
Result<std::optional<std::vector<Resource>>> construct_collection_from_params(Storelike& store,
                                                                             std::string_view query_text,
                                                                             Resource& resource,
                                                                             const ForAgent& agent);

// The extender named "collection" for resources of class /classes/Collection:
// its read hook runs construct_collection_from_params with the query text of
// the requested URL and the reader, and answers with the page, along with the
// member resources when nested members were asked for.
ClassExtender get_collection_class_extender();

}  // namespace quillet::collections
