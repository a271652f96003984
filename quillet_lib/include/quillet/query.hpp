#pragma once
// The smallest query records the data model needs: a property/value query and
// its result. The query subsystem extends these.

#include <optional>
#include <string>
#include <vector>

#include "quillet/resources.hpp"

namespace quillet {

struct Query {
  std::optional<std::string> property;
  std::optional<Value> value;

  // Resources whose property holds the value (held as a String value).
  static Query new_prop_val(std::string property, std::string value) {
    return Query{std::move(property), Value::string(std::move(value))};
  }
};

struct QueryResult {
  std::vector<std::string> subjects;
  std::vector<Resource> resources;
};

}  // namespace quillet
