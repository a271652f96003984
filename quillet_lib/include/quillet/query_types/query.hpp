#pragma once
// Module query_types: the query request and its answer, with their terms,
// expression filters and aggregations: the records the store's query
// operation passes. May use resources/ and every module beneath it.
//
// The one request of the store's query operation and its answer.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "quillet/identity/agents.hpp"
#include "quillet/query_types/aggregate.hpp"
#include "quillet/query_types/expression.hpp"
#include "quillet/query_types/terms.hpp"
#include "quillet/resources/resources.hpp"

namespace quillet {

struct Query {
  // Members hold this property (and `value` under it; with no property,
  // `value` under any property).
  std::optional<std::string> property;
  std::optional<Value> value;
  // Further terms, all of which must hold.
  std::vector<PropVal> filters;
  // Inclusive bounds on the encoded sort value; a text `end_val` also admits
  // every text it begins.
  std::optional<Value> start_val;
  std::optional<Value> end_val;
  std::optional<std::string> sort_by;
  ForAgent for_agent = ForAgent::sudo();
  // Required whenever the members come from a watched query.
  std::optional<Subject> drive;
  std::optional<Aggregation> aggregation;
  std::vector<ExpressionFilter> expression_filters;
  std::optional<std::size_t> limit;
  std::size_t offset = 0;
  bool sort_desc = false;
  bool include_external = false;
  bool include_nested = false;

  // Resources whose property holds the text: a String value, read for Sudo,
  // with the members' resources.
  static Query new_prop_val(std::string property, std::string value) {
    Query q;
    q.property = std::move(property);
    q.value = Value::string(std::move(value));
    q.include_nested = true;
    return q;
  }
};

struct QueryResult {
  std::vector<Subject> subjects;
  std::vector<Resource> resources;
  std::vector<AggregateOutcome> aggregates;
  // Members over the whole result, not only the page.
  std::size_t count = 0;
};

}  // namespace quillet
