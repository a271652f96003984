/*
 * Builds and parses the byte keys of three kinds of index row: property-value-subject,
 * value-property-subject, and the members of a query. The first two join their parts with a
 * separator byte, so a scan prefix that ends in a separator matches whole parts and not longer
 * ones that merely start alike. Member keys hold a query id, a sort segment whose byte order is
 * the sort order, and a subject. Writers, parsers and scan prefixes mirror each other, so a change
 * to one must be made in the others, and rows stored under the old layout would no longer be
 * found.
 */
#include "quillet/query/index_keys.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "platform/utf8.hpp"
#include "quillet/base/identifiers.hpp"
#include "quillet/base/urls.hpp"
#include "quillet/base/utils.hpp"
#include "query/unicode.hpp"

namespace quillet::query_index {

namespace {

constexpr std::size_t kSortTextLimit = 120;
// Replaces the vocabulary's property prefix at the start of a stored property. A leading byte of
// this value is what tells property_from_key_part to put the prefix back, so changing it changes
// how stored rows decode.
constexpr char kPropertyMarker = '\x01';

std::string property_prefix() { return std::string(urls::VOCABULARY_ORIGIN) + "/properties/"; }

void append_number(std::string& out, double d) {
  auto bits = std::bit_cast<std::uint64_t>(d);
  bits ^= (bits >> 63) ? ~std::uint64_t{0} : (std::uint64_t{1} << 63);
  out.push_back('\x20');
  // The highest byte goes first because byte strings are compared from the front; the reverse
  // order would lose the sorting won above.
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
}

// Splits off the bytes up to the next separator; `found` tells whether one
// ended them.
std::string_view next_part(std::string_view& rest, bool& found) {
  auto at = rest.find(kSeparator);
  found = at != std::string_view::npos;
  std::string_view part = rest.substr(0, found ? at : rest.size());
  rest.remove_prefix(found ? at + 1 : rest.size());
  return part;
}

QuilletError invalid_key() { return QuilletError("Invalid key for prop_val_sub_index"); }

// Gathers one result per row under the prefix. A failed read or an unparsable key becomes an error
// entry and the loop goes on, so callers must check each element rather than the vector as a
// whole.
std::vector<Result<IndexAtom>> scan(db::KvStore& kv, db::Tree tree, const std::string& prefix,
                                    const std::function<Result<IndexAtom>(std::string_view)>& read) {
  std::vector<Result<IndexAtom>> out;
  auto rows = kv.scan_prefix(tree, prefix);
  while (auto item = rows.next()) {
    if (!*item) out.push_back(std::unexpected(item->error()));
    else out.push_back(read((*item)->first));
  }
  return out;
}

}  // namespace

// Shortens a vocabulary property to the marker plus its last part: the prefix followed by `name`
// is stored in five bytes. Other properties are kept in full. Scan prefixes must go through here
// just as keys do, or lookups of vocabulary properties miss.
std::string property_key_part(std::string_view property) {
  static const std::string prefix = property_prefix();
  if (property.starts_with(prefix)) return kPropertyMarker + std::string(property.substr(prefix.size()));
  return std::string(property);
}

// Reverses property_key_part. Keys are raw bytes, so the part is checked to be UTF-8 before it is
// handed on as text.
Result<std::string> property_from_key_part(std::string_view part) {
  if (!part.empty() && part.front() == kPropertyMarker) {
    std::string_view rest = part.substr(1);
    if (!platform::utf8::is_valid(rest)) return fail("Can't parse prop into string");
    return property_prefix() + std::string(rest);
  }
  if (!platform::utf8::is_valid(part)) return fail("Can't parse prop into string");
  return std::string(part);
}

// Layout: property, reference value, sort value, subject, with a separator between neighbours. For
// property p, value v, sort value w and subject s that is p FF v FF w FF s; when the sort value is
// also v it is p FF v FF FF s.
std::string propvalsub_key(const IndexAtom& atom) {
  std::string key = property_key_part(atom.property);
  key += kSeparator;
  key += atom.ref_value;
  key += kSeparator;
  // An empty slot means "same as the reference value", and the parsers fill it in from there. The
  // separator after it is still written, so the parts keep their positions.
  if (atom.sort_value != atom.ref_value) key += atom.sort_value;
  key += kSeparator;
  key += atom.subject.to_string();
  return key;
}

// The same parts as propvalsub_key with the value in front, so that a scan can start from a value
// without knowing the property.
std::string valpropsub_key(const IndexAtom& atom) {
  std::string key = atom.ref_value;
  key += kSeparator;
  key += property_key_part(atom.property);
  key += kSeparator;
  if (atom.sort_value != atom.ref_value) key += atom.sort_value;
  key += kSeparator;
  key += atom.subject.to_string();
  return key;
}

// Returns views into `key`, which must outlive the result. `checked` is the length of a leading
// run the caller already knows to be UTF-8 apart from its separators, such as a scan prefix;
// passing too large a number lets unchecked bytes through. The first three parts must each end in
// a separator, while the subject may run to the end of the key.
Result<PropValSubKey> split_prop_val_sub_key(std::string_view key, std::size_t checked) {
  std::string_view rest = key;
  bool found = false;
  // The next part, checked to be UTF-8 unless it lies (with its separator)
  // inside the checked run; false when it is not. A part past the checked
  // run is read and checked in one pass: the separator 0xFF is never UTF-8,
  // so the valid run ends either at the separator or at the fault.
  auto next = [&](std::string_view& part) {
    const auto at = static_cast<std::size_t>(rest.data() - key.data());
    if (at < checked) {
      part = next_part(rest, found);
      // With `checked` at 4, a first part of two bytes ends with its separator at 3 and is
      // skipped; a one-byte part starting at 3 ends at 5, beyond the run, so it is checked.
      return at + part.size() + 1 <= checked || platform::utf8::is_valid(part);
    }
    const std::size_t valid = platform::utf8::valid_up_to(rest);
    found = valid < rest.size() && rest[valid] == kSeparator;
    if (valid < rest.size() && !found) return false;
    part = rest.substr(0, valid);
    rest.remove_prefix(found ? valid + 1 : valid);
    return true;
  };
  PropValSubKey out;
  if (!next(out.property_part)) return fail("Can't parse prop into string");
  if (!found) return std::unexpected(invalid_key());
  if (!next(out.ref_value)) return fail("Can't parse ref_val into string");
  if (!found) return std::unexpected(invalid_key());
  if (!next(out.sort_value)) return fail("Can't parse sort_val into string");
  if (!found) return std::unexpected(invalid_key());
  if (!next(out.subject)) return fail("Can't parse subject into string");
  return out;
}

Result<IndexAtom> prop_val_sub_key_to_index_atom(std::string_view key, std::optional<std::string_view> base) {
  auto parts = split_prop_val_sub_key(key);
  if (!parts) return std::unexpected(parts.error());
  std::string_view ref = parts->ref_value;
  std::string_view sort = parts->sort_value;
  // value() does not fail here: the split has already checked the property part, and dropping its
  // one-byte ASCII marker leaves valid UTF-8.
  return IndexAtom{Subject::from_raw(parts->subject, base), property_from_key_part(parts->property_part).value(),
                   std::string(ref), std::string(sort.empty() ? ref : sort)};
}

// Without a value the prefix covers all rows of the property. The closing separator matters in
// both forms: without it, a scan for `name` would also return rows of `nameplate`.
std::string prop_val_sub_prefix(std::string_view property, const Value* value) {
  std::string prefix = property_key_part(property);
  prefix += kSeparator;
  if (value) {
    prefix += value->to_sortable_string();
    prefix += kSeparator;
  }
  return prefix;
}

// Reads the parts in the order valpropsub_key writes them. `found` is overwritten by each
// next_part call, so it has to be tested before the next part is taken.
Result<IndexAtom> val_prop_sub_key_to_index_atom(std::string_view key) {
  std::string_view rest = key;
  bool found = false;
  std::string_view ref = next_part(rest, found);
  if (!platform::utf8::is_valid(ref)) return fail("Can't parse ref_val into string");
  if (!found) return std::unexpected(invalid_key());
  auto property = property_from_key_part(next_part(rest, found));
  if (!property) return std::unexpected(property.error());
  if (!found) return std::unexpected(invalid_key());
  std::string_view sort = next_part(rest, found);
  if (!platform::utf8::is_valid(sort)) return fail("Can't parse sort_val into string");
  if (!found) return std::unexpected(invalid_key());
  std::string_view subject = next_part(rest, found);
  if (!platform::utf8::is_valid(subject)) return fail("Can't parse subject into string");
  return IndexAtom{Subject::from_raw(subject), std::move(*property), std::string(ref),
                   std::string(sort.empty() ? ref : sort)};
}

// Queues removal of the keys in their long form, with the property in full and the sort value
// spelled out even when it equals the reference value. If the property has no short form and the
// sort value differs, the long key equals the current one, so the removal names the current row
// too.
void remove_atom_from_legacy_indexes(const IndexAtom& atom, std::vector<db::Operation>& ops) {
  const std::string subject = atom.subject.to_string();
  ops.push_back(db::Operation::remove(db::Tree::ReferenceIndexV1, atom.ref_value + kSeparator + atom.property +
                                                                      kSeparator + atom.sort_value + kSeparator +
                                                                      subject));
  ops.push_back(db::Operation::remove(db::Tree::PropValSubIndex, atom.property + kSeparator + atom.ref_value +
                                                                     kSeparator + atom.sort_value + kSeparator +
                                                                     subject));
}

// Tells a link from text by its scheme and by the absence of white space, so a sentence that
// merely begins with a web address does not count.
bool is_reference_value(std::string_view v) {
  if (v.size() <= 6) return false;
  bool scheme = v.starts_with("http://") || v.starts_with("https://") || v.starts_with("did:qd:") ||
                v.starts_with("quillet:") || (v.size() > 8 && v.starts_with("internal:"));
  if (!scheme) return false;
  std::size_t pos = 0;
  while (pos < v.size())
    if (platform::utf8::is_white_space(platform::utf8::next_code_point(v, pos))) return false;
  return true;
}

// Values that are not references are skipped without an error, so a search by value in this tree
// can find links alone.
void add_atom_to_valpropsub_index(const IndexAtom& atom, std::vector<db::Operation>& ops) {
  if (!is_reference_value(atom.ref_value)) return;
  ops.push_back(db::Operation::insert(db::Tree::ReferenceIndexV1, valpropsub_key(atom), {}));
}

// Gives a value a sort segment led by a tag byte, and the tags set the order between kinds:
// missing (05), booleans (10), numbers and timestamps (20), then everything else as text (30).
// parse_members_key relies on the length that goes with each tag.
std::string encode_sort_value(const Value* value) {
  std::string out;
  if (!value) {
    out.push_back('\x05');
    return out;
  }
  switch (value->kind()) {
    case Value::Kind::Boolean:
      out.push_back('\x10');
      out.push_back(value->as_bool() ? '\x01' : '\x00');
      return out;
    case Value::Kind::Integer:
    case Value::Kind::Timestamp:
      // Integers go through double so that they interleave with floats. Beyond 2^53 neighbouring
      // integers can round to the same segment and then sort by subject.
      append_number(out, static_cast<double>(value->as_int()));
      return out;
    case Value::Kind::Float:
      append_number(out, value->as_float());
      return out;
    default: break;
  }
  // Cutting and lower-casing lose detail on purpose of ordering alone: texts that differ just in
  // case, or after the cut, get equal segments, and the subject in the key keeps their rows apart.
  std::string text = query_unicode::to_lower(utils::truncate_string(value->to_sortable_string(), kSortTextLimit));
  out.reserve(text.size() + 1);
  out.push_back('\x30');
  for (char c : text) {
    out.push_back(c);
    // A zero byte in the text becomes 00 FF, so that 00 00 can only be the terminator. It also
    // keeps a text ahead of any longer text that it begins.
    if (c == '\0') out.push_back('\xff');
  }
  return out;
}

// The id comes first, so the members of one query lie together, ordered by sort segment and then
// subject. `sort_key` must come from encode_sort_value, or the key cannot be parsed back. The
// subject read back later is the canonicalized one, not necessarily the text passed in.
std::string members_key(const QueryId& id, std::string_view sort_key, std::string_view subject) {
  std::string key(reinterpret_cast<const char*>(id.data()), id.size());
  key += sort_key;
  key.push_back('\0');
  key.push_back('\0');
  key += identifiers::canonicalize_scheme(subject);
  return key;
}

// Finds the end of the sort segment from its tag. Fixed widths are needed for numbers, whose bytes
// may themselves contain 00 00; text is searched for its terminator instead.
Result<MembersKey> parse_members_key(std::string_view key) {
  if (key.size() <= 16) return fail("QueryMembers key too short");
  MembersKey out;
  std::memcpy(out.id.data(), key.data(), 16);
  std::string_view r = key.substr(16);
  auto tag = static_cast<std::uint8_t>(r[0]);
  std::size_t segment = 0;
  switch (tag) {
    case 0x05: segment = 1; break;
    case 0x10: segment = 2; break;
    case 0x20: segment = 9; break;
    case 0x30: {
      std::size_t i = 1;
      bool ended = false;
      // Steps over an escaped zero as a pair. For 30 61 00 FF 62 00 00, `i` goes 1, 2, 4, 5 and
      // stops there, so the segment is the first five bytes.
      while (i + 1 < r.size()) {
        if (r[i] != '\0') {
          ++i;
        } else if (r[i + 1] == '\0') {
          ended = true;
          break;
        } else {
          i += 2;
        }
      }
      if (r.size() < 3 || !ended) return fail("QueryMembers key: unterminated string sort segment");
      segment = i;
      break;
    }
    default: return fail(fmt::format("QueryMembers key: unknown sort tag {:x}", tag));
  }
  // The length test must come first, as it keeps both index reads inside the key when a
  // fixed-width segment is cut short.
  if (r.size() < segment + 2 || r[segment] != '\0' || r[segment + 1] != '\0')
    return fail("QueryMembers key: missing sort terminator");
  std::string_view subject = r.substr(segment + 2);
  if (auto fault = utils::utf8_fault(subject)) return fail("Can't parse subject in members_key: " + *fault);
  out.sort_segment = r.substr(0, segment);
  out.subject = subject;
  return out;
}

Result<std::pair<QueryId, std::string>> parse_members_key_id_subject(std::string_view key) {
  auto parsed = parse_members_key(key);
  if (!parsed) return std::unexpected(parsed.error());
  return std::pair<QueryId, std::string>{parsed->id, std::string(parsed->subject)};
}

std::vector<Result<IndexAtom>> find_in_prop_val_sub_index(db::KvStore& kv, std::string_view property,
                                                          const Value* value,
                                                          std::optional<std::string_view> base) {
  return scan(kv, db::Tree::PropValSubIndex, prop_val_sub_prefix(property, value),
              [&](std::string_view key) { return prop_val_sub_key_to_index_atom(key, base); });
}

// Searches by the value's first reference string, narrowed by the property if one is given. A
// value that yields no such string gives an empty result, not an error.
std::vector<Result<IndexAtom>> find_in_val_prop_sub_index(db::KvStore& kv, const Value& value,
                                                          std::optional<std::string_view> property) {
  auto strings = value.to_reference_index_strings();
  if (!strings || strings->empty()) return {};
  std::string prefix = strings->front();
  prefix += kSeparator;
  if (property) {
    prefix += property_key_part(*property);
    prefix += kSeparator;
  }
  return scan(kv, db::Tree::ReferenceIndexV1, prefix,
              [](std::string_view key) { return val_prop_sub_key_to_index_atom(key); });
}

}  // namespace quillet::query_index
