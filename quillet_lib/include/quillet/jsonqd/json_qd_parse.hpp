#pragma once
// Module jsonqd: reading JSON-QD documents into resources, import identity,
// fetching a resource from its server, and the store's fetch and import
// defaults (storelike_defaults.cpp). May use commits/ and every module
// beneath it.
//
// Reading JSON-QD documents into resources and writing them to a store as
// the parse options' save mode says. Objects are read with their members in
// byte order of their keys, so "@id" comes before every property URL and, of
// several faulty members, the first in that order is the one reported.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "quillet/base/errors.hpp"
#include "quillet/identity/parse_options.hpp"
#include "quillet/resources/resources.hpp"

namespace quillet {

class Storelike;

namespace parse {

// A root object yields one resource, a root array one per element, read one
// after another (Property definitions and the parents they name by local id
// first); the first failure ends the read, and what was written stays.
Result<std::vector<Resource>> parse_json_qd_string(std::string_view text, Storelike& store, const ParseOpts& opts);

// One object to a resource, stored as the save mode says: not at all, whole,
// merged into the stored record (only the properties it lacks), or signed by
// `opts.signer` and applied as a commit. `preassigned` is a subject the
// caller already reserved for it.
Result<Resource> parse_json_qd_map_to_resource(const std::optional<std::string>& preassigned, Storelike& store,
                                               const ParseOpts& opts, const json::Value& object);

// One member to (property URL, value), typed by the property's datatype.
// `subject` only appears in error texts.
Result<std::pair<std::string, Value>> parse_propval(const json::Value& value, std::string_view key,
                                                    const std::optional<std::string>& subject, Storelike& store,
                                                    const ParseOpts& opts);
// A reference to a subject text: a known local id, a URL-like text as it
// stands, or a local id below the options' parent.
Result<std::string> try_to_subject(std::string_view reference, std::string_view property, Storelike& store,
                                   const ParseOpts& opts);
// A nested object to the property map of an anonymous resource.
Result<PropVals> parse_anonymous_resource(const json::Value& object, const std::optional<std::string>& subject,
                                          Storelike& store, const ParseOpts& opts);
// The stored resource below `parent` (at any depth) that carries the local id.
Result<std::optional<std::string>> find_existing_by_local_id(Storelike& store, const Subject& parent,
                                                             std::string_view local_id);

// An object whose class list (an array) names the Property class.
bool object_is_property(const json::Value& value);
// Copies of the items, each Property's parent named by local id placed at the
// front, and items equal to one already placed left out.
std::vector<json::Value> pull_parents_of_props_to_front(const std::vector<json::Value>& items);
// Rewrites every object key that names a reserved local id to its subject.
void resolve_reserved_local_id_keys(std::vector<json::Value>& items,
                                    const std::map<std::string, std::string>& subjects);

}  // namespace parse
}  // namespace quillet
