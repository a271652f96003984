#pragma once
// The vocabulary every store starts from: the base property and class
// records built in code, and the built-in JSON-QD documents compiled into the
// library. A fingerprint of both tells whether a store holds the current ones.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillet/base/errors.hpp"
#include "quillet/resources/schema.hpp"

namespace quillet {

class Storelike;

namespace populate {

struct DefaultDocument {
  std::string_view name;  // "default_store.json", ...
  std::string_view text;  // the JSON-QD text, byte for byte as built in
};

// The 21 base properties and the 6 base classes, in their fixed order.
std::pair<std::vector<Property>, std::vector<Class>> base_models();
// The fourteen built-in documents in import order.
const std::vector<DefaultDocument>& default_documents();
// 64 lower-case hex digits of a BLAKE3 hash over the base records and the
// documents; changes with any record, document, name or their order.
std::string defaults_fingerprint();

// Seeds the store when its stored fingerprint differs from the current one;
// everything goes into one batch, the fingerprint last.
Status bootstrap(Storelike& store);
// The seeding itself: base records, documents and fingerprint in one batch.
Status seed_defaults(Storelike& store);
// Writes the base records that are not stored yet; stored ones stay as they are.
Status populate_base_models(Storelike& store);
// Imports the documents; a stored resource only gains what it lacks.
Status populate_default_store(Storelike& store);

}  // namespace populate
}  // namespace quillet
