#pragma once
// The full-text search index: one document record per indexed resource
// (search_docs_v2), one posting per (field, term, document) with the term's
// frequency (search_postings_v2), and one entry per (trigram, term) for long
// terms (search_trigrams_v2). Index upkeep appends operations to the
// caller's batch; the build functions write on their own. `find` reads the
// tables back: every word of a query must match a term, exactly or, for a
// word of three or more characters, inside a long term found through its
// trigrams.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/kv/kv_store.hpp"
#include "quillet/base/errors.hpp"
#include "quillet/resources/resources.hpp"

namespace quillet {

class Storelike;

namespace search {

enum class Field : std::uint8_t { Title = 0, Description = 1, Body = 2 };

using DocId = std::array<std::uint8_t, 8>;
using Hash8 = std::array<std::uint8_t, 8>;

struct Posting {
  std::string term;
  std::uint8_t field = 0;
  std::uint32_t tf = 0;
  friend bool operator==(const Posting&, const Posting&) = default;
};

struct SearchDoc {
  std::string subject;
  std::vector<Posting> postings;
  Hash8 drive_hash{};
  Hash8 parent_hash{};
  std::array<std::uint32_t, 3> token_counts{};
  friend bool operator==(const SearchDoc&, const SearchDoc&) = default;
};

// Terms of a text: runs of Alphabetic or number characters, lower-cased.
std::vector<std::string> tokenize(std::string_view text);
// Every run of three characters, or the term itself when it has one or two.
std::vector<std::string> trigrams(std::string_view term);
// The indexable text of a value.
std::string stringy(const Value& value);
// The first 8 bytes of BLAKE3 over the text.
DocId doc_id(std::string_view text);

namespace keys {
std::string encode_doc(const SearchDoc& doc);
// Never fails: damaged parts read as defaults.
SearchDoc decode_doc(std::string_view bytes, bool with_postings);
std::optional<std::string> read_len_str(std::string_view bytes, std::size_t& pos);
std::string posting_prefix(std::uint8_t field, std::string_view term);
std::string trigram_prefix(std::string_view trigram);
std::string encode_tf(std::uint32_t tf);
}  // namespace keys

Result<std::optional<SearchDoc>> load_doc_by_id(db::KvStore& kv, const DocId& id, bool with_postings);
// Appends the operations that bring the index up to date for one resource.
Status index_resource(db::KvStore& kv, const Resource& resource, std::vector<db::Operation>& ops);
// Appends the removal of the document of the identifier text, when one is stored.
Status unindex_subject(db::KvStore& kv, std::string_view id_text, std::vector<db::Operation>& ops);
void remove_doc(const DocId& id, const std::vector<Posting>& postings, std::vector<db::Operation>& ops);
db::Operation pending_marker(std::string_view subject);

// Clears the three tables and indexes every stored resource, one batch each.
Status build_search_index(Storelike& store, db::KvStore& kv);
Status rebuild_search_index(Storelike& store, db::KvStore& kv);
// At opening: builds when the version marker and the documents are missing
// on a store that holds resources; writes the marker.
Status maybe_rebuild_search_index(Storelike& store, db::KvStore& kv);

struct Hit {
  std::string subject;
  double score = 0;
};
// Documents matching every word of the query, best first, at most `limit`.
Result<std::vector<Hit>> find(db::KvStore& kv, std::string_view query, std::size_t limit);

}  // namespace search

}  // namespace quillet
