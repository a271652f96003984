// Saves a progress document under a save schema into a real store and loads
// it back: the document must come back exactly as sent (the order of an
// object's members aside). The first four input bytes pick the datatypes of
// the schema's fields "a", "b", "c" and "d"; the rest is the document's JSON
// text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_store.hpp"
#include "joviad/store/store.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "quillet/base/urls.hpp"

namespace {

namespace store = joviad::store;

const std::string kVocabulary(quillet::urls::VOCABULARY_ORIGIN);
const std::string kDatatypes[] = {
    kVocabulary + "/datatypes/quilletURL", kVocabulary + "/datatypes/boolean",   kVocabulary + "/datatypes/date",
    kVocabulary + "/datatypes/integer",    kVocabulary + "/datatypes/float",     kVocabulary + "/datatypes/markdown",
    kVocabulary + "/datatypes/resourceArray", kVocabulary + "/datatypes/slug",   kVocabulary + "/datatypes/string",
    kVocabulary + "/datatypes/timestamp",  kVocabulary + "/datatypes/uri",       kVocabulary + "/datatypes/json",
    kVocabulary + "/datatypes/crdtdoc",    kVocabulary + "/datatypes/localizedText", "https://example.com/unknown"};
constexpr std::size_t kKinds = sizeof(kDatatypes) / sizeof(kDatatypes[0]);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  auto sent = json::parse(std::string_view(reinterpret_cast<const char*>(data) + 4, size - 4));
  if (!sent) return 0;
  static store::fuzz::FuzzStore fixture("store_save_schema_fuzz");
  store::Store& s = fixture.get();

  store::schema::SaveSchema schema;
  const char* names[] = {"a", "b", "c", "d"};
  for (int i = 0; i < 4; ++i)
    schema[names[i]] = store::schema::Field{"https://example.com/field/" + std::string(names[i]), kDatatypes[data[i] % kKinds]};
  s.schemas["game"] = schema;

  const std::uint64_t revision = fixture.uses();
  if (auto put = s.put_data("owner", "game", {*sent, revision}); !put) {
    std::fprintf(stderr, "save failed: %s\n", put.error().text.c_str());
    std::abort();
  }
  store::Saved loaded = s.load();

  // A save under a schema loads members in name order, and an empty object
  // with no field stored loads as nothing.
  json::Value expected = *sent;
  json::sort_members(expected);
  auto owner = loaded.data.find("owner");
  if (expected.is_object() && expected.as_object().empty()) {
    if (owner != loaded.data.end()) std::abort();
    return 0;
  }
  if (owner == loaded.data.end()) {
    std::fprintf(stderr, "nothing loaded for %s\n", json::to_compact(expected).c_str());
    std::abort();
  }
  const auto& back = owner->second.at("game");
  json::Value got = back.data;
  json::sort_members(got);
  if (back.revision != revision || !(got == expected)) {
    std::fprintf(stderr, "saved %s, loaded %s\n", json::to_compact(expected).c_str(), json::to_compact(got).c_str());
    std::abort();
  }
  return 0;
}
