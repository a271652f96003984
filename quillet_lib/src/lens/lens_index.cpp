/*
 * Holds lenses in memory and uses them to fill in properties a resource lacks. build_entry checks
 * a lens resource against its ID and the store and yields an entry with canonical identifiers;
 * insert files that entry under its subject and both its properties. apply_propvals turns a
 * resource's values into JSON, lets derive run the matching transforms, and adds the results that
 * convert to the target's datatype. Lookups compare canonical text, so identifiers are
 * canonicalized before they are used as keys.
 */
#include "quillet/lens/lens_index.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "quillet/base/identifiers.hpp"
#include "quillet/resources/resources.hpp"
#include "quillet/store/storelike.hpp"

namespace quillet::lens {
namespace {

Result<std::string> canonical_text(const Resource& resource, std::string_view property) {
  auto value = resource.get(property);
  if (!value) return std::unexpected(value.error());
  return identifiers::canonicalize_scheme(value->get().to_string());
}

std::optional<DataType> datatype_of(const Resource& property) {
  auto value = property.get(urls::DATATYPE_PROP);
  if (!value) return std::nullopt;
  return datatype::match_datatype(value->get().to_string());
}

// The stored resource of a property, or why there is none.
Result<Resource> stored_property(Storelike& store, std::string_view property) {
  Subject subject = Subject::from_raw(property);
  // Checked first, so a property without a stored copy ends in this error and get_resource is not
  // called for it.
  if (!store.has_stored_resource(subject))
    return fail(fmt::format("Property {} is not in this store", subject.to_string()));
  return store.get_resource(subject);
}

}  // namespace

Result<LensEntry> build_entry(Storelike& store, const Resource& lens) {
  LensEntry entry;
  entry.subject = identifiers::canonicalize_scheme(lens.subject().pure_id());
  if (auto genesis = verify_lens_genesis(entry.subject, lens.propvals()); !genesis)
    return std::unexpected(genesis.error());
  for (auto [field, property] : {std::pair{&entry.from, LENS_FROM}, std::pair{&entry.to, LENS_TO},
                                 std::pair{&entry.parent, urls::PARENT}}) {
    auto text = canonical_text(lens, property);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  auto transform_value = lens.get(LENS_TRANSFORM);
  if (!transform_value) return std::unexpected(transform_value.error());
  auto json = transform_json(transform_value->get());
  if (!json) return std::unexpected(json.error());
  auto transform = Transform::parse(*json);
  if (!transform) return std::unexpected(transform.error());
  entry.transform = std::move(*transform);

  auto to_property = stored_property(store, entry.to);
  if (!to_property) return std::unexpected(to_property.error());
  auto to_parent = canonical_text(*to_property, urls::PARENT);
  if (!to_parent) return std::unexpected(to_parent.error());
  // The target property's own parent must equal the lens's parent; the source property may belong
  // elsewhere.
  if (*to_parent != entry.parent)
    return fail(fmt::format(
        "Lens {} belongs to {}, but {} belongs to {}: a lens only applies within the ontology that owns its target",
        entry.subject, entry.parent, entry.to, *to_parent));
  entry.to_datatype = datatype_of(*to_property);
  // Unlike the target, the source may be missing from the store. from_datatype then stays empty,
  // and a backward result takes its type from the JSON itself.
  if (auto from_property = stored_property(store, entry.from)) entry.from_datatype = datatype_of(*from_property);
  return entry;
}

void LensIndex::insert(LensEntry entry) {
  // Replaces an entry with the same subject; without this step the old one would stay in
  // by_property_ and still be applied.
  remove(entry.subject);
  auto shared = std::make_shared<const LensEntry>(std::move(entry));
  by_property_[shared->from].push_back(shared);
  by_property_[shared->to].push_back(shared);
  by_subject_[shared->subject] = shared;
}

void LensIndex::remove(std::string_view subject) {
  auto found = by_subject_.find(identifiers::canonicalize_scheme(subject));
  if (found == by_subject_.end()) return;
  // This copy keeps the entry alive after the erase, since the loop below still reads its subject.
  Entry entry = found->second;
  by_subject_.erase(found);
  for (auto it = by_property_.begin(); it != by_property_.end();) {
    std::erase_if(it->second, [&](const Entry& e) { return e->subject == entry->subject; });
    // Empty lists are dropped so that lens_properties names just the properties that still have a
    // lens.
    it = it->second.empty() ? by_property_.erase(it) : std::next(it);
  }
}

const std::vector<LensIndex::Entry>& LensIndex::lenses_for(std::string_view property) const {
  static const std::vector<Entry> kNone;
  auto found = by_property_.find(identifiers::canonicalize_scheme(property));
  return found == by_property_.end() ? kNone : found->second;
}

// Runs each lens that has exactly one of its two properties in json_props, whose keys must be
// canonical. Results are not fed to further lenses: with lenses A to B and B to C, a resource
// holding A gains B but not C.
std::map<std::string, std::pair<json::Value, LensIndex::Entry>> LensIndex::derive(
    const std::map<std::string, json::Value>& json_props) const {
  std::map<std::string, std::pair<json::Value, Entry>> derived;
  if (by_subject_.empty()) return derived;
  // Ordered by subject, so which lens wins a contested target does not depend on insertion order.
  // The views point into entries that the mapped pointers keep alive.
  std::map<std::string_view, Entry> candidates;
  for (const auto& [property, value] : json_props)
    for (const Entry& entry : lenses_for(property)) candidates.emplace(entry->subject, entry);
  for (const auto& [subject, entry] : candidates) {
    auto from = json_props.find(entry->from);
    auto to = json_props.find(entry->to);
    bool has_from = from != json_props.end();
    bool has_to = to != json_props.end();
    if (has_from == has_to) continue;
    const std::string& target = has_from ? entry->to : entry->from;
    auto value = has_from ? entry->transform.forward(from->second) : entry->transform.backward(to->second);
    // A lens that yields nothing leaves the target open to the next one by subject.
    if (value && !derived.contains(target)) derived.emplace(target, std::pair{std::move(*value), entry});
  }
  return derived;
}

std::vector<std::string> LensIndex::apply_propvals(PropVals& propvals) const {
  std::vector<std::string> added;
  if (by_subject_.empty()) return added;
  std::map<std::string, json::Value> json_props;
  std::set<std::string> held;  // every property of the map, canonical
  for (const auto& [property, value] : propvals) {
    std::string canonical = identifiers::canonicalize_scheme(property);
    held.insert(canonical);
    if (!touches(canonical)) continue;
    if (auto json = value_to_json(value)) json_props.insert_or_assign(canonical, std::move(*json));
  }
  for (auto& [target, derived] : derive(json_props)) {
    // A held property blocks derivation even when it has no JSON form and so never reached
    // json_props.
    if (held.contains(target)) continue;
    const auto& [json, entry] = derived;
    auto value = json_to_value(json, target == entry->to ? entry->to_datatype : entry->from_datatype);
    if (!value) continue;
    propvals.insert_or_assign(target, std::move(*value));
    added.push_back(target);
  }
  return added;
}

std::vector<std::string> LensIndex::lens_properties() const {
  std::vector<std::string> properties;
  properties.reserve(by_property_.size());
  for (const auto& [property, entries] : by_property_) properties.push_back(property);
  std::sort(properties.begin(), properties.end());
  return properties;
}

}  // namespace quillet::lens
