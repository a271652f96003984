// Resource operations that go through the store: schema-checked writes and
// the walks along parent and class links.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "quillet/store/storelike.hpp"
#include "quillet/base/urls.hpp"
#include "base/log_targets.hpp"
#include "model/values_internal.hpp"

namespace quillet {
namespace {

// A parent chain longer than this is treated as ending there: data arriving
// by sync can form chains (and cycles) that commit validation never saw.
constexpr int kMaxParentDepth = 512;

bool listed(const std::vector<std::string>& allowed, const std::string& text) {
  return std::find(allowed.begin(), allowed.end(), text) != allowed.end();
}

}  // namespace

// Checks the value against the property's record in the store, first the list of allowed values
// and then the datatype, and writes it when both pass. On failure the resource is left unchanged.
// The value is not converted; set_string is the way in for plain text.
Result<std::reference_wrapper<Resource>> Resource::set(std::string property, Value value, Storelike& store) {
  auto record = store.get_property(property);
  if (!record) return std::unexpected(record.error());
  // An empty list counts as no restriction, the same as no list at all; otherwise such a property
  // could take no single value.
  if (record->allows_only && !record->allows_only->empty()) {
    const auto& allowed = *record->allows_only;
    bool ok = true;
    std::string shown;
    // An array is judged item by item, not as one text. With a, b allowed, the value [a, c] is
    // refused and shown as "a,c", while an empty array passes because it has no item to object to.
    if (value.kind() == Value::Kind::ResourceArray) {
      std::vector<std::string> texts;
      for (const auto& item : value.as_array()) texts.push_back(item.to_string());
      ok = std::all_of(texts.begin(), texts.end(), [&](const std::string& t) { return listed(allowed, t); });
      for (size_t i = 0; i < texts.size(); ++i) shown += (i ? "," : "") + texts[i];
    } else {
      shown = value.to_string();
      ok = listed(allowed, shown);
    }
    if (!ok)
      return fail(fmt::format("Property '{}' does not allow value '{}'. Allowed: {}", property, shown,
                              detail::list_form(allowed)));
  }
  DataType got = value.datatype();
  if (got != record->data_type)
    return fail(fmt::format("Datatype for subject '{}', property '{}', value '{}' did not match. Wanted '{}', got '{}'",
                            subject_.to_string(), property, value.to_string(), record->data_type.to_string(),
                            got.to_string()));
  return set_unsafe(std::move(property), std::move(value));
}

// Parses the text as the datatype the property's record names, so the stored value has the
// declared type by construction and needs no comparison afterwards. Text that does not parse as
// that type is returned as an error.
Result<std::reference_wrapper<Resource>> Resource::set_string(std::string property, std::string_view text,
                                                              Storelike& store) {
  auto record = store.get_property(property);
  if (!record)
    return fail(fmt::format("Failed setting propval for '{}' because property '{}' could not be found. {}",
                            subject_.to_string(), property, record.error().message));
  auto value = Value::new_value(text, record->data_type);
  if (!value) return std::unexpected(value.error());
  return set_unsafe(std::move(property), std::move(*value));
}

// Loads the direct parent. A resource without a parent value is an error here too, so callers that
// walk upwards take any failure as the end of the chain.
Result<Resource> Resource::get_parent(Storelike& store) const {
  auto parent_value = get(urls::PARENT);
  if (!parent_value)
    return fail(fmt::format("Parent of {} not found: {}", subject_.to_string(), parent_value.error().message));
  std::string parent_text = parent_value->get().to_string();
  auto parent = store.get_resource(Subject::from_raw(parent_text));
  if (!parent) {
    // The store's error is copied and its message alone is replaced, so whatever else it carries
    // still reaches the caller.
    QuilletError e = parent.error();
    e.message = fmt::format("Parent of {} ({}) not found: {}", subject_.to_string(), parent_text, e.message);
    return std::unexpected(std::move(e));
  }
  // Catches a resource that names itself as parent. Longer loops, such as A to B to A, pass this
  // test, which is why code that walks the chain keeps its own set of visited subjects.
  if (parent->subject() == subject_)
    return fail(fmt::format("There is a circular relationship in {} (parent = same resource).", subject_.to_string()));
  return std::move(*parent);
}

// Walks up one parent at a time, starting above the resource itself. The answer is false when the
// candidate is not met, and also when a parent cannot be loaded, so false does not prove that the
// candidate is no ancestor.
bool Resource::has_parent(Storelike& store, std::string_view candidate) const {
  Resource current = *this;
  std::set<std::string> visited{subject_.pure_id()};
  for (int depth = 0; depth < kMaxParentDepth; ++depth) {
    auto parent = current.get_parent(store);
    if (!parent) return false;
    // Compares the full text of the subject, while the cycle check uses the pure id. The candidate
    // must therefore be spelled as the parent's own subject is.
    if (parent->subject().to_string() == candidate) return true;
    // A subject met before closes a cycle: the chain ends here.
    if (!visited.insert(parent->subject().pure_id()).second) return false;
    current = std::move(*parent);
  }
  return false;
}

// Finds children by querying for resources whose parent value is this subject's text, so it
// returns direct children and no deeper descendants.
Result<std::vector<Resource>> Resource::get_children(Storelike& store) const {
  logging::Span span(detail::library_log(), "get_children", {{"self", subject_.to_string()}});
  auto result = store.query(Query::new_prop_val(std::string(urls::PARENT), subject_.to_string()));
  if (!result) return std::unexpected(result.error());
  return std::move(result->resources);
}

Result<std::vector<Class>> Resource::get_classes(Storelike& store) const {
  auto is_a = get(urls::IS_A);
  // A resource without classes is normal and gives an empty list; a value that cannot be read as
  // subjects is an error.
  if (!is_a) return std::vector<Class>{};
  auto subjects = is_a->get().to_subjects();
  if (!subjects) return std::unexpected(subjects.error());
  std::vector<Class> classes;
  for (const auto& class_subject : *subjects) {
    auto record = store.get_class(class_subject);
    if (!record) {
      detail::library_log().warn("Class {} is not available here, so {} is not validated against it: {}",
                                 class_subject, subject_.to_string(), record.error().message);
      // Leaving the class out keeps a resource usable when a class record has not arrived. The
      // price is that check_required_props asks for nothing on behalf of that class.
      continue;
    }
    classes.push_back(std::move(*record));
  }
  return classes;
}

// Tests that each required property is present, not whether its value is of the right type. It
// stops at the first one missing, so a resource lacking several is reported one property at a
// time.
Status Resource::check_required_props(Storelike& store) const {
  auto classes = get_classes(store);
  if (!classes) return std::unexpected(classes.error());
  for (const auto& cls : *classes) {
    detail::library_log().debug("Checking required props for class {} on resource {}", cls.subject,
                                subject_.to_string());
    for (const auto& required : cls.requires_) {
      if (get(required)) continue;
      // Gathered for the log alone; the returned error names just the missing property and the
      // class that requires it.
      std::vector<std::string> present;
      for (const auto& [property, value] : propvals_) present.push_back(property);
      detail::library_log().error("Property {} missing from {}. Resource has properties: {}", required,
                                  subject_.to_string(), detail::list_form(present));
      return fail(fmt::format("Property {} missing. Is required in class {} ", required, cls.subject));
    }
  }
  return {};
}

}  // namespace quillet
