#include "messages/fields.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <tuple>
#include <vector>

namespace joviad::protocol::messages_json {

void normalize(json::Value& value) {
  if (value.is_array()) {
    for (json::Value& v : value.as_array()) normalize(v);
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
    normalize(kept.back().value);
  }
  members = std::move(kept);
}

std::string camel_case(std::string_view tag) {
  std::string name;
  bool word_start = true;
  for (char c : tag) {
    if (c == '_') {
      word_start = true;
      continue;
    }
    name += word_start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    word_start = false;
  }
  return name;
}

bool read_usize(json::Input& in, std::uint64_t& out) {
  return json::decode_unsigned(in, out, std::numeric_limits<std::uint64_t>::max(), "usize");
}

bool read_payload(json::Input& in, json::Value& out) {
  if (!in.read_value(out)) return false;
  normalize(out);
  return true;
}

bool fail_short(json::Input& in, const json::RecordTable& table, std::size_t given) {
  const std::size_t n = table.fields.size();
  return in.fail_record(fmt::format("invalid length {}, expected struct variant {} with {} element{}",
                                    given, table.name, n, n == 1 ? "" : "s"));
}

}  // namespace joviad::protocol::messages_json
