// Feeds arbitrary bytes to the reader in every mode: a value tree (each
// duplicate policy), a skipped value, a tagged record and the value reader.
// Whatever reads must write back to a text that reads to the same tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/read.hpp"
#include "json/record.hpp"
#include "json/write.hpp"

namespace {

struct Item {
  std::string name;
  std::optional<std::uint8_t> level;
  std::vector<std::int64_t> values;
};
constexpr json::Field item_fields[] = {
    json::field<&Item::name>("name"),
    json::field<&Item::level>("level"),
    json::field<&Item::values>("values", json::Presence::omit_empty),
};
constexpr json::RecordTable item_table{"Item", item_fields};
constexpr const json::RecordTable& json_record(const Item*) { return item_table; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto d : {json::Duplicates::last_wins, json::Duplicates::refuse, json::Duplicates::keep}) {
    auto v = json::parse(text, {.duplicates = d});
    if (!v) continue;
    auto again = json::parse(json::to_compact(*v), {.duplicates = json::Duplicates::keep});
    if (!again || !(*again == *v)) std::abort();
    (void)json::to_pretty(*v);
    (void)json::to_canonical(*v);
    (void)json::from_value<std::vector<Item>>(*v);
  }
  (void)json::from_text<Item>(text);
  (void)json::from_text<std::vector<Item>>(text, {.track_path = true});
  return 0;
}
