#pragma once
// The 19 tables of the key-value file: their numbers, stored names, the order
// in which an opening creates them, and the legacy tables it deletes.

#include <array>
#include <cstdint>
#include <string_view>

namespace quillet::db {

// Table selector of every key-value operation. The numbers are fixed: they
// travel inside operations and name the stored tables below.
enum class Tree : std::uint8_t {
  ResourcesV3 = 0,
  MembersIndexV6 = 1,
  WatchedQueriesV5 = 2,
  PropValSubIndex = 3,
  ReferenceIndexV1 = 4,
  PluginMeta = 5,
  PluginSecret = 6,
  PluginSchedule = 7,
  PluginTrigger = 8,
  AppAgent = 9,
  DriveMapping = 10,
  DidMapping = 11,
  CrdtSnapshots = 12,
  Blobs = 13,
  SearchPostingsV2 = 14,
  SearchDocsV2 = 15,
  SearchTrigramsV2 = 16,
  EnvelopesV1 = 17,
  OutboxV1 = 18,
};

inline constexpr std::size_t kTreeCount = 19;

// Stored table names, indexed by tree number.
inline constexpr std::array<std::string_view, kTreeCount> kTreeNames = {
    "resources_v3",       "members_index_v6",   "watched_queries_v5", "prop_val_sub_index",
    "reference_index_v1", "plugin_meta",        "plugin_secret",      "plugin_schedule",
    "plugin_trigger",     "app_agent",          "drive_mapping",      "did_mapping",
    "crdt_snapshots",     "blobs",              "search_postings_v2", "search_docs_v2",
    "search_trigrams_v2", "envelopes_v1",       "outbox_v1",
};

// Creation order at opening: table 1 comes after table 4.
inline constexpr std::array<std::uint8_t, kTreeCount> kTreeCreationOrder = {
    0, 2, 3, 4, 1, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};

// Tables of older layouts, deleted in this order at opening when present.
inline constexpr std::array<std::string_view, 6> kLegacyTreeNames = {
    "members_index_v3", "watched_queries_v3",   "search_postings_v1",
    "search_docs_v1",   "search_doc_tokens_v1", "search_trigrams_v1",
};

inline constexpr std::size_t tree_index(Tree tree) { return static_cast<std::size_t>(tree); }
inline constexpr std::string_view tree_name(Tree tree) { return kTreeNames[tree_index(tree)]; }

// The length of the leading key part under which the store file keeps a
// stored row count (KvStore::count_prefix), or 0 for a table without one:
// members_index_v6 keeps one per watched query, whose 16-byte identity
// begins each of its keys.
inline constexpr std::size_t counted_prefix_size(Tree tree) { return tree == Tree::MembersIndexV6 ? 16 : 0; }

}  // namespace quillet::db
