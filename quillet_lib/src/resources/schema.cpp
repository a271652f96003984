/*
 * Converts Property and Class definitions between plain structs and Resource objects, and writes
 * them as JSON text. Reading takes mandatory texts through text_of and optional lists through
 * list_of, and the first error ends the conversion. Writing collects property and value pairs and
 * stores them through set_all, so they also enter the new Resource's pending commit. The
 * write_json methods build their objects by hand in a fixed key order and rely on json::quoted for
 * the strings.
 */
#include "quillet/resources/schema.hpp"

#include "json/write.hpp"
#include "quillet/resources/resources.hpp"
#include "quillet/base/urls.hpp"

namespace quillet {
namespace {

// Passes on the error for a missing property, which is what makes a field mandatory. The kind of
// value is not checked: whatever is there is taken in its text form.
Result<std::string> text_of(const Resource& r, std::string_view property) {
  auto v = r.get(property);
  if (!v) return std::unexpected(v.error());
  return v->get().to_string();
}

// Absent: an empty list (or none); present: its subject texts.
Result<std::optional<std::vector<std::string>>> list_of(const Resource& r, std::string_view property) {
  auto v = r.get(property);
  // Absence is a success holding nullopt, while a value that is present but cannot be read as
  // subjects is an error. Callers can therefore treat a missing list as normal without hiding a
  // malformed one.
  if (!v) return std::optional<std::vector<std::string>>{};
  auto subjects = v->get().to_subjects();
  if (!subjects) return std::unexpected(subjects.error());
  return std::optional<std::vector<std::string>>(std::move(*subjects));
}

// The comma goes before every item but the first, so no items give [] and two give ["a","b"].
void write_string_array(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += json::quoted(items[i]);
  }
  out += ']';
}

// Stops at the first refused value and leaves the earlier ones set in r; both callers then return
// the error and drop r. The list is taken by value so that its values can be moved out.
Status set_all(Resource& r, std::vector<std::pair<std::string_view, Value>> values) {
  for (auto& [property, value] : values)
    if (auto s = r.set_unsafe(std::string(property), std::move(value)); !s) return std::unexpected(s.error());
  return {};
}

}  // namespace

Result<Property> Property::from_resource(Resource resource) {
  Property p;
  auto datatype = text_of(resource, urls::DATATYPE_PROP);
  if (!datatype) return std::unexpected(datatype.error());
  p.data_type = datatype::match_datatype(*datatype);
  auto shortname = text_of(resource, urls::SHORTNAME);
  if (!shortname) return std::unexpected(shortname.error());
  p.shortname = std::move(*shortname);
  auto description = text_of(resource, urls::DESCRIPTION);
  if (!description) return std::unexpected(description.error());
  p.description = std::move(*description);
  // The class type is optional: when it is missing the field stays unset and write_json puts null.
  if (auto classtype = resource.get(urls::CLASSTYPE_PROP)) p.class_type = classtype->get().to_string();
  // Here the difference between absent and empty is kept: an absent property leaves nullopt,
  // written as null, while an empty list is written as [].
  auto allows = list_of(resource, urls::ALLOWS_ONLY);
  if (!allows) return std::unexpected(allows.error());
  p.allows_only = std::move(*allows);
  p.subject = resource.subject().to_string();
  return p;
}

Result<Class> Class::from_resource(Resource resource) {
  Class c;
  auto requires_list = list_of(resource, urls::REQUIRES);
  if (!requires_list) return std::unexpected(requires_list.error());
  // For a class, an absent list and an empty one mean the same, so both become an empty vector.
  c.requires_ = requires_list->value_or(std::vector<std::string>{});
  auto recommends = list_of(resource, urls::RECOMMENDS);
  if (!recommends) return std::unexpected(recommends.error());
  c.recommends = recommends->value_or(std::vector<std::string>{});
  auto shortname = text_of(resource, urls::SHORTNAME);
  if (!shortname) return std::unexpected(shortname.error());
  c.shortname = std::move(*shortname);
  auto description = text_of(resource, urls::DESCRIPTION);
  if (!description) return std::unexpected(description.error());
  c.description = std::move(*description);
  c.subject = resource.subject().to_string();
  return c;
}

Result<Resource> Property::to_resource() const {
  Resource r(subject);
  std::vector<std::pair<std::string_view, Value>> values;
  values.emplace_back(urls::IS_A, Value::resource_array({SubResource::from_text(urls::PROPERTY_CLASS)}));
  values.emplace_back(urls::SHORTNAME, Value::slug(shortname));
  values.emplace_back(urls::DESCRIPTION, Value::string(description));
  values.emplace_back(urls::DATATYPE_PROP, Value::quillet_url(Subject::from_raw(data_type.to_string())));
  // Left out when unset, so that from_resource finds no property and leaves the field unset again.
  if (class_type) values.emplace_back(urls::CLASSTYPE_PROP, Value::quillet_url(Subject::from_raw(*class_type)));
  if (auto s = set_all(r, std::move(values)); !s) return std::unexpected(s.error());
  return r;
}

Result<Resource> Class::to_resource() const {
  Resource r(subject);
  std::vector<std::pair<std::string_view, Value>> values;
  values.emplace_back(urls::IS_A, Value::resource_array({SubResource::from_text(urls::CLASS_CLASS)}));
  values.emplace_back(urls::SHORTNAME, Value::slug(shortname));
  values.emplace_back(urls::DESCRIPTION, Value::string(description));
  // Empty lists are not stored. from_resource reads the missing property back as an empty vector,
  // so nothing is lost.
  if (!requires_.empty()) values.emplace_back(urls::REQUIRES, Value::from_texts(requires_));
  if (!recommends.empty()) values.emplace_back(urls::RECOMMENDS, Value::from_texts(recommends));
  if (auto s = set_all(r, std::move(values)); !s) return std::unexpected(s.error());
  return r;
}

// Appends to out without clearing it, so the object can be written into a larger text. Unset
// fields are written as null rather than skipped, which keeps the set of keys the same for every
// property.
void Property::write_json(std::string& out) const {
  out += "{\"class_type\":";
  out += class_type ? json::quoted(*class_type) : "null";
  // to_json must already return valid JSON text, since its result goes in without quoting.
  out += ",\"data_type\":" + data_type.to_json();
  out += ",\"shortname\":" + json::quoted(shortname);
  out += ",\"subject\":" + json::quoted(subject);
  out += ",\"description\":" + json::quoted(description);
  out += ",\"allows_only\":";
  if (allows_only)
    write_string_array(out, *allows_only);
  else
    out += "null";
  out += '}';
}

// Both lists are plain vectors, so they are written as arrays, [] when empty, and never as null.
void Class::write_json(std::string& out) const {
  out += "{\"requires\":";
  write_string_array(out, requires_);
  out += ",\"recommends\":";
  write_string_array(out, recommends);
  out += ",\"shortname\":" + json::quoted(shortname);
  out += ",\"description\":" + json::quoted(description);
  out += ",\"subject\":" + json::quoted(subject);
  out += '}';
}

}  // namespace quillet
