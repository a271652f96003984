#pragma once
// Watched queries: the part of a query that decides membership and order
// (drive, terms, sort property), its byte encoding (the key of its row in
// watched_queries_v5) and its 16-byte identity (the BLAKE3 prefix of that
// encoding, which prefixes its rows in members_index_v6).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quillet/base/errors.hpp"
#include "quillet/query_types/query.hpp"
#include "quillet/query_types/terms.hpp"
#include "quillet/model/subject.hpp"

namespace quillet {

class Storelike;

using QueryId = std::array<std::uint8_t, 16>;

struct QueryFilter {
  std::vector<PropVal> filters;
  std::optional<std::string> sort_by;
  Subject drive;

  // Fails without a drive.
  static Result<QueryFilter> try_from_query(const Query& query);
  // u32 LE drive length, the drive text, MessagePack [filters, sort_by].
  Result<std::string> encode() const;
  static Result<QueryFilter> from_bytes(std::span<const std::uint8_t> bytes);
  static Result<QueryFilter> from_bytes(std::string_view bytes);
  // The first 16 bytes of BLAKE3 over the encoding.
  Result<QueryId> id() const;
  // QueryFilter { filters: [...], sort_by: ..., drive: "..." }
  std::string debug_string() const;
  // True when at least one term has a property or a value.
  bool watchable() const;

  friend bool operator==(const QueryFilter&, const QueryFilter&) = default;
};

namespace query_filter {

// The readers of the stored forms; `consumed`, when given, receives the
// length of the record read. Errors carry the codec's reason.
Result<PropVal> read_prop_val(std::span<const std::uint8_t> bytes, std::size_t* consumed = nullptr);
// A whole QueryFilter record ([filters, sort_by, drive] or its map form), as
// plugin-trigger records hold it.
Result<QueryFilter> read_record(std::span<const std::uint8_t> bytes, std::size_t* consumed = nullptr);

}  // namespace query_filter

}  // namespace quillet
