/*
 * Keeps a full-text index in a key-value store and answers ranked queries from it. Resource text
 * is cut into lower-case terms, with one row per field, term and document holding the term
 * frequency. A document row remembers its postings, so a later change or removal can find them.
 * index_resource and unindex_subject only queue operations; the caller must apply them before the
 * same document is handled again, because the old state is read from the store. Queries use the
 * same tokenizer, match on posting and trigram rows, and load document rows only for the final
 * hits.
 */
#include "quillet/query/search.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

#include "crypto/blake3.hpp"
#include "encoding/leb128.hpp"
#include "base/log_targets.hpp"
#include "platform/utf8.hpp"
#include "quillet/base/identifiers.hpp"
#include "quillet/store/storelike.hpp"
#include "quillet/base/urls.hpp"
#include "query/unicode.hpp"

namespace quillet::search {

namespace {

// maybe_rebuild_search_index tests only whether this key exists; the value stored under it is not
// looked at.
constexpr std::string_view kVersionKey = "search_index_v2";
constexpr std::string_view kPendingPrefix = "search-pending/v1/";
// Terms this long (in characters) or longer get trigram entries.
constexpr std::size_t kTrigramTermChars = 12;

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void append_leb(std::string& out, std::uint64_t v) {
  encoding::Bytes b;
  encoding::append_uleb128(b, v);
  out.append(reinterpret_cast<const char*>(b.data()), b.size());
}

// A 32-bit LEB128; none when it runs past the end or past five bytes.
std::optional<std::uint32_t> read_leb32(std::string_view bytes, std::size_t& pos) {
  auto v = encoding::read_uleb128(as_bytes(bytes), pos, 5);
  // Five bytes carry up to 35 bits, so a number can pass the length limit and still not fit in 32
  // bits.
  if (!v || *v > 0xffffffffu) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// Keeps only the leading bytes of the BLAKE3 digest, as many as Hash8 holds. Document ids, drive
// hashes and parent hashes all come from here, so changing it makes every stored key and hash
// stale.
Hash8 hash8(std::string_view text) {
  auto digest = crypto::blake3(text);
  Hash8 out;
  std::memcpy(out.data(), digest.data(), out.size());
  return out;
}

// The size is passed explicitly because a hash may contain zero bytes, which would end a C string
// early.
std::string id_key(const DocId& id) { return std::string(reinterpret_cast<const char*>(id.data()), id.size()); }

std::string prop(std::string_view name) { return std::string(urls::VOCABULARY_ORIGIN) + "/properties/" + std::string(name); }

bool skipped(const Resource& resource) {
  const std::string& text = resource.subject().to_string();
  if (identifiers::identifier_kind(text) == IdentifierKind::Commit) return true;
  if (text.find("/commits/") != std::string::npos) return true;
  return resource.is_native();
}

// A document held by the resource takes precedence. The stored snapshot is decoded only when there
// is none, not when the held one has no text. A snapshot that cannot be loaded gives an empty
// body.
std::string body_text(const Resource& resource) {
  if (resource.crdt()) {
    std::string text = resource.crdt()->extract_document_plain_text();
    if (!text.empty()) return text;
  } else if (auto held = resource.get(urls::CRDT_UPDATE); held && held->get().kind() == Value::Kind::CrdtDoc) {
    auto doc = QuilletCrdtDoc::from_snapshot(held->get().as_bytes());
    if (doc) return doc->extract_document_plain_text();
  }
  return {};
}

}  // namespace

// Any character that is not a word character ends a term, and empty terms are never produced:
// "Foo-Bar 42" gives foo, bar, 42. Order and repeats are kept, since index_resource counts the
// repeats as term frequency and find removes them itself.
std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = platform::utf8::next_code_point(text, pos);
    if (query_unicode::is_word_char(c)) {
      query_unicode::append_lower(current, c);
    } else if (!current.empty()) {
      out.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it must be cleared before the next term
      // is collected.
      current.clear();
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// Windows slide by characters, not bytes, so no trigram splits a UTF-8 sequence. For "héllo" the
// starts are 0, 1, 3, 4, 5 plus the end 6, which makes 5 characters and the trigrams hél, éll,
// llo. One or two characters come back whole, and empty input gives nothing.
std::vector<std::string> trigrams(std::string_view term) {
  std::vector<std::size_t> starts;
  std::size_t pos = 0;
  while (pos < term.size()) {
    starts.push_back(pos);
    platform::utf8::next_code_point(term, pos);
  }
  // The end offset closes the last window, so starts[i + 3] is valid for every i the loop reaches.
  starts.push_back(term.size());
  std::size_t chars = starts.size() - 1;
  if (chars == 0) return {};
  if (chars < 3) return {std::string(term)};
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 3 <= chars; ++i) out.emplace_back(term.substr(starts[i], starts[i + 3] - starts[i]));
  return out;
}

std::string stringy(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Date:
    case Value::Kind::Markdown:
    case Value::Kind::Slug:
    case Value::Kind::String:
    case Value::Kind::Uri: return value.as_text();
    // Links, nested resources and CRDT data yield no text here, so they add no terms; CRDT text
    // gets in through body_text instead.
    case Value::Kind::QuilletUrl:
    case Value::Kind::ResourceArray:
    case Value::Kind::NestedResource:
    case Value::Kind::CrdtDoc: return {};
    case Value::Kind::LocalizedText: {
      std::string out;
      for (const auto& [tag, text] : value.as_localized()) {
        // The space keeps the last word of one translation from merging with the first word of the
        // next.
        if (!out.empty()) out += ' ';
        out += text;
      }
      return out;
    }
    default: return value.to_string();
  }
}

DocId doc_id(std::string_view text) { return hash8(text); }

namespace keys {

// Layout: three token counts, two 8-byte hashes, the length-prefixed subject, the posting count,
// then the postings. A posting of "fox" in field 1 with frequency 2 takes the bytes 01 02 03 66 6f
// 78. decode_doc reads the same order, so both must change together.
std::string encode_doc(const SearchDoc& doc) {
  std::string out;
  for (auto count : doc.token_counts) append_leb(out, count);
  out.append(reinterpret_cast<const char*>(doc.drive_hash.data()), 8);
  out.append(reinterpret_cast<const char*>(doc.parent_hash.data()), 8);
  append_leb(out, doc.subject.size());
  out += doc.subject;
  append_leb(out, doc.postings.size());
  for (const auto& p : doc.postings) {
    out.push_back(static_cast<char>(p.field));
    append_leb(out, p.tf);
    append_leb(out, p.term.size());
    out += p.term;
  }
  return out;
}

// Works on a copy of the position, so pos moves only on success and a failed read leaves the
// caller where it was. Text that is not valid UTF-8 counts as a failure.
std::optional<std::string> read_len_str(std::string_view bytes, std::size_t& pos) {
  std::size_t at = pos;
  auto len = read_leb32(bytes, at);
  if (!len || bytes.size() - at < *len) return std::nullopt;
  std::string_view text = bytes.substr(at, *len);
  if (!platform::utf8::is_valid(text)) return std::nullopt;
  pos = at + *len;
  return std::string(text);
}

// Never reports an error: it returns whatever was read before the data stopped making sense.
// Callers that go on to delete or compare postings must pass with_postings as true, because
// otherwise the list is empty and no old posting would be found.
SearchDoc decode_doc(std::string_view bytes, bool with_postings) {
  SearchDoc doc;
  std::size_t pos = 0;
  for (auto& count : doc.token_counts) {
    auto v = read_leb32(bytes, pos);
    count = v.value_or(0);
    // A damaged count is skipped over as far as the bytes allow.
    if (!v) {
      while (pos < bytes.size() && (static_cast<std::uint8_t>(bytes[pos]) & 0x80)) ++pos;
      if (pos < bytes.size()) ++pos;
    }
  }
  for (Hash8* hash : {&doc.drive_hash, &doc.parent_hash}) {
    if (bytes.size() - std::min(pos, bytes.size()) >= 8) {
      std::memcpy(hash->data(), bytes.data() + pos, 8);
      pos += 8;
    }
  }
  auto subject = read_len_str(bytes, pos);
  if (!subject) return doc;
  doc.subject = std::move(*subject);
  if (!with_postings) return doc;
  auto count = read_leb32(bytes, pos);
  if (!count) return doc;
  // The stored count is not relied on alone. A posting needs at least a field byte and a frequency
  // byte, so the loop also ends when fewer than two bytes remain.
  for (std::uint32_t i = 0; i < *count && bytes.size() - pos >= 2; ++i) {
    Posting p;
    p.field = static_cast<std::uint8_t>(bytes[pos++]);
    auto tf = read_leb32(bytes, pos);
    if (!tf) break;
    auto term = read_len_str(bytes, pos);
    if (!term) break;
    p.tf = *tf;
    p.term = std::move(*term);
    doc.postings.push_back(std::move(p));
  }
  return doc;
}

// The zero byte ends the term, so a scan for "cat" does not also return rows of "category". Terms
// from tokenize contain only word characters and so never hold a zero byte themselves. The
// document id follows this prefix in the full key.
std::string posting_prefix(std::uint8_t field, std::string_view term) {
  std::string out(1, static_cast<char>(field > 2 ? 0 : field));
  out += term;
  out.push_back('\0');
  return out;
}

// The full key is the trigram, a zero byte and then the whole term, so terms_containing can read
// the term from the key and the value stays empty.
std::string trigram_prefix(std::string_view trigram) {
  std::string out(trigram);
  out.push_back('\0');
  return out;
}

// LEB128 keeps small counts to one byte: 5 is stored as 05, while 300 takes two bytes, ac 02.
std::string encode_tf(std::uint32_t tf) {
  std::string out;
  append_leb(out, tf);
  return out;
}

}  // namespace keys

// Keeps three outcomes apart: a store error, no such document (an empty optional inside a
// success), and a decoded document.
Result<std::optional<SearchDoc>> load_doc_by_id(db::KvStore& kv, const DocId& id, bool with_postings) {
  auto stored = kv.get(db::Tree::SearchDocsV2, id_key(id));
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::optional<SearchDoc>{};
  return std::optional<SearchDoc>(keys::decode_doc(**stored, with_postings));
}

// Trigram rows are left in place because they belong to a term and not to one document. A term
// left without postings does no harm, as collect_term then finds no rows for it.
void remove_doc(const DocId& id, const std::vector<Posting>& postings, std::vector<db::Operation>& ops) {
  for (const auto& p : postings)
    ops.push_back(db::Operation::remove(db::Tree::SearchPostingsV2, keys::posting_prefix(p.field, p.term) + id_key(id)));
  ops.push_back(db::Operation::remove(db::Tree::SearchDocsV2, id_key(id)));
}

Status index_resource(db::KvStore& kv, const Resource& resource, std::vector<db::Operation>& ops) {
  if (skipped(resource)) return {};
  std::string pure = resource.subject().pure_id();
  DocId id = doc_id(pure);
  auto stored = load_doc_by_id(kv, id, true);
  if (!stored) return std::unexpected(stored.error());

  std::array<std::string, 3> texts;
  for (const char* name : {"name", "shortname", "filename"}) {
    if (auto held = resource.get(prop(name))) {
      texts[0] = stringy(held->get());
      // The first property present wins, even if its value turns into empty text; the later names
      // are not tried.
      break;
    }
  }
  if (auto held = resource.get(urls::DESCRIPTION)) texts[1] = stringy(held->get());
  texts[2] = body_text(resource);

  // A resource that has lost all its text must also lose its old rows, or queries would go on
  // finding it.
  if (texts[0].empty() && texts[1].empty() && texts[2].empty()) {
    if (*stored) remove_doc(id, (*stored)->postings, ops);
    return {};
  }

  SearchDoc doc;
  doc.subject = pure;
  if (auto drive = resource.get_drive()) doc.drive_hash = hash8(drive->pure_id());
  if (auto parent = resource.get(urls::PARENT))
    doc.parent_hash = hash8(Subject::from_raw(parent->get().to_string()).pure_id());
  // The field number indexes texts, token_counts and kFieldWeight and is the first byte of each
  // posting key, so reordering the fields would change the meaning of stored rows.
  for (std::uint8_t field = 0; field < 3; ++field) {
    if (texts[field].empty()) continue;
    auto tokens = tokenize(texts[field]);
    doc.token_counts[field] = static_cast<std::uint32_t>(tokens.size());
    std::map<std::string, std::uint32_t> counts;
    for (auto& token : tokens) ++counts[std::move(token)];
    for (auto& [term, tf] : counts) doc.postings.push_back(Posting{term, field, tf});
  }

  // Both sets hold views into the posting strings of the stored and the new document, so neither
  // list may be changed while they are in use.
  std::map<std::pair<std::uint8_t, std::string_view>, std::uint32_t> old;
  if (*stored)
    for (const auto& p : (*stored)->postings) old.emplace(std::pair<std::uint8_t, std::string_view>{p.field, p.term}, p.tf);
  std::set<std::pair<std::uint8_t, std::string_view>> fresh;
  for (const auto& p : doc.postings) fresh.emplace(p.field, p.term);
  for (const auto& [key, tf] : old)
    if (!fresh.contains(key))
      ops.push_back(db::Operation::remove(db::Tree::SearchPostingsV2,
                                          keys::posting_prefix(key.first, key.second) + id_key(id)));
  std::vector<std::string_view> long_terms;
  // A term new in both name and body appears twice in the postings, but its trigrams need writing
  // only once.
  std::set<std::string_view> remembered;
  for (const auto& p : doc.postings) {
    auto was = old.find({p.field, p.term});
    // A posting with the same frequency as before is already stored, trigrams included, so an edit
    // writes only what it changed.
    if (was != old.end() && was->second == p.tf) continue;
    ops.push_back(db::Operation::insert(db::Tree::SearchPostingsV2, keys::posting_prefix(p.field, p.term) + id_key(id),
                                        keys::encode_tf(p.tf)));
    if (platform::utf8::code_point_count(p.term) >= kTrigramTermChars && remembered.insert(p.term).second)
      long_terms.push_back(p.term);
  }
  for (auto term : long_terms)
    for (const auto& tri : trigrams(term))
      ops.push_back(db::Operation::insert(db::Tree::SearchTrigramsV2, keys::trigram_prefix(tri) + std::string(term), {}));
  ops.push_back(db::Operation::insert(db::Tree::SearchDocsV2, id_key(id), keys::encode_doc(doc)));
  return {};
}

// The text must be the same pure id that index_resource hashed; any other form gives a different
// id. An id that is not in the index queues nothing and still succeeds.
Status unindex_subject(db::KvStore& kv, std::string_view id_text, std::vector<db::Operation>& ops) {
  DocId id = doc_id(id_text);
  auto stored = load_doc_by_id(kv, id, true);
  if (!stored) return std::unexpected(stored.error());
  if (*stored) remove_doc(id, (*stored)->postings, ops);
  return {};
}

// The prefix keeps these markers apart from the version key in the same tree. Marking a subject
// twice writes the same key again.
db::Operation pending_marker(std::string_view subject) {
  return db::Operation::insert(db::Tree::PluginMeta, std::string(kPendingPrefix) + std::string(subject), "1");
}

Status build_search_index(Storelike& store, db::KvStore& kv) {
  detail::library_log().info("Building full-text search index");
  // With the trees emptied first, rows of resources that no longer exist cannot survive the build.
  for (auto tree : {db::Tree::SearchPostingsV2, db::Tree::SearchDocsV2, db::Tree::SearchTrigramsV2})
    if (auto cleared = kv.clear_tree(tree); !cleared) return cleared;
  std::size_t n = 0;
  for (const auto& resource : store.all_resources(true)) {
    std::vector<db::Operation> ops;
    if (auto indexed = index_resource(kv, resource, ops); !indexed) return indexed;
    // Applied per resource, which keeps each batch small and lets the next index_resource call see
    // what is already stored.
    if (auto applied = kv.apply_batch(ops); !applied) return applied;
    if (n > 0 && n % 1000 == 0) detail::library_log().info("Search index: {} resources", n);
    if (n > 0 && n % 10000 == 0)
      if (auto flushed = kv.flush(); !flushed) return flushed;
    ++n;
  }
  // Reached only after the loop has run to its end; any error above returns without writing the
  // marker.
  if (auto marked = kv.insert(db::Tree::PluginMeta, kVersionKey, "1"); !marked) return marked;
  detail::library_log().info("Full-text search index finished");
  return {};
}

Status rebuild_search_index(Storelike& store, db::KvStore& kv) {
  for (auto tree : {db::Tree::SearchPostingsV2, db::Tree::SearchDocsV2, db::Tree::SearchTrigramsV2})
    if (auto cleared = kv.clear_tree(tree); !cleared) return cleared;
  (void)kv.remove(db::Tree::PluginMeta, kVersionKey);
  return build_search_index(store, kv);
}

Status maybe_rebuild_search_index(Storelike& store, db::KvStore& kv) {
  auto marker = kv.get(db::Tree::PluginMeta, kVersionKey);
  if (!marker) return std::unexpected(marker.error());
  if (*marker) return {};
  auto docs = kv.len(db::Tree::SearchDocsV2);
  // A count that cannot be read is treated as an empty index.
  bool empty = !docs || *docs == 0;
  auto resources = kv.len(db::Tree::ResourcesV3);
  std::uint64_t count = resources ? *resources : 0;
  // A store without resources has nothing to index and just receives the marker.
  if (empty && count > 0) {
    detail::library_log().info("Search index missing on a store with {} resources; rebuilding", count);
    if (auto built = build_search_index(store, kv); !built) return built;
  }
  return kv.insert(db::Tree::PluginMeta, kVersionKey, "1");
}

namespace {

// Documents (by id) of one term in every field, with the field-weighted
// term frequency.
Status collect_term(db::KvStore& kv, std::string_view term, std::unordered_map<std::string, double>& out) {
  // Indexed by field: name, description, body. A term found twice in the name and once in the body
  // scores 2 * 3 + 1 * 1 = 7.
  static constexpr double kFieldWeight[] = {3.0, 2.0, 1.0};
  for (std::uint8_t field = 0; field < 3; ++field) {
    std::string prefix = keys::posting_prefix(field, term);
    auto rows = kv.scan_prefix(db::Tree::SearchPostingsV2, prefix);
    while (auto item = rows.next()) {
      if (!*item) return std::unexpected(item->error());
      const auto& [key, value] = **item;
      // What follows the prefix must be exactly an 8-byte id, since it becomes the map key and
      // later the key of the document row.
      if (key.size() != prefix.size() + 8) continue;
      std::size_t pos = 0;
      auto tf = read_leb32(value, pos);
      // Adds to what is there, so several fields, and several terms passed with the same map,
      // build up one weight per document. An unreadable frequency counts as 1.
      out[key.substr(prefix.size())] += kFieldWeight[field] * static_cast<double>(tf.value_or(1));
    }
  }
  return {};
}

// Long terms of the store that contain the word, through the trigram table.
Result<std::vector<std::string>> terms_containing(db::KvStore& kv, std::string_view word) {
  auto grams = trigrams(word);
  std::optional<std::set<std::string>> candidates;
  for (const auto& gram : grams) {
    std::set<std::string> terms;
    std::string prefix = keys::trigram_prefix(gram);
    auto rows = kv.scan_prefix(db::Tree::SearchTrigramsV2, prefix);
    while (auto item = rows.next()) {
      if (!*item) return std::unexpected(item->error());
      std::string term = (*item)->first.substr(prefix.size());
      // From the second trigram on, only terms that also had the earlier ones are kept, so the set
      // can only shrink.
      if (!candidates || candidates->contains(term)) terms.insert(std::move(term));
    }
    candidates = std::move(terms);
    if (candidates->empty()) break;
  }
  std::vector<std::string> out;
  // Having every trigram does not prove a match: "abcxbabaxxxx" has aba, bab and abc but not
  // "ababc". The word itself is left out because find has already counted it.
  if (candidates)
    for (const auto& term : *candidates)
      if (term != word && term.find(word) != std::string::npos) out.push_back(term);
  return out;
}

}  // namespace

// A document must match every word, either exactly or inside a long term: "graph" finds
// "cryptographic" with its 13 characters, but "fox" does not find "foxes", which is too short for
// trigram rows. Words under three characters match only exactly.
Result<std::vector<Hit>> find(db::KvStore& kv, std::string_view query, std::size_t limit) {
  auto words = tokenize(query);
  if (words.empty()) return std::vector<Hit>{};
  std::sort(words.begin(), words.end());
  // A repeated word would otherwise add its score again.
  words.erase(std::unique(words.begin(), words.end()), words.end());
  auto total = kv.len(db::Tree::SearchDocsV2);
  double docs = total ? static_cast<double>(*total) : 1.0;

  std::optional<std::unordered_map<std::string, double>> scores;
  for (const auto& word : words) {
    std::unordered_map<std::string, double> matches;
    if (auto read = collect_term(kv, word, matches); !read) return std::unexpected(read.error());
    if (platform::utf8::code_point_count(word) >= 3) {
      auto longer = terms_containing(kv, word);
      if (!longer) return std::unexpected(longer.error());
      for (const auto& term : *longer)
        if (auto read = collect_term(kv, term, matches); !read) return std::unexpected(read.error());
    }
    // Rare words weigh more: among 100 documents, one match gives ln(101), about 4.6, and 50
    // matches give ln(3), about 1.1. The lower bound of 1 avoids dividing by zero when nothing
    // matched.
    double idf = std::log(1.0 + docs / static_cast<double>(std::max<std::size_t>(matches.size(), 1)));
    if (!scores) {
      scores.emplace();
      for (auto& [id, weight] : matches) (*scores)[id] = weight * idf;
    } else {
      std::unordered_map<std::string, double> kept;
      for (auto& [id, score] : *scores)
        if (auto m = matches.find(id); m != matches.end()) kept[id] = score + m->second * idf;
      scores = std::move(kept);
    }
    if (scores->empty()) break;
  }

  std::vector<std::pair<double, std::string>> ranked;
  for (auto& [id, score] : *scores) ranked.emplace_back(score, id);
  // Equal scores fall back to the id, because the order of an unordered_map is not fixed.
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  if (ranked.size() > limit) ranked.resize(limit);
  std::vector<Hit> hits;
  for (const auto& [score, id] : ranked) {
    auto stored = kv.get(db::Tree::SearchDocsV2, id);
    if (!stored) return std::unexpected(stored.error());
    // The limit was applied before this check, so a missing document row makes the result shorter
    // than the limit.
    if (!*stored) continue;
    hits.push_back(Hit{keys::decode_doc(**stored, false).subject, score});
  }
  return hits;
}

}  // namespace quillet::search
