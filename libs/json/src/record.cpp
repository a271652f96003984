/*
 * Reads and writes records by walking tables of fields, each with its own read, write and omit
 * functions that work on an untyped record pointer. read_record picks the object or array form;
 * for tagged enums, read_tagged_head splits a value into tag and content, and read_tagged_body
 * replays the content through read_record. A failure among a container's items is followed by
 * unwind, which in the text reader closes the container and places a record-level error.
 * read_text, read_tree and parse drive a whole read and hand out its error.
 */
#include "json/record.hpp"

#include <fmt/format.h>

#include "json/read.hpp"
#include "text_input.hpp"
#include "tree_input.hpp"

namespace json {

namespace {

std::string whole(const RecordTable& t) {
  return fmt::format("{} {}", t.form == Form::variant ? "struct variant" : "struct", t.name);
}

std::string with_elements(const RecordTable& t) {
  std::size_t n = t.fields.size();
  return fmt::format("{} with {} element{}", whole(t), n, n == 1 ? "" : "s");
}

std::vector<std::string_view> field_names(const RecordTable& t) {
  std::vector<std::string_view> names;
  for (const Field& f : t.fields) names.push_back(f.name);
  return names;
}

// Members may come in any order and are matched by a linear search of the table. The record is
// changed only through the field readers, so an absent optional field keeps the value the record
// had, and a failure can leave earlier fields already filled.
bool read_object(Input& in, const RecordTable& t, void* record) {
  if (!in.begin_object()) return false;
  std::vector<bool> seen(t.fields.size());
  std::string key;
  for (;;) {
    Step s = in.next_key(key);
    if (s == Step::end) break;
    if (s == Step::failed) return in.unwind(), false;
    std::size_t k = 0;
    while (k < t.fields.size() && t.fields[k].name != key) ++k;
    if (k == t.fields.size()) {
      if (t.unknown == Unknown::refuse) {
        in.fail_record(text::unknown_field(key, field_names(t)));
        return in.unwind(), false;
      }
      if (!in.skip_value()) return in.unwind(), false;
      continue;
    }
    if (seen[k]) {
      in.fail_record(text::duplicate_field(key));
      return in.unwind(), false;
    }
    seen[k] = true;
    in.enter_key(key);
    bool ok = t.fields[k].read(in, record);
    in.leave();
    if (!ok) return in.unwind(), false;
  }
  // Only the first missing required field in table order is reported. The closing bracket is still
  // unread, so in the text reader `{}` gives an error placed after the `}`, once unwind has taken
  // it.
  for (std::size_t k = 0; k < t.fields.size(); ++k) {
    if (!seen[k] && t.fields[k].presence == Presence::required) {
      in.fail_record(text::missing_field(t.fields[k].name));
      return in.unwind(), false;
    }
  }
  return in.end_object();
}

bool read_positional(Input& in, const RecordTable& t, void* record) {
  if (!in.begin_array()) return false;
  for (std::size_t k = 0; k < t.fields.size(); ++k) {
    Step s = in.next_element();
    if (s == Step::failed) return in.unwind(), false;
    if (s == Step::end) {
      // The loop goes on after the end, as a required field may follow an optional one; the text
      // reader leaves `]` unread and so reports the end again.
      if (t.fields[k].presence != Presence::required) continue;
      // For a struct P with two required fields, `[1]` fails at k = 1 with "invalid length 1,
      // expected struct P with 2 elements".
      in.fail_record(text::invalid_length(k, with_elements(t)));
      return in.unwind(), false;
    }
    in.enter_index(k);
    bool ok = t.fields[k].read(in, record);
    in.leave();
    if (!ok) return in.unwind(), false;
  }
  return in.end_array();
}

bool read_tag(Input& in, const TaggedTable& t, std::size_t& index) {
  std::string tag;
  if (!in.read_string(tag, "variant identifier")) return false;
  for (std::size_t k = 0; k < t.tags.size(); ++k)
    if (t.tags[k] == tag) {
      index = k;
      return true;
    }
  return in.fail(text::unknown_variant(tag, t.tags));
}

}  // namespace

bool read_record(Input& in, const RecordTable& table, void* record) {
  switch (in.peek()) {
    case Token::failed: return false;
    case Token::object: return read_object(in, table, record);
    case Token::array:
      if (table.positional) return read_positional(in, table, record);
      [[fallthrough]];
    default: return in.invalid_type(whole(table));
  }
}

// Writes no braces, so that write_tagged can put the tag member in front of the same members.
void write_members(Writer& out, const RecordTable& table, const void* record) {
  for (const Field& f : table.fields) {
    if (f.omit(record, f.presence)) continue;
    out.key(f.name);
    f.write(out, record);
  }
}

void write_record(Writer& out, const RecordTable& table, const void* record) {
  out.begin_object();
  write_members(out, table, record);
  out.end_object();
}

// The tag may follow other members, so these are held as values until the end; repeated names are
// all kept, in order. In the array form the first element is the tag and the others become an
// array. `content` is then ready for read_tagged_body.
bool read_tagged_head(Input& in, const TaggedTable& t, std::size_t& index, Value& content) {
  Token token = in.peek();
  if (token == Token::failed) return false;
  if (token == Token::object) {
    if (!in.begin_object()) return false;
    Object held;
    bool have_tag = false;
    std::string key;
    for (;;) {
      Step s = in.next_key(key);
      if (s == Step::end) break;
      if (s == Step::failed) return in.unwind(), false;
      in.enter_key(key);
      bool ok;
      if (key == t.tag) {
        if (have_tag) {
          // Leaves the key first, so that the path in the message names the object and not its tag
          // member.
          in.leave();
          in.fail_record(text::duplicate_field(t.tag));
          return in.unwind(), false;
        }
        ok = read_tag(in, t, index);
        have_tag = true;
      } else {
        held.push_back(Member{key, Value()});
        ok = in.read_value(held.back().value);
      }
      in.leave();
      if (!ok) return in.unwind(), false;
    }
    if (!have_tag) {
      in.fail_record(text::missing_field(t.tag));
      return in.unwind(), false;
    }
    content = Value(std::move(held));
    return in.end_object();
  }
  if (token == Token::array) {
    if (!in.begin_array()) return false;
    Step s = in.next_element();
    if (s == Step::failed) return in.unwind(), false;
    if (s == Step::end) {
      in.fail_record(text::missing_field(t.tag));
      return in.unwind(), false;
    }
    in.enter_index(0);
    bool ok = read_tag(in, t, index);
    in.leave();
    if (!ok) return in.unwind(), false;
    Array rest;
    for (std::size_t i = 1;; ++i) {
      s = in.next_element();
      if (s == Step::end) break;
      if (s == Step::failed) return in.unwind(), false;
      in.enter_index(i);
      ok = in.read_value(rest.emplace_back());
      in.leave();
      if (!ok) return in.unwind(), false;
    }
    content = Value(std::move(rest));
    return in.end_array();
  }
  return in.invalid_type(fmt::format("internally tagged enum {}", t.name));
}

// The inner read has its own input, and only the message of its error is passed on; fail_record on
// the outer input adds the outer path, when tracked, and leaves the position open.
bool read_tagged_body(Input& in, const RecordTable& variant, const Value& content, void* record) {
  // read_tree takes a plain function pointer, which a lambda converts to only without captures, so
  // table and record travel through this struct.
  struct Job {
    const RecordTable* table;
    void* record;
  } job{&variant, record};
  auto error = read_tree(content, Flavor::content, &job, [](Input& inner, void* p) {
    auto* j = static_cast<Job*>(p);
    return read_record(inner, *j->table, j->record);
  });
  if (!error) return true;
  return in.fail_record(std::move(error->message));
}

void write_tagged(Writer& out, std::string_view tag_member, std::string_view tag,
                  const RecordTable& variant, const void* record) {
  out.begin_object();
  out.key(tag_member);
  out.string(tag);
  write_members(out, variant, record);
  out.end_object();
}

bool fail_untagged(Input& in, std::string_view name) {
  return in.fail_record(fmt::format("data did not match any variant of untagged enum {}", name));
}

bool decode(Input& in, std::string& out) { return in.read_string(out, "a string"); }
bool decode(Input& in, bool& out) { return in.read_bool(out, "a boolean"); }
bool decode(Input& in, Value& out) { return in.read_value(out); }

bool decode(Input& in, double& out) {
  Number n;
  if (!in.read_number(n, "f64")) return false;
  out = n.as_double();
  return true;
}

// A negative integer or one above max is an invalid value, while a floating-point number is an
// invalid type even when whole: with max 255, `256` fails as a value and `1.0` as a type. `out` is
// set only on success.
bool decode_unsigned(Input& in, std::uint64_t& out, std::uint64_t max, std::string_view wanted) {
  Number n;
  if (!in.read_number(n, wanted)) return false;
  switch (n.kind()) {
    case Number::Kind::unsigned_integer:
      if (n.as_u64() <= max) {
        out = n.as_u64();
        return true;
      }
      return in.fail(text::invalid_value(text::found(n), wanted));
    case Number::Kind::signed_integer: return in.fail(text::invalid_value(text::found(n), wanted));
    case Number::Kind::floating: return in.fail(text::invalid_type(text::found(n), wanted));
  }
  return false;
}

// Non-negative numbers arrive as unsigned, so each bound is tested in its own branch: for -128 to
// 127, `128` fails against max and `-129` against min. max must not be negative, or the cast would
// turn it into a huge limit.
bool decode_signed(Input& in, std::int64_t& out, std::int64_t min, std::int64_t max,
                   std::string_view wanted) {
  Number n;
  if (!in.read_number(n, wanted)) return false;
  switch (n.kind()) {
    case Number::Kind::unsigned_integer:
      if (n.as_u64() <= static_cast<std::uint64_t>(max)) {
        out = static_cast<std::int64_t>(n.as_u64());
        return true;
      }
      return in.fail(text::invalid_value(text::found(n), wanted));
    case Number::Kind::signed_integer:
      if (n.as_i64() >= min) {
        out = n.as_i64();
        return true;
      }
      return in.fail(text::invalid_value(text::found(n), wanted));
    case Number::Kind::floating: return in.fail(text::invalid_type(text::found(n), wanted));
  }
  return false;
}

bool decode_enum(Input& in, const EnumTable& table, std::size_t& index) {
  return in.read_enum(table, index);
}

void encode(Writer& out, const std::string& s) { out.string(s); }
void encode(Writer& out, bool b) { out.boolean(b); }
void encode(Writer& out, double d) { out.floating(d); }
void encode(Writer& out, const Value& v) { out.value(v); }

// Returns nullopt on success. finish also refuses text after the value, so `out` may be fully
// filled when an error comes back.
std::optional<Error> read_text(std::string_view text, TextOptions options, void* out,
                               bool (*read)(Input&, void*)) {
  TextInput in(text, options.track_path);
  if (read(in, out) && in.finish()) return std::nullopt;
  return in.take_error();
}

std::optional<Error> read_tree(const Value& value, Flavor flavor, void* out,
                               bool (*read)(Input&, void*)) {
  TreeInput in(value, flavor == Flavor::text ? Flavor::value : flavor);
  if (read(in, out)) return std::nullopt;
  return in.take_error();
}

std::expected<Value, Error> parse(std::string_view text, ParseOptions options) {
  TextInput in(text);
  Value v;
  if (!in.parse_value(v, options.duplicates) || !in.finish()) return std::unexpected(in.take_error());
  if (options.sort_members) sort_members(v);
  return v;
}

// Text that does not parse gives a null value, which the result alone cannot tell from the text
// `null`.
Value sorted_value_of(std::string_view compact_text) {
  auto v = parse(compact_text);
  if (!v) return Value();
  sort_members(*v);
  return std::move(*v);
}

}  // namespace json
