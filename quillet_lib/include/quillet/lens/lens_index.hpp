#pragma once
// The store's table of active lenses: which lenses read or write a property,
// and the values a property map gains through them. An index is never
// changed while shared: the store copies it, changes the copy and swaps its
// pointer, so readers use a snapshot without locks.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quillet/lens/lens.hpp"
#include "quillet/resources/store_services.hpp"

namespace quillet {
class Storelike;
}

namespace quillet::lens {

// One active lens; every text in the canonical identifier scheme.
struct LensEntry {
  std::string subject;
  std::string from;
  std::string to;
  Transform transform;
  std::string parent;  // the lens's ontology, which also owns `to`
  std::optional<DataType> from_datatype;  // none when the property is not stored or has no datatype
  std::optional<DataType> to_datatype;
};

// A lens resource as an entry: its identity checked, its transform read,
// its target property loaded from the store and owned by the lens's parent.
Result<LensEntry> build_entry(Storelike& store, const Resource& lens);

class LensIndex final : public ::quillet::LensIndex {
 public:
  using Entry = std::shared_ptr<const LensEntry>;

  // Adds the entry, replacing one with the same subject.
  void insert(LensEntry entry);
  // Removes the lens with that subject, if there is one.
  void remove(std::string_view subject);
  // The lenses that read or write the property (empty when none).
  const std::vector<Entry>& lenses_for(std::string_view property) const;
  bool touches(std::string_view property) const { return !lenses_for(property).empty(); }
  bool empty() const { return by_subject_.empty(); }

  // Per target property, the value lenses derive from the given values and
  // the lens that derived it: forward where only `from` has a value, backward
  // where only `to` has. Lenses are taken in subject order; the first to
  // reach a target keeps it.
  std::map<std::string, std::pair<json::Value, Entry>> derive(const std::map<std::string, json::Value>& json_props) const;

  std::vector<std::string> apply_propvals(PropVals& propvals) const override;
  std::vector<std::string> lens_properties() const override;

 private:
  std::unordered_map<std::string, std::vector<Entry>> by_property_;
  std::unordered_map<std::string, Entry> by_subject_;
};

}  // namespace quillet::lens
