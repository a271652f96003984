#pragma once
// Chat-log entries: one message per entry key in the root map "entries" of a
// page's CRDT document, each stored as one plain CRDT map.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crdt/value.hpp"

namespace quillet::chat_log {

struct Entry {
  std::string author;                 // "a"
  std::string text;                   // "t"
  std::int64_t created_at = 0;        // "c", ms
  std::optional<std::string> reply_to{};  // "r"
  std::optional<std::int64_t> edited_at{};  // "e", ms
  std::optional<crdt::Value> kind{};  // "k"
  std::map<std::string, crdt::Value> extra{};  // written first; fixed fields win

  crdt::Value to_crdt_value() const;
};

struct EntryChange {
  std::string key;
  std::optional<crdt::Value> before;
  std::optional<crdt::Value> after;
};

// The entry's "c" as milliseconds: an integer, or a finite float truncated
// toward zero and clamped to the i64 range.
std::optional<std::int64_t> entry_created_at(const crdt::Value& entry);
// max(created_at, 0) in lower-case hex, "-", 8 hex digits of SHA-256 of the
// identifier's body.
std::string migrated_entry_key(std::int64_t created_at, std::string_view identifier);
// New and changed entries (ascending key), then removed ones (ascending key).
std::vector<EntryChange> diff_entries(const crdt::ValueMap& before, const crdt::ValueMap& after);

}  // namespace quillet::chat_log
