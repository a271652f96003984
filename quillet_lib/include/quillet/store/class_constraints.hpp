#pragma once
// Value constraints that a class declares for its members in
// /properties/constraints: a JSON object keyed by property, each value a
// small object of JSON Schema keywords.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillet/base/errors.hpp"
#include "quillet/model/json_text.hpp"
#include "quillet/model/values.hpp"

namespace quillet {

class ConstraintPattern;
class Resource;
class Storelike;

struct Constraint {
  std::optional<json::Array> enum_values;
  std::optional<double> minimum;
  std::optional<double> maximum;
  std::optional<double> exclusive_minimum;
  std::optional<double> exclusive_maximum;
  std::optional<std::uint64_t> min_length;
  std::optional<std::uint64_t> max_length;
  std::optional<std::uint64_t> min_items;
  std::optional<std::uint64_t> max_items;
  std::shared_ptr<const ConstraintPattern> pattern;  // compiled; its source in pattern_source
  std::string pattern_source;
  std::optional<std::string> class_subject;  // canonical scheme; no check uses it
};

struct ConstraintBreach {
  std::string message;
  std::string keyword;
};

// Property (canonical scheme) -> constraint, in ascending byte order.
using ClassConstraints = std::map<std::string, Constraint>;

namespace class_constraints {

Result<std::optional<ClassConstraints>> constraints_of(const Resource& resource);
Result<ClassConstraints> parse_constraints(const json::Value& json);
Result<Constraint> parse_constraint(const json::Value& json);
Status validate_constraints_prop(const Resource& resource);
// A typed value as the JSON its class's constraints are checked against:
// every value a property can hold that a constraint can judge. Scalar and
// text values give themselves, a Json value its JSON, a resource array its
// subjects with a nested resource as an empty object (so a length or type
// constraint still counts it); a non-finite Float and the other kinds give
// none. (lens::value_to_json is this form narrowed to what a transform
// takes.)
std::optional<json::Value> value_to_json(const Value& value);
bool json_eq(const json::Value& a, const json::Value& b);
std::optional<ConstraintBreach> check_json(const Constraint& constraint, const json::Value& value);
// A message when a value of the resource breaks a constraint of one of its classes.
std::optional<std::string> check_resource(Storelike& store, const Resource& resource);
std::string shortname_of(Storelike& store, std::string_view property);

}  // namespace class_constraints
}  // namespace quillet
