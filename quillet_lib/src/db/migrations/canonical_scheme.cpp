// The once-per-file rewrite of legacy identifiers to the canonical scheme.

#include "quillet/db/canonical_scheme.hpp"

#include <string>
#include <utility>
#include <vector>

#include "base/log_targets.hpp"
#include "platform/utf8.hpp"
#include "quillet/db/db.hpp"
#include "quillet/db/encoding.hpp"
#include "quillet/db/index_key_migration.hpp"
#include "quillet/base/identifiers.hpp"
#include "quillet/query/search.hpp"

namespace quillet {
namespace canonical_scheme {

namespace {

// Text that starts with the legacy prefix but is not valid UTF-8 does not count as legacy, so such
// keys and values stay exactly as stored.
bool is_legacy(std::string_view text) {
  return text.starts_with(identifiers::kLegacyPrefix) && platform::utf8::is_valid(text);
}

using KeyPairs = std::vector<std::pair<std::string, std::string>>;

// Moves each old key's value under its new key (an existing row there wins)
// and removes the old key.
Result<std::uint64_t> move_rows(db::KvStore& kv, db::Tree tree, const KeyPairs& pairs) {
  std::uint64_t count = 0;
  for (const auto& [old_key, new_key] : pairs) {
    auto value = kv.get(tree, old_key);
    if (!value) return std::unexpected(value.error());
    // An old key that is gone by now is skipped and not counted.
    if (!*value) continue;
    auto taken = kv.contains_key(tree, new_key);
    if (!taken) return std::unexpected(taken.error());
    // The insert comes before the remove, so a stop between the two leaves both rows. The next run
    // then finds the new key taken and only has to remove the old one.
    if (!*taken) {
      if (auto inserted = kv.insert(tree, new_key, **value); !inserted) return std::unexpected(inserted.error());
    }
    if (auto removed = kv.remove(tree, old_key); !removed) return std::unexpected(removed.error());
    // Counts old keys removed, including those whose value was dropped because the new key already
    // had a row.
    ++count;
  }
  return count;
}

// The new value of a row, or none when it stays as it is.
Result<std::optional<std::string>> rewritten_value(const std::string& value, ValueMode mode) {
  switch (mode) {
    case ValueMode::keep:
      return std::nullopt;
    case ValueMode::text:
      if (is_legacy(value)) return identifiers::canonicalize_scheme(value);
      return std::nullopt;
    case ValueMode::property_map: {
      auto map = db::decode_propvals(value);
      // A value that does not decode is left alone rather than failing the run. Its key can still
      // be renamed by rewrite_subject_keys.
      if (!map) return std::nullopt;
      bool changed = false;
      // The call stands on the left of || so that it runs for each property. With changed first,
      // the short circuit would skip the properties after the first one rewritten.
      for (auto& [property, held] : *map) changed = held.canonicalize_identifier_refs() || changed;
      if (!changed) return std::nullopt;
      auto encoded = db::encode_propvals(*map);
      if (!encoded) return std::unexpected(encoded.error());
      return std::move(*encoded);
    }
  }
  return std::nullopt;
}

}  // namespace

// Works in two passes: it gathers the candidate keys first, then reads and rewrites row by row, so
// the iteration never meets its own writes. Returns the number of rows changed, and stops at the
// first store error with earlier rows already rewritten.
Result<std::uint64_t> rewrite_subject_keys(db::KvStore& kv, db::Tree tree, ValueMode mode) {
  std::vector<std::string> keys;
  auto rows = kv.iter_tree(tree);
  while (auto item = rows.next()) {
    if (!*item) return std::unexpected(item->error());
    // A property map can refer to legacy identifiers even under a canonical key, so in that mode
    // each key is a candidate. The other modes need only the legacy keys.
    if (mode == ValueMode::property_map || is_legacy((*item)->first)) keys.push_back(std::move((*item)->first));
  }
  std::uint64_t count = 0;
  for (const std::string& key : keys) {
    if (!platform::utf8::is_valid(key)) continue;
    const std::string new_key = is_legacy(key) ? identifiers::canonicalize_scheme(key) : key;
    const bool key_changed = new_key != key;
    auto value = kv.get(tree, key);
    if (!value) return std::unexpected(value.error());
    if (!*value) continue;
    auto new_value = rewritten_value(**value, mode);
    if (!new_value) return std::unexpected(new_value.error());
    if (!key_changed && !*new_value) continue;
    // The mark is stored before the row changes. If the run stops later, the rows already
    // rewritten look unchanged to the next run, and only this key still tells it to rebuild the
    // indexes. Text mode rows do not set it.
    if (mode != ValueMode::text) {
      if (auto marked = kv.insert(db::Tree::PluginMeta, kIndexPendingKey, "1"); !marked)
        return std::unexpected(marked.error());
    }
    const std::string& written = *new_value ? **new_value : **value;
    if (key_changed) {
      auto taken = kv.contains_key(tree, new_key);
      if (!taken) return std::unexpected(taken.error());
      // A row already under the canonical key wins, and the value held under the legacy key is
      // dropped with it.
      if (!*taken) {
        if (auto inserted = kv.insert(tree, new_key, written); !inserted) return std::unexpected(inserted.error());
      }
      if (auto removed = kv.remove(tree, key); !removed) return std::unexpected(removed.error());
    } else if (auto inserted = kv.insert(tree, key, written); !inserted) {
      return std::unexpected(inserted.error());
    }
    ++count;
  }
  return count;
}

// Handles keys made of the prefix, an identifier and an optional tail that starts at a NUL byte.
// Only the identifier is rewritten; prefix and tail are carried over byte for byte.
Result<std::uint64_t> rewrite_prefixed_keys(db::KvStore& kv, db::Tree tree, std::string_view prefix) {
  KeyPairs pairs;
  auto rows = kv.scan_prefix(tree, prefix);
  while (auto item = rows.next()) {
    if (!*item) return std::unexpected(item->error());
    std::string_view key = (*item)->first;
    std::string_view after = key.substr(prefix.size());
    // Without a NUL, find gives npos and the minimum falls back to the full length, so the whole
    // remainder is the identifier. With a NUL at offset 10, the segment is bytes 0 to 9 and the
    // tail keeps the NUL.
    const std::size_t end = std::min(after.find('\0'), after.size());
    std::string_view segment = after.substr(0, end);
    if (!is_legacy(segment)) continue;
    pairs.emplace_back(std::string(key),
                       std::string(prefix) + identifiers::canonicalize_scheme(segment) + std::string(after.substr(end)));
  }
  return move_rows(kv, tree, pairs);
}

Result<std::uint64_t> rewrite_outbox_keys(db::KvStore& kv) {
  KeyPairs pairs;
  auto rows = kv.iter_tree(db::Tree::OutboxV1);
  while (auto item = rows.next()) {
    if (!*item) return std::unexpected(item->error());
    std::string_view key = (*item)->first;
    // Splits at the first NUL only, so later NUL bytes stay in the second half. A key without one
    // is left as it is.
    const std::size_t split = key.find('\0');
    if (split == std::string_view::npos) continue;
    std::string_view first = key.substr(0, split);
    std::string_view second = key.substr(split + 1);
    // Either half may be legacy on its own, and a canonical half is copied unchanged.
    if (!is_legacy(first) && !is_legacy(second)) continue;
    std::string new_key = is_legacy(first) ? identifiers::canonicalize_scheme(first) : std::string(first);
    new_key.push_back('\0');
    new_key += is_legacy(second) ? identifiers::canonicalize_scheme(second) : std::string(second);
    pairs.emplace_back(std::string(key), std::move(new_key));
  }
  return move_rows(kv, db::Tree::OutboxV1, pairs);
}

// Does nothing once the done key is set. Until then a failed run can be repeated from the top,
// because rows already rewritten are no longer legacy and the passes go over them without a
// change.
Status migrate_if_needed(Db& db) {
  db::KvStore& kv = *db.kv();
  auto done = kv.get(db::Tree::PluginMeta, kDoneKey);
  if (!done) return std::unexpected(done.error());
  if (*done) return {};

  std::uint64_t resources = 0;
  for (auto [tree, mode] : {std::pair{db::Tree::ResourcesV3, ValueMode::property_map},
                            std::pair{db::Tree::CrdtSnapshots, ValueMode::keep}}) {
    auto count = rewrite_subject_keys(kv, tree, mode);
    if (!count) return std::unexpected(count.error());
    resources += *count;
  }
  std::uint64_t keys = 0;
  // The unary plus turns each lambda into a plain function pointer, giving the braced list the
  // single element type it needs.
  for (auto step : {+[](db::KvStore& k) { return rewrite_subject_keys(k, db::Tree::DidMapping, ValueMode::text); },
                    +[](db::KvStore& k) { return rewrite_prefixed_keys(k, db::Tree::EnvelopesV1, ""); },
                    +[](db::KvStore& k) { return rewrite_prefixed_keys(k, db::Tree::PluginMeta, db::kTombstonePrefix); },
                    +[](db::KvStore& k) { return rewrite_outbox_keys(k); }}) {
    auto count = step(kv);
    if (!count) return std::unexpected(count.error());
    keys += *count;
  }

  // The stored mark decides, not the resources count: after an interrupted run the count can be 0
  // while the indexes still hold old keys.
  auto pending = kv.get(db::Tree::PluginMeta, kIndexPendingKey);
  if (!pending) return std::unexpected(pending.error());
  if (*pending) {
    detail::db_log().info({{"rewritten", resources}}, "Rebuilding indexes for the canonical scheme");
    if (auto rebuilt = index_keys::rebuild(db); !rebuilt) return rebuilt;
    if (auto searched = search::rebuild_search_index(db, kv); !searched) return searched;
  }
  if (keys > 0)
    detail::db_log().info({{"rewritten", keys}}, "Rewrote did:qd: mapping / envelope / tombstone / outbox keys to quillet:");

  // The done key is written only after the rebuilds succeed. Once it is set, this function returns
  // before it would read the pending key again.
  if (auto marked = kv.insert(db::Tree::PluginMeta, kDoneKey, "1"); !marked) return marked;
  return kv.remove(db::Tree::PluginMeta, kIndexPendingKey);
}

}  // namespace canonical_scheme

Status StartupMigrations::migrate_canonical_scheme_if_needed(Db& db) { return canonical_scheme::migrate_if_needed(db); }

}  // namespace quillet
