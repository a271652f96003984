#pragma once
// The keys of the three index tables: prop_val_sub_index (property, value,
// subject), reference_index_v1 (value, property, subject, for values that
// name a resource) and members_index_v6 (query id, sort segment, subject),
// the order-preserving sort segment, the readers that turn keys back into
// records, and the lookups over the two atom indexes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/model/atoms.hpp"
#include "quillet/kv/kv_store.hpp"
#include "quillet/base/errors.hpp"
#include "quillet/query/query_filter.hpp"

namespace quillet::query_index {

inline constexpr char kSeparator = '\xff';

// The vocabulary's "/properties/" prefix becomes the byte 0x01.
std::string property_key_part(std::string_view property);
Result<std::string> property_from_key_part(std::string_view part);

std::string propvalsub_key(const IndexAtom& atom);
std::string valpropsub_key(const IndexAtom& atom);
// The parts of a prop_val_sub_index key, as views into it, checked as the
// reader below checks them.
struct PropValSubKey {
  std::string_view property_part, ref_value, sort_value, subject;
};
// `checked`: a leading run of whole parts (separators included) that is the
// same as on a key already split without error, so its parts are not checked
// again; a walk over one prefix checks the prefix once.
Result<PropValSubKey> split_prop_val_sub_key(std::string_view key, std::size_t checked = 0);
// The key prefix of a property's entries (and of one value's).
std::string prop_val_sub_prefix(std::string_view property, const Value* value);
Result<IndexAtom> prop_val_sub_key_to_index_atom(std::string_view key, std::optional<std::string_view> base);
Result<IndexAtom> val_prop_sub_key_to_index_atom(std::string_view key);

// The removes of the atom's keys in the older layout (full property URL,
// sort value always written): reference_index_v1 first, then prop_val_sub_index.
void remove_atom_from_legacy_indexes(const IndexAtom& atom, std::vector<db::Operation>& ops);

// Whether a reference value names a resource (and so goes to reference_index_v1).
bool is_reference_value(std::string_view ref_value);
// Appends the reference_index_v1 insert of the atom when its value names a resource.
void add_atom_to_valpropsub_index(const IndexAtom& atom, std::vector<db::Operation>& ops);

// The sort segment: 05 none; 10 bool; 20 + 8 order-preserving bytes for
// numbers; 30 + cut, lower-cased text with 00 written 00 FF.
std::string encode_sort_value(const Value* value);
inline std::string encode_sort_value(const std::optional<Value>& value) {
  return encode_sort_value(value ? &*value : nullptr);
}

// Query id, sort segment, 00 00, subject with its identifier scheme canonical.
std::string members_key(const QueryId& id, std::string_view sort_key, std::string_view subject);
struct MembersKey {
  QueryId id;
  std::string_view sort_segment;
  std::string_view subject;
};
Result<MembersKey> parse_members_key(std::string_view key);
Result<std::pair<QueryId, std::string>> parse_members_key_id_subject(std::string_view key);

// Index atoms of a property (and value), in key order; unreadable keys and
// read errors appear as error items.
std::vector<Result<IndexAtom>> find_in_prop_val_sub_index(db::KvStore& kv, std::string_view property,
                                                          const Value* value,
                                                          std::optional<std::string_view> base);
// Index atoms that reference the value (through the property, when given).
std::vector<Result<IndexAtom>> find_in_val_prop_sub_index(db::KvStore& kv, const Value& value,
                                                          std::optional<std::string_view> property);

}  // namespace quillet::query_index
