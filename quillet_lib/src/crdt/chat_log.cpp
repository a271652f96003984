/*
 * Converts chat entries to CRDT map values, reads their creation time back, derives keys for
 * migrated entries and compares two entry maps. The short map keys written by to_crdt_value are
 * the stored form, and entry_created_at relies on its "c" key.
 */
#include "quillet/crdt/chat_log.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "crypto/sha256.hpp"
#include "quillet/base/identifiers.hpp"

namespace quillet::chat_log {

crdt::Value Entry::to_crdt_value() const {
  crdt::ValueMap map;
  // The extra fields go in first, so a named field written below replaces an extra one under the
  // same key.
  for (const auto& [k, v] : extra) map.insert_or_assign(k, v);
  map.insert_or_assign("a", crdt::Value(author));
  map.insert_or_assign("t", crdt::Value(text));
  map.insert_or_assign("c", crdt::Value(created_at));
  if (reply_to) map.insert_or_assign("r", crdt::Value(*reply_to));
  if (edited_at) map.insert_or_assign("e", crdt::Value(*edited_at));
  if (kind) map.insert_or_assign("k", *kind);
  return crdt::Value(std::move(map));
}

std::optional<std::int64_t> entry_created_at(const crdt::Value& entry) {
  const crdt::ValueMap* map = entry.as_map();
  if (!map) return std::nullopt;
  auto c = map->find("c");
  if (c == map->end()) return std::nullopt;
  if (const std::int64_t* i = c->second.as_i64()) return *i;
  if (const double* d = c->second.as_double()) {
    if (!std::isfinite(*d)) return std::nullopt;
    double t = std::trunc(*d);
    // The constant rounds to 2^63 as a double, one past the largest int64. Clamping at both ends
    // matters because casting a double outside the range is undefined.
    if (t >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (t <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(t);
  }
  return std::nullopt;
}

// A time of 255 gives "ff-" plus the first four digest bytes as eight hex digits. Negative times
// count as 0.
std::string migrated_entry_key(std::int64_t created_at, std::string_view identifier) {
  std::string_view body;
  if (auto b = identifiers::identifier_body(identifier))
    body = *b;
  else
    body = identifier.substr(0, identifier.find_first_of("?#"));
  auto digest = crypto::sha256(body);
  return fmt::format("{:x}-{:02x}{:02x}{:02x}{:02x}", created_at < 0 ? 0 : created_at, digest[0], digest[1],
                     digest[2], digest[3]);
}

// An added key has no old value and a removed key no new one; removals come last.
std::vector<EntryChange> diff_entries(const crdt::ValueMap& before, const crdt::ValueMap& after) {
  std::vector<EntryChange> changes;
  for (const auto& [key, value] : after) {
    auto old = before.find(key);
    if (old != before.end() && old->second == value) continue;
    changes.push_back({key, old == before.end() ? std::nullopt : std::optional<crdt::Value>(old->second), value});
  }
  for (const auto& [key, value] : before)
    if (!after.contains(key)) changes.push_back({key, value, std::nullopt});
  return changes;
}

}  // namespace quillet::chat_log
