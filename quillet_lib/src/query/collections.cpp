/*
 * Answers a read of a collection resource by running a query and writing one page of its results
 * onto that resource. The class extender passes the resource and the URL's query string to
 * construct_collection_from_params, which fills a builder from the stored properties first and
 * from the parameters second, so that a request can override what is stored. collect_members then
 * turns the builder into a store query and works out the paging, and add_to_resource writes the
 * outcome back. An error at any step ends the request and is returned to the caller.
 */
#include "quillet/query/collections.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "json/read.hpp"
#include "json/record.hpp"
#include "quillet/base/identifiers.hpp"
#include "quillet/query/matching.hpp"
#include "quillet/store/storelike.hpp"
#include "quillet/base/urls.hpp"
#include "url/url.hpp"

namespace quillet::collections {

namespace {

// Takes the part after "/properties/", which may itself hold a slash: "collection/value" ends in
// "/properties/collection/value".
std::string prop(std::string_view path) { return std::string(urls::VOCABULARY_ORIGIN) + "/properties/" + std::string(path); }

// One entry of the `filters` parameter. op stays empty when the object form leaves out the
// operator, and that absence is passed on to filter_operator_from_str.
struct FilterParam {
  std::string property;
  std::string value;
  std::optional<std::string> op;
};
constexpr json::Field filter_param_fields[] = {
    json::field<&FilterParam::property>("property"),
    json::field<&FilterParam::value>("value"),
    json::field<&FilterParam::op>("operator", json::Presence::required),
};
// The array form holds all three elements; the object form may leave out
// the operator.
constexpr json::Field filter_param_object_fields[] = {
    json::field<&FilterParam::property>("property"),
    json::field<&FilterParam::value>("value"),
    json::field<&FilterParam::op>("operator"),
};
constexpr json::RecordTable filter_param_table{"FilterParam", filter_param_object_fields};
constexpr json::RecordTable filter_param_array_table{"FilterParam", filter_param_fields};

bool json_read(json::Input& in, FilterParam& out) {
  // Peeking tells the two forms apart before anything is read: an array goes to the table that
  // demands the operator, anything else to the object table, which also reports wrong types.
  // Writing uses the object form.
  if (in.peek() == json::Token::array) {
    if (!json::read_record(in, filter_param_array_table, &out)) return false;
    return true;
  }
  return json::read_record(in, filter_param_table, &out);
}
void json_write(json::Writer& out, const FilterParam& p) { json::write_record(out, filter_param_table, &p); }

Result<bool> parse_bool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return fail("provided string was not `true` or `false`");
}

Result<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  // One leading plus is allowed. A minus is not stripped, so it fails below as an invalid digit.
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fail("invalid digit found in string");
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. With v at
    // 1844674407370955161 a next digit of 5 still fits and gives the maximum 18446744073709551615;
    // a 6 lowers the bound to 1844674407370955160 and is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return fail("number too large to fit in target type");
    v = v * 10 + d;
  }
  return v;
}

// frame is a format string with one {} for the reader's error, so literal braces in it must be
// doubled. It is a run-time argument, which is why it needs fmt::runtime and gets no compile-time
// check.
template <class T>
Result<T> read_json_param(std::string_view text, std::string_view frame) {
  auto read = json::from_text<T>(text);
  if (!read) return fail(fmt::format(fmt::runtime(frame), read.error().display()));
  return std::move(*read);
}

// A missing property counts as false, but a stored value that is not a Boolean is an error.
Result<bool> stored_switch(const Resource& resource, std::string_view property) {
  auto held = resource.get(property);
  if (!held) return false;
  return held->get().to_bool();
}

}  // namespace

// Only filters on a property known to hold links are rewritten; without a property, or when its
// record cannot be loaded, the text is kept as it is. The result is a String even for a link, in
// the canonical form that the reference index entries also use.
Value delocalize_filter_value(Storelike& store, std::string_view text, std::optional<std::string_view> property) {
  if (!property) return Value::string(std::string(text));
  auto record = store.get_property(*property);
  if (!record || (record->data_type.kind() != DataType::Kind::QuilletUrl &&
                  record->data_type.kind() != DataType::Kind::ResourceArray))
    return Value::string(std::string(text));
  auto base = store.get_base_domain();
  // When delocalize gives no result the original text is used, so a value it does not handle can
  // still be matched.
  std::string local = Subject::delocalize(text, base).value_or(std::string(text));
  return Value::string(identifiers::canonicalize_scheme(local));
}

Result<Collection> Collection::collect_members(const CollectionBuilder& b, Storelike& store, const ForAgent& agent) {
  // Has to come before the query and the page count below, which divides by page_size.
  if (b.page_size == 0) return fail("Page size must be greater than 0");
  Query q;
  q.property = b.property;
  if (b.value) q.value = delocalize_filter_value(store, *b.value, b.property);
  q.filters = b.filters;
  // Only String values are rewritten; filters with a value of another kind, or lacking a property
  // or value, go to the store unchanged.
  for (auto& term : q.filters)
    if (term.property && term.value && term.value->kind() == Value::Kind::String)
      term.value = delocalize_filter_value(store, term.value->as_text(), *term.property);
  q.limit = static_cast<std::size_t>(b.page_size);
  std::uint64_t offset = 0;
  // Pages count from 0, so page 2 with 30 per page starts at offset 60. A product beyond 64 bits
  // is set to the maximum, because a wrapped one could land on an early page and return the wrong
  // members.
  if (__builtin_mul_overflow(b.current_page, b.page_size, &offset)) offset = std::numeric_limits<std::uint64_t>::max();
  q.offset = static_cast<std::size_t>(offset);
  q.sort_by = b.sort_by;
  q.sort_desc = b.sort_desc;
  q.include_external = b.include_external;
  q.include_nested = b.include_nested;
  q.for_agent = agent;
  q.drive = b.drive;
  q.expression_filters = b.expression_filters;
  q.aggregation = b.aggregation;
  auto result = store.query(q);
  if (!result) return std::unexpected(result.error());

  Collection c;
  c.subject = b.subject;
  c.property = b.property;
  c.value = b.value;
  c.sort_by = b.sort_by;
  c.name = b.name;
  c.sort_desc = b.sort_desc;
  c.include_nested = b.include_nested;
  c.include_external = b.include_external;
  c.page_size = b.page_size;
  c.current_page = b.current_page;
  c.total_members = result->count;
  // A part-filled last page counts as a page: 61 members at 30 per page give 2.03, rounded up to
  // 3.
  double pages = std::ceil(static_cast<double>(result->count) / static_cast<double>(b.page_size));
  // The literal is 2 to the power 64. Converting a double that large to a 64-bit integer is
  // undefined, so it is capped before the cast.
  c.total_pages = pages <= 0 ? 0
                  : pages >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                    : static_cast<std::uint64_t>(pages);
  for (const auto& s : result->subjects) c.members.push_back(s.to_string());
  // Full resources are handed on only if asked for; otherwise the caller sees an empty optional
  // and answers with the collection alone.
  if (b.include_nested) c.member_resources = std::move(result->resources);
  c.aggregates = std::move(result->aggregates);
  // Can only be tested after the query, as the page count depends on it. An empty result has 0
  // pages, and page 0 still passes.
  if (c.current_page > c.total_pages)
    return fail(fmt::format("Page number out of bounds, got {}, max {}", c.current_page, c.total_pages));
  return c;
}

// Writes the properties one after another and stops at the first failure, so the resource may then
// hold part of the new values. Optional fields that are empty and switches that are false write
// nothing.
Status Collection::add_to_resource(Resource& resource, Storelike& store) const {
  // Reduces the result of the different setters to a plain Status; the auto parameter lets one
  // lambda accept them all.
  auto check = [](auto written) -> Status {
    if (!written) return std::unexpected(written.error());
    return {};
  };
  if (auto s = check(resource.set(prop("collection/members"), Value::from_texts(members), store)); !s) return s;
  if (property)
    if (auto s = check(resource.set_string(prop("collection/property"), *property, store)); !s) return s;
  if (include_nested)
    if (auto s = check(resource.set_string(prop("collection/includeNested"), "true", store)); !s) return s;
  if (include_external)
    if (auto s = check(resource.set_string(prop("collection/includeExternal"), "true", store)); !s) return s;
  if (value)
    if (auto s = check(resource.set_string(prop("collection/value"), *value, store)); !s) return s;
  if (name)
    if (auto s = check(resource.set_string(prop("name"), *name, store)); !s) return s;
  auto integer = [](std::uint64_t n) { return Value::integer(static_cast<std::int64_t>(n)); };
  if (auto s = check(resource.set(prop("collection/totalMembers"), integer(total_members), store)); !s) return s;
  if (!aggregates.empty()) {
    // The outcomes are available as JSON text, so they are parsed back into a tree to be stored as
    // a Json value.
    auto tree = json::parse(aggregate_outcomes_json(aggregates));
    if (!tree) return fail("Could not serialize the collection's aggregates: " + tree.error().display());
    if (auto s = check(resource.set_unsafe(prop("collection/aggregates"), Value::json(std::move(*tree)))); !s) return s;
  }
  if (auto s = check(resource.set(std::string(urls::IS_A), Value::from_texts({std::string(urls::COLLECTION_CLASS)}),
                                  store));
      !s)
    return s;
  if (auto s = check(resource.set(prop("collection/totalPages"), integer(total_pages), store)); !s) return s;
  if (auto s = check(resource.set(prop("collection/currentPage"), integer(current_page), store)); !s) return s;
  return check(resource.set(prop("collection/pageSize"), integer(page_size), store));
}

// Stored properties are read before the query parameters, and that order is what lets a parameter
// win. The resource is changed in place; the returned list holds the member resources, and is
// empty as an optional when nested members were not requested.
Result<std::optional<std::vector<Resource>>> construct_collection_from_params(Storelike& store,
                                                                             std::string_view query_text,
                                                                             Resource& resource,
                                                                             const ForAgent& agent) {
  CollectionBuilder b;
  if (auto held = resource.get(prop("collection/property"))) b.property = held->get().to_string();
  if (auto held = resource.get(prop("collection/pageSize"))) {
    auto n = held->get().to_int();
    if (!n) return std::unexpected(n.error());
    // A negative stored size would turn into a huge number in the unsigned field, so 30 is used
    // instead. A stored 0 is passed on and refused by collect_members.
    b.page_size = *n < 0 ? 30 : static_cast<std::uint64_t>(*n);
  }
  if (auto held = resource.get(prop("collection/value"))) b.value = held->get().to_string();
  if (auto held = resource.get(prop("name"))) b.name = held->get().to_string();
  auto nested = stored_switch(resource, prop("collection/includeNested"));
  if (!nested) return std::unexpected(nested.error());
  b.include_nested = *nested;
  auto external = stored_switch(resource, prop("collection/includeExternal"));
  if (!external) return std::unexpected(external.error());
  b.include_external = *external;

  // Parameters are applied in the order given, so a repeated key overrides its earlier value. For
  // `filters` too, the later list replaces the former one and is not added to it.
  for (auto& [key, value] : url::parse_form_urlencoded(query_text)) {
    if (key == "property") {
      b.property = value;
    } else if (key == "value") {
      b.value = value;
    } else if (key == "sort_by") {
      b.sort_by = value;
    } else if (key == "sort_desc" || key == "include_nested" || key == "include_external") {
      auto flag = parse_bool(value);
      if (!flag) return std::unexpected(flag.error());
      (key == "sort_desc" ? b.sort_desc : key == "include_nested" ? b.include_nested : b.include_external) = *flag;
    } else if (key == "current_page" || key == "page_size") {
      auto n = parse_u64(value);
      if (!n) return std::unexpected(n.error());
      (key == "current_page" ? b.current_page : b.page_size) = *n;
    } else if (key == "drive") {
      b.drive = Subject::from_raw(value);
    } else if (key == "filters") {
      auto params = read_json_param<std::vector<FilterParam>>(
          value, "Invalid `filters` param (expected JSON array of {{property, value, operator?}}): {}");
      if (!params) return std::unexpected(params.error());
      b.filters.clear();
      // Values enter as Strings, which is the kind collect_members looks for when it rewrites
      // links in filters.
      for (auto& p : *params)
        b.filters.push_back(PropVal{std::move(p.property), Value::string(std::move(p.value)),
                                    filter_operator_from_str(p.op ? std::optional<std::string_view>(*p.op)
                                                                  : std::nullopt)});
    } else if (key == "expression_filters") {
      auto filters = read_json_param<std::vector<ExpressionFilter>>(
          value, "Invalid `expression_filters` param (expected JSON array of {{expression, operator?, value}}): {}");
      if (!filters) return std::unexpected(filters.error());
      b.expression_filters = std::move(*filters);
    } else if (key == "aggregation") {
      auto aggregation = read_json_param<Aggregation>(
          value,
          "Invalid `aggregation` param (expected JSON {{aggregates: [{{property?, function}}], group_by?}}): {}");
      if (!aggregation) return std::unexpected(aggregation.error());
      b.aggregation = std::move(*aggregation);
    } else {
      // An unknown key is an error, so a misspelled parameter does not silently return unfiltered
      // results.
      return fail("Invalid query param: " + key);
    }
  }
  b.subject = resource.subject().to_string();
  // Runs after the loop so that an explicit `drive` parameter takes precedence over the one
  // derived from the subject.
  if (!b.drive) b.drive = query_match::drive_prefix_from_subject(resource.subject());

  auto collection = Collection::collect_members(b, store, agent);
  if (!collection) return std::unexpected(collection.error());
  if (auto written = collection->add_to_resource(resource, store); !written) return std::unexpected(written.error());
  return std::move(collection->member_resources);
}

ClassExtender get_collection_class_extender() {
  ClassExtenderBuilder builder;
  builder.name = "collection";
  builder.on_resource_get = std::make_shared<const std::function<Result<ResourceResponse>(GetExtenderContext&)>>(
      [](GetExtenderContext& context) -> Result<ResourceResponse> {
        const auto& query = context.url.url().query();
        // A URL without a query gives an empty text, leaving the stored settings in force. The
        // call writes into context.resource, so the responses below must be built after it.
        auto members = construct_collection_from_params(context.store, query ? *query : std::string_view(),
                                                        context.resource, context.for_agent);
        if (!members) return std::unexpected(members.error());
        // Tests the optional, not the list: a nested request without members still answers with an
        // included list, though an empty one.
        if (!*members) return context.resource;
        return ResourceWithIncluded{context.resource, std::move(**members)};
      });
  return std::move(builder).classes({std::string(urls::COLLECTION_CLASS)}).build();
}

}  // namespace quillet::collections
