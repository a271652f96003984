/*
 * Reads the value constraints declared on classes and checks resources against them.
 * constraints_of finds the declaration on a class and parses it into one Constraint per property;
 * check_resource then walks the classes of a resource, turns each constrained value into JSON with
 * value_to_json and passes it to check_json. The first breach found ends the check and is returned
 * as text. A malformed declaration is an error in validate_constraints_prop, but check_resource
 * only logs it and goes on to the next class.
 */
#include "quillet/store/class_constraints.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "platform/utf8.hpp"
#include "quillet/model/constraint_pattern.hpp"
#include "quillet/base/identifiers.hpp"
#include "quillet/store/storelike.hpp"
#include "quillet/base/urls.hpp"
#include "base/log_targets.hpp"
#include "model/values_internal.hpp"

namespace quillet::class_constraints {
namespace {

// Used for the error text only; the branches in parse_constraint decide what is accepted. A new
// keyword has to be added in both places.
constexpr std::string_view kKeywords[] = {"enum",      "minimum",   "maximum",  "exclusiveMinimum",
                                          "exclusiveMaximum", "minLength", "maxLength", "minItems",
                                          "maxItems",  "pattern",   "class"};

std::string number_text(double d) { return detail::float_text(d); }

std::optional<std::uint64_t> as_unsigned(const json::Value& j) {
  // Goes by the kind the number is held in, so negative and floating numbers give no value.
  if (j.is_number() && j.as_number().kind() == json::Number::Kind::unsigned_integer) return j.as_number().as_u64();
  return std::nullopt;
}

// Members in ascending key order, whatever order the object holds them in.
std::vector<const json::Member*> by_key(const json::Object& object) {
  // Holds pointers into the object, which must stay alive and unchanged while they are used.
  // Sorting them makes the reported error predictable: with several bad members, the one with the
  // smallest key is named. The stable sort keeps members of equal name in their given order.
  std::vector<const json::Member*> members;
  for (const auto& m : object) members.push_back(&m);
  std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key < b->key; });
  return members;
}

}  // namespace

Result<Constraint> parse_constraint(const json::Value& json) {
  if (!json.is_object()) return fail(fmt::format("A constraint must be a JSON object, got {}", json_text(json)));
  // Each limit starts out empty, and check_json skips those that stay so.
  Constraint c;
  for (const json::Member* member : by_key(json.as_object())) {
    const std::string& key = member->key;
    const json::Value& value = member->value;
    // The slot is set only when the type is right. The caller collects the result in done, so the
    // error return stands once, after the chain of branches.
    auto number = [&](std::optional<double>& slot) -> Status {
      if (!value.is_number())
        return fail(fmt::format("Constraint `{}` must be a number, got {}", key, json_text(value)));
      slot = value.as_number().as_double();
      return {};
    };
    auto count = [&](std::optional<std::uint64_t>& slot) -> Status {
      auto u = as_unsigned(value);
      if (!u)
        return fail(fmt::format("Constraint `{}` must be a non-negative integer, got {}", key, json_text(value)));
      slot = *u;
      return {};
    };
    // Starts as success, which is what the enum, pattern and class branches leave in place, since
    // they return their errors directly.
    Status done;
    if (key == "enum") {
      if (!value.is_array())
        return fail(fmt::format("Constraint `enum` must be an array, got {}", json_text(value)));
      // The allowed values may be of any type, mixed ones included. An empty list is accepted
      // here, and then no single value can satisfy it.
      c.enum_values = value.as_array();
    } else if (key == "minimum") {
      done = number(c.minimum);
    } else if (key == "maximum") {
      done = number(c.maximum);
    } else if (key == "exclusiveMinimum") {
      done = number(c.exclusive_minimum);
    } else if (key == "exclusiveMaximum") {
      done = number(c.exclusive_maximum);
    } else if (key == "minLength") {
      done = count(c.min_length);
    } else if (key == "maxLength") {
      done = count(c.max_length);
    } else if (key == "minItems") {
      done = count(c.min_items);
    } else if (key == "maxItems") {
      done = count(c.max_items);
    } else if (key == "pattern") {
      if (!value.is_string())
        return fail(fmt::format("Constraint `pattern` must be a string, got {}", json_text(value)));
      // Compiling now means that a bad pattern is reported when the constraint is read, not when a
      // value is checked. The source text is kept beside it for the breach message.
      auto pattern = ConstraintPattern::compile(value.as_string());
      if (!pattern) return fail(fmt::format("Constraint `pattern` is not a valid regex: {}", pattern.error().message));
      c.pattern = std::move(*pattern);
      c.pattern_source = value.as_string();
    } else if (key == "class") {
      if (!value.is_string())
        return fail(fmt::format("Constraint `class` must be a string, got {}", json_text(value)));
      c.class_subject = identifiers::canonicalize_scheme(value.as_string());
    } else {
      std::string allowed;
      // The separator goes in front of each keyword but the first.
      for (size_t i = 0; i < std::size(kKeywords); ++i) allowed += fmt::format("{}{}", i ? ", " : "", kKeywords[i]);
      return fail(fmt::format("Unknown constraint keyword `{}`. Allowed: {}", key, allowed));
    }
    if (!done) return std::unexpected(done.error());
  }
  return c;
}

Result<ClassConstraints> parse_constraints(const json::Value& json) {
  if (!json.is_object()) return fail(fmt::format("`constraints` must be a JSON object, got {}", json_text(json)));
  ClassConstraints out;
  for (const json::Member* member : by_key(json.as_object())) {
    auto c = parse_constraint(member->value);
    if (!c) return fail(fmt::format("Invalid constraint for {}: {}", member->key, c.error().message));
    // Keys are stored in canonical form, which check_resource counts on when it looks properties
    // up. If two spellings lead to the same key, the one later in key order replaces the other.
    out.insert_or_assign(identifiers::canonicalize_scheme(member->key), std::move(*c));
  }
  return out;
}

Result<std::optional<ClassConstraints>> constraints_of(const Resource& resource) {
  auto value = resource.get(urls::CONSTRAINTS);
  // Three outcomes must be kept apart: an empty optional when the property is absent, a filled one
  // when it parsed, and an error when it is there but unusable.
  if (!value) return std::optional<ClassConstraints>{};
  const Value& v = value->get();
  Result<ClassConstraints> parsed;
  if (v.kind() == Value::Kind::Json) {
    parsed = parse_constraints(v.as_json());
  } else if (v.kind() == Value::Kind::String || v.kind() == Value::Kind::Markdown) {
    // Text values are accepted if they contain JSON, so a declaration may be stored either as a
    // document or as its source.
    auto json = parse_json(v.as_text());
    if (!json) return fail(fmt::format("`constraints` is not valid JSON: {}", json.error().message));
    parsed = parse_constraints(*json);
  } else {
    return fail(fmt::format("`constraints` must be JSON, got {}", v.to_string()));
  }
  if (!parsed) return std::unexpected(parsed.error());
  return std::optional<ClassConstraints>(std::move(*parsed));
}

Status validate_constraints_prop(const Resource& resource) {
  auto c = constraints_of(resource);
  // A resource without the property passes, because constraints_of reports absence as success.
  if (!c)
    return fail(fmt::format("Invalid constraints on {}: {}", resource.subject().to_string(), c.error().message));
  return {};
}

// No value means that there is nothing to check, not that something failed: check_resource skips
// such properties. This covers the kinds without a case below and numbers that JSON can't express.
std::optional<json::Value> value_to_json(const Value& value) {
  using K = Value::Kind;
  switch (value.kind()) {
    case K::QuilletUrl: return json::Value(value.as_subject().to_string());
    case K::Date:
    case K::Markdown:
    case K::Slug:
    case K::String:
    case K::Uri: return json::Value(value.as_text());
    case K::Integer:
    case K::Timestamp: return json::Value(value.as_int());
    case K::Float:
      if (!std::isfinite(value.as_float())) return std::nullopt;
      return json::Value(value.as_float());
    case K::Boolean: return json::Value(value.as_bool());
    case K::ResourceArray: {
      json::Array items;
      // A nested resource becomes an empty object. It still counts as an item for minItems and
      // maxItems, but its content isn't visible to the checks.
      for (const auto& item : value.as_array())
        items.push_back(item.is_nested() ? json::Value(json::Object{}) : json::Value(item.subject().to_string()));
      return json::Value(std::move(items));
    }
    case K::Json: return value.as_json();
    default: return std::nullopt;
  }
}

bool json_eq(const json::Value& a, const json::Value& b) {
  // Numbers are compared by value whatever their kind, so 5 equals 5.0.
  if (a.is_number() && b.is_number()) return a.as_number().as_double() == b.as_number().as_double();
  if (a.is_string() && b.is_string())
    return identifiers::canonicalize_scheme(a.as_string()) == identifiers::canonicalize_scheme(b.as_string());
  // Reached by all other pairs, including those of different types. Inside arrays and objects the
  // two rules above don't apply.
  return a == b;
}

std::optional<ConstraintBreach> check_json(const Constraint& c, const json::Value& value) {
  // The enum test applies to values of any type and comes first, so its breach is reported ahead
  // of a limit that is broken as well.
  if (c.enum_values) {
    // An array is judged item by item: with enum ["a", "b"], the value ["a", "c"] fails because of
    // "c". An empty array has no candidates and passes.
    std::vector<const json::Value*> candidates;
    if (value.is_array())
      for (const auto& item : value.as_array()) candidates.push_back(&item);
    else
      candidates.push_back(&value);
    for (const json::Value* candidate : candidates) {
      bool found = false;
      for (const auto& allowed : *c.enum_values)
        if (json_eq(*candidate, allowed)) {
          found = true;
          break;
        }
      if (!found)
        return ConstraintBreach{
            fmt::format("{} is not one of {}", json_text(*candidate), json_text(json::Value(*c.enum_values))), "enum"};
    }
  }
  // Limits bind only the type they are meant for, so minLength has no effect on a number and
  // minimum none on a string.
  if (value.is_number()) {
    double v = value.as_number().as_double();
    // minimum and maximum include the bound itself, while the exclusive pair below doesn't: 5
    // passes minimum 5 but breaks exclusiveMinimum 5.
    if (c.minimum && v < *c.minimum)
      return ConstraintBreach{fmt::format("{} is below {}", number_text(v), number_text(*c.minimum)), "minimum"};
    if (c.maximum && v > *c.maximum)
      return ConstraintBreach{fmt::format("{} is above {}", number_text(v), number_text(*c.maximum)), "maximum"};
    if (c.exclusive_minimum && v <= *c.exclusive_minimum)
      return ConstraintBreach{fmt::format("{} is not above {}", number_text(v), number_text(*c.exclusive_minimum)),
                              "exclusiveMinimum"};
    if (c.exclusive_maximum && v >= *c.exclusive_maximum)
      return ConstraintBreach{fmt::format("{} is not below {}", number_text(v), number_text(*c.exclusive_maximum)),
                              "exclusiveMaximum"};
  } else if (value.is_string()) {
    // Length is counted in code points, not bytes, so a single é written as two UTF-8 bytes has
    // length 1.
    std::size_t length = platform::utf8::code_point_count(value.as_string());
    if (c.min_length && length < *c.min_length)
      return ConstraintBreach{fmt::format("length {} is below {}", length, *c.min_length), "minLength"};
    if (c.max_length && length > *c.max_length)
      return ConstraintBreach{fmt::format("length {} is above {}", length, *c.max_length), "maxLength"};
    if (c.pattern && !c.pattern->search(value.as_string()))
      return ConstraintBreach{fmt::format("{} does not match {}", json::quoted(value.as_string()), c.pattern_source),
                              "pattern"};
  } else if (value.is_array()) {
    // Counts the top-level items only.
    std::size_t n = value.as_array().size();
    if (c.min_items && n < *c.min_items)
      return ConstraintBreach{fmt::format("{} items is below {}", n, *c.min_items), "minItems"};
    if (c.max_items && n > *c.max_items)
      return ConstraintBreach{fmt::format("{} items is above {}", n, *c.max_items), "maxItems"};
  }
  return std::nullopt;
}

std::string shortname_of(Storelike& store, std::string_view property) {
  // The lookup only serves to make a message easier to read. If the property can't be loaded or
  // has no short name, its full identifier is used instead.
  auto resource = store.get_resource(Subject::from_raw(property));
  if (resource)
    if (auto shortname = resource->get(urls::SHORTNAME)) return shortname->get().to_string();
  return std::string(property);
}

std::optional<std::string> check_resource(Storelike& store, const Resource& resource) {
  auto is_a = resource.get(urls::IS_A);
  // A resource with no class, or whose class value can't be read as subjects, has nothing to be
  // checked against and passes.
  if (!is_a) return std::nullopt;
  auto classes = is_a->get().to_subjects();
  if (!classes) return std::nullopt;
  for (const auto& class_subject : *classes) {
    auto class_resource = store.get_resource(Subject::from_raw(class_subject));
    // A class that can't be loaded is skipped, so its constraints aren't enforced in this call.
    if (!class_resource) continue;
    auto constraints = constraints_of(*class_resource);
    // One malformed declaration must not block each resource of that class, so it is logged and
    // the remaining classes are still checked.
    if (!constraints) {
      detail::library_log().warn("Skipping constraints of {}: {}", class_subject, constraints.error().message);
      continue;
    }
    // The error case is handled above; this tests the optional inside, which is empty when the
    // class declares no constraints.
    if (!*constraints) continue;
    for (const auto& [property, constraint] : **constraints) {
      auto value = resource.get(property);
      // The constraint's key is canonical, but the resource may still store the property under its
      // legacy spelling, so that is tried second.
      if (!value) value = resource.get(identifiers::to_legacy_scheme(property));
      // An absent property breaks nothing here; constraints speak only about values that are
      // present.
      if (!value) continue;
      auto json = value_to_json(value->get());
      if (!json) continue;
      auto breach = check_json(constraint, *json);
      if (!breach) continue;
      auto class_label = class_resource->get(urls::SHORTNAME);
      // A finished message reads, for example, "Value for name breaks maxLength on class Person:
      // length 12 is above 10". Returning here leaves later properties and classes unchecked.
      return fmt::format("Value for {} breaks {} on class {}: {}", shortname_of(store, property), breach->keyword,
                         class_label ? class_label->get().to_string() : class_subject, breach->message);
    }
  }
  return std::nullopt;
}

}  // namespace quillet::class_constraints
