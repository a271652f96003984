// Saved game documents and the free-form form of payloads.
#include <algorithm>
#include <numeric>
#include <tuple>
#include <vector>

#include "codec_support.hpp"
#include "joviad/protocol/saved_data.hpp"

namespace joviad::protocol {

namespace {

constexpr json::Field saved_data_fields[] = {
    json::field<&SavedPlayerData::data>("data", json::Presence::required),
    json::field<&SavedPlayerData::revision>("revision"),
};
constexpr json::RecordTable saved_data_table{"SavedPlayerData", saved_data_fields};

}  // namespace

void normalise_free_form(json::Value& value) {
  if (value.is_array()) {
    for (json::Value& v : value.as_array()) normalise_free_form(v);
    return;
  }
  if (!value.is_object()) return;
  json::Object& members = value.as_object();
  // By name, and by place among equal names, so that of a run of equal
  // names the last one read is the one kept.
  std::vector<std::size_t> order(members.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
    return std::tie(members[a].key, a) < std::tie(members[b].key, b);
  });
  json::Object kept;
  kept.reserve(members.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    json::Member& m = members[order[i]];
    if (i + 1 < order.size() && members[order[i + 1]].key == m.key) continue;
    kept.push_back(std::move(m));
    normalise_free_form(kept.back().value);
  }
  members = std::move(kept);
}

bool json_read(json::Input& in, SavedPlayerData& data) {
  if (!json::read_record(in, saved_data_table, &data)) return false;
  normalise_free_form(data.data);
  return true;
}

void json_write(json::Writer& out, const SavedPlayerData& data) { json::write_record(out, saved_data_table, &data); }

}  // namespace joviad::protocol
