#pragma once
// Typed reading and writing: records driven by field tables, enumerations of
// strings, internally tagged and untagged values, lists, maps and optionals.
//
// A record declares its table once, next to the type, and is found by
// argument-dependent lookup:
//
//   struct Hello { Role role; std::optional<std::string> game, token; };
//   inline constexpr json::Field hello_fields[] = {
//       json::field<&Hello::role>("role"),
//       json::field<&Hello::game>("game"),     // std::optional: optional
//       json::field<&Hello::token>("token"),
//   };
//   inline constexpr json::RecordTable hello_table{"ClientMessage::Hello", hello_fields,
//                                                  json::Unknown::ignore, json::Form::variant};
//   constexpr const json::RecordTable& json_record(const Hello*) { return hello_table; }
//
// Enumerations: `constexpr const json::EnumTable& json_enum(const Role*)`.
// Anything else: `bool json_read(json::Input&, T&)` and
// `void json_write(json::Writer&, const T&)` in T's namespace.
// Map keys of other types than std::string: `bool json_key_read(json::Input&,
// std::string_view, K&)` and `std::string json_key_write(const K&)`.
//
// Reading a record (object form): members are taken in order; a name that is
// not a field is skipped (Unknown::ignore) or refused at once with "unknown
// field `x`, expected ..." (Unknown::refuse); a field given twice fails with
// "duplicate field `x`"; a wrong JSON type with "invalid type: {found},
// expected {wanted}"; after the last member the first missing required field
// in declaration order fails with "missing field `x`". Absent fields that are
// not required keep the value the record was constructed with (its default).
// An optional field (std::optional) reads null as none; for every other field
// null is a wrong type.
// Positional form: a JSON array holding the fields by position in declaration
// order; trailing fields that are not required may be left off; a missing
// required one fails with "invalid length {i}, expected struct X with N
// elements"; surplus elements fail as the input's flavor words it.
// Writing: compact or pretty, members in declaration order, omitted as each
// field's Presence says; never fails.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/error.hpp"
#include "json/input.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace json {

enum class Presence : std::uint8_t {
  automatic,     // optional for std::optional members, required otherwise
  required,      // must be present; always written
  optional,      // std::optional: absent or null is none; written only when present
  defaulted,     // absent keeps the default; always written
  omit_empty,    // absent keeps the default; written only when not empty
  omit_false,    // bool; absent is false; written only when true
  omit_default,  // absent keeps the default; written only when it differs from it
                 // (build such fields with field_unless_default)
};

enum class Unknown : std::uint8_t { ignore, refuse };

// How errors name the whole record: "struct X" or "struct variant X".
enum class Form : std::uint8_t { record, variant };

struct Field {
  std::string_view name;
  Presence presence;
  bool (*read)(Input& in, void* record);
  void (*write)(Writer& out, const void* record);
  // True when the member is left out of the output.
  bool (*omit)(const void* record, Presence presence);
};

struct RecordTable {
  std::string_view name;  // "Player", or "ClientMessage::Hello" for a variant
  std::span<const Field> fields;
  Unknown unknown = Unknown::ignore;
  Form form = Form::record;
  bool positional = true;  // also accepts the positional array form
};

// Reads a record into *record, which holds the defaults on entry.
bool read_record(Input& in, const RecordTable& table, void* record);
// Writes "{", the members, "}".
void write_record(Writer& out, const RecordTable& table, const void* record);
// Writes only the members, inside an object the caller opened.
void write_members(Writer& out, const RecordTable& table, const void* record);

// Internally tagged values: an object whose member `tag` (anywhere in it)
// names the variant, or an array whose first element does.
struct TaggedTable {
  std::string_view name;  // "ClientMessage": "internally tagged enum ClientMessage"
  std::string_view tag;   // "type"
  std::span<const std::string_view> tags;  // in declaration order
};
// Reads the tag and buffers the rest; `content` gets an object of the other
// members (repeats kept) or an array of the remaining elements.
bool read_tagged_head(Input& in, const TaggedTable& table, std::size_t& index, Value& content);
// Reads one variant's record from the buffered content, as content; its
// errors become record-level errors of `in`.
bool read_tagged_body(Input& in, const RecordTable& variant, const Value& content, void* record);
// Writes {"<tag>":"<name>", members...}.
void write_tagged(Writer& out, std::string_view tag_member, std::string_view tag,
                  const RecordTable& variant, const void* record);
// "data did not match any variant of untagged enum {name}".
bool fail_untagged(Input& in, std::string_view name);

// ---------------------------------------------------------------------------
// Built-in codecs.
bool decode(Input& in, std::string& out);
bool decode(Input& in, bool& out);
bool decode(Input& in, double& out);
bool decode(Input& in, Value& out);
bool decode_unsigned(Input& in, std::uint64_t& out, std::uint64_t max, std::string_view wanted);
bool decode_signed(Input& in, std::int64_t& out, std::int64_t min, std::int64_t max,
                   std::string_view wanted);
bool decode_enum(Input& in, const EnumTable& table, std::size_t& index);
void encode(Writer& out, const std::string& s);
void encode(Writer& out, bool b);
void encode(Writer& out, double d);
void encode(Writer& out, const Value& v);

namespace detail {
template <class T> constexpr bool always_false = false;
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_map : std::false_type {};
template <class K, class V, class C, class A> struct is_map<std::map<K, V, C, A>> : std::true_type {};
template <class T> struct is_pair : std::false_type {};
template <class A, class B> struct is_pair<std::pair<A, B>> : std::true_type {};

template <class T>
concept has_record = requires(const T* p) {
  { json_record(p) } -> std::convertible_to<const RecordTable&>;
};
template <class T>
concept has_enum = requires(const T* p) {
  { json_enum(p) } -> std::convertible_to<const EnumTable&>;
};
template <class T>
concept has_custom = requires(Input& in, Writer& w, T& v, const T& cv) {
  { json_read(in, v) } -> std::same_as<bool>;
  json_write(w, cv);
};

template <class T> constexpr std::string_view int_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}
}  // namespace detail

template <class T> bool decode(Input& in, T& out);
template <class T> void encode(Writer& out, const T& v);

template <class K> bool decode_key(Input& in, std::string_view key, K& out) {
  if constexpr (std::is_same_v<K, std::string>) {
    out.assign(key);
    return true;
  } else {
    return json_key_read(in, key, out);
  }
}
template <class K> std::string encode_key(const K& key) {
  if constexpr (std::is_same_v<K, std::string>) return key;
  else return json_key_write(key);
}

template <class T> bool decode(Input& in, T& out) {
  if constexpr (detail::has_custom<T>) {
    return json_read(in, out);
  } else if constexpr (detail::has_record<T>) {
    return read_record(in, json_record(static_cast<const T*>(nullptr)), &out);
  } else if constexpr (detail::has_enum<T>) {
    std::size_t index = 0;
    if (!decode_enum(in, json_enum(static_cast<const T*>(nullptr)), index)) return false;
    out = static_cast<T>(index);
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    return decode(in, static_cast<bool&>(out));
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    std::uint64_t u = 0;
    if (!decode_unsigned(in, u, std::numeric_limits<T>::max(), detail::int_name<T>())) return false;
    out = static_cast<T>(u);
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    std::int64_t i = 0;
    if (!decode_signed(in, i, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                       detail::int_name<T>()))
      return false;
    out = static_cast<T>(i);
    return true;
  } else if constexpr (detail::is_optional<T>::value) {
    Token t = in.peek();
    if (t == Token::failed) return false;
    if (t == Token::null) {
      out.reset();
      return in.read_null("unit");
    }
    return decode(in, out.emplace());
  } else if constexpr (detail::is_vector<T>::value) {
    Token t = in.peek();
    if (t == Token::failed) return false;
    if (t != Token::array) return in.invalid_type("a sequence");
    if (!in.begin_array()) return false;
    out.clear();
    for (std::size_t i = 0;; ++i) {
      Step s = in.next_element();
      if (s == Step::end) break;
      if (s == Step::failed) return in.unwind(), false;
      in.enter_index(i);
      bool ok = decode(in, out.emplace_back());
      in.leave();
      if (!ok) return in.unwind(), false;
    }
    return in.end_array();
  } else if constexpr (detail::is_map<T>::value) {
    Token t = in.peek();
    if (t == Token::failed) return false;
    if (t != Token::object) return in.invalid_type("a map");
    if (!in.begin_object()) return false;
    out.clear();
    std::string name;
    for (;;) {
      Step s = in.next_key(name);
      if (s == Step::end) break;
      typename T::key_type key{};
      if (s == Step::failed || !decode_key(in, name, key)) return in.unwind(), false;
      in.enter_key(name);
      typename T::mapped_type value{};
      bool ok = decode(in, value);
      in.leave();
      if (!ok) return in.unwind(), false;
      out.insert_or_assign(std::move(key), std::move(value));  // a later repeat replaces
    }
    return in.end_object();
  } else if constexpr (detail::is_pair<T>::value) {
    Token t = in.peek();
    if (t == Token::failed) return false;
    if (t != Token::array) return in.invalid_type("a tuple of size 2");
    if (!in.begin_array()) return false;
    for (std::size_t i = 0; i < 2; ++i) {
      Step s = in.next_element();
      if (s == Step::end) {
        in.fail_record(text::invalid_length(i, "a tuple of size 2"));
        return in.unwind(), false;
      }
      if (s == Step::failed) return in.unwind(), false;
      in.enter_index(i);
      bool ok = i == 0 ? decode(in, out.first) : decode(in, out.second);
      in.leave();
      if (!ok) return in.unwind(), false;
    }
    return in.end_array();
  } else {
    // A type reaches here when its JSON description is not in sight (its
    // codecs header not included): stop the build rather than compile a call
    // to this same function, which would never return.
    static_assert(detail::always_false<T>, "no JSON codec for this type here; include the header that describes it");
    return false;
  }
}

template <class T> void encode(Writer& out, const T& v) {
  if constexpr (detail::has_custom<T>) {
    json_write(out, v);
  } else if constexpr (detail::has_record<T>) {
    write_record(out, json_record(static_cast<const T*>(nullptr)), &v);
  } else if constexpr (detail::has_enum<T>) {
    out.string(json_enum(static_cast<const T*>(nullptr)).values[static_cast<std::size_t>(v)]);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    out.unsigned_integer(v);
  } else if constexpr (std::is_integral_v<T>) {
    out.integer(v);
  } else if constexpr (detail::is_optional<T>::value) {
    if (v) encode(out, *v);
    else out.null();
  } else if constexpr (detail::is_vector<T>::value) {
    out.begin_array();
    for (const auto& e : v) encode(out, e);
    out.end_array();
  } else if constexpr (detail::is_map<T>::value) {
    out.begin_object();
    for (const auto& [k, e] : v) {
      out.key(encode_key(k));
      encode(out, e);
    }
    out.end_object();
  } else if constexpr (detail::is_pair<T>::value) {
    out.begin_array();
    encode(out, v.first);
    encode(out, v.second);
    out.end_array();
  } else if constexpr (std::is_floating_point_v<T>) {
    out.floating(static_cast<double>(v));
  } else {
    static_assert(detail::always_false<T>, "no JSON codec for this type here; include the header that describes it");
  }
}

// ---------------------------------------------------------------------------
// Field builders.
namespace detail {
template <auto P> struct member_of;
template <class R, class M, M R::* P> struct member_of<P> {
  using record = R;
  using type = M;
};

template <auto P> bool field_read(Input& in, void* record) {
  using R = typename member_of<P>::record;
  return decode(in, static_cast<R*>(record)->*P);
}
template <auto P> void field_write(Writer& out, const void* record) {
  using R = typename member_of<P>::record;
  encode(out, static_cast<const R*>(record)->*P);
}
template <class M> bool omit_value(const M& m, Presence presence) {
  switch (presence) {
    case Presence::automatic:
    case Presence::optional:
      if constexpr (is_optional<M>::value) return !m.has_value();
      return false;
    case Presence::omit_empty:
      if constexpr (requires { m.empty(); }) return m.empty();
      return false;
    case Presence::omit_false:
      if constexpr (std::is_same_v<M, bool>) return !m;
      return false;
    default:
      return false;
  }
}
template <auto P> bool field_omit(const void* record, Presence presence) {
  using R = typename member_of<P>::record;
  return omit_value(static_cast<const R*>(record)->*P, presence);
}

// Accessor fields: Get is `M (R::*)() const` or `M (*)(const R&)`, Set is
// `void (R::*)(M)` or `void (*)(R&, M)` (M by value or const reference).
template <auto Get> struct getter_of;
template <class R, class M, M (R::*G)() const> struct getter_of<G> {
  using record = R;
  using type = std::remove_cvref_t<M>;
};
template <class R, class M, M (*G)(const R&)> struct getter_of<G> {
  using record = R;
  using type = std::remove_cvref_t<M>;
};
template <auto Get, auto Set> bool accessor_read(Input& in, void* record) {
  using G = getter_of<Get>;
  typename G::type m{};
  if (!decode(in, m)) return false;
  std::invoke(Set, *static_cast<typename G::record*>(record), std::move(m));
  return true;
}
template <auto Get> void accessor_write(Writer& out, const void* record) {
  using G = getter_of<Get>;
  encode(out, std::invoke(Get, *static_cast<const typename G::record*>(record)));
}
template <auto Get> bool accessor_omit(const void* record, Presence presence) {
  using G = getter_of<Get>;
  return omit_value(std::invoke(Get, *static_cast<const typename G::record*>(record)), presence);
}

template <auto P> bool field_omit_default(const void* record, Presence) {
  using R = typename member_of<P>::record;
  static const R defaults{};
  return static_cast<const R*>(record)->*P == defaults.*P;
}
}  // namespace detail

// A field backed by a data member; Presence::automatic makes std::optional
// members optional and every other member required.
template <auto P>
constexpr Field field(std::string_view name, Presence presence = Presence::automatic) {
  using M = typename detail::member_of<P>::type;
  if (presence == Presence::automatic)
    presence = detail::is_optional<M>::value ? Presence::optional : Presence::required;
  return Field{name, presence, &detail::field_read<P>, &detail::field_write<P>,
               &detail::field_omit<P>};
}

// A field read and written through a getter and a setter.
template <auto Get, auto Set>
constexpr Field field_accessor(std::string_view name, Presence presence = Presence::automatic) {
  using M = typename detail::getter_of<Get>::type;
  if (presence == Presence::automatic)
    presence = detail::is_optional<M>::value ? Presence::optional : Presence::required;
  return Field{name, presence, &detail::accessor_read<Get, Set>, &detail::accessor_write<Get>,
               &detail::accessor_omit<Get>};
}

// A defaulted field that is written only when it differs from the value a
// default-constructed record holds (Presence::omit_default).
template <auto P> constexpr Field field_unless_default(std::string_view name) {
  return Field{name, Presence::omit_default, &detail::field_read<P>, &detail::field_write<P>,
               &detail::field_omit_default<P>};
}

// ---------------------------------------------------------------------------
// Tagged and untagged std::variant values. For a tagged variant, alternative
// i is the record named table.tags[i] and has a RecordTable (Form::variant).
namespace detail {
template <class V, std::size_t I>
bool tagged_alternative(Input& in, const Value& content, V& out) {
  using A = std::variant_alternative_t<I, V>;
  A a{};
  if (!read_tagged_body(in, json_record(static_cast<const A*>(nullptr)), content, &a)) return false;
  out.template emplace<I>(std::move(a));
  return true;
}
template <class A> bool untagged_try(const Value& content, A& out) {
  return !read_tree(content, Flavor::content, &out,
                    [](Input& in, void* p) { return decode(in, *static_cast<A*>(p)); });
}
}  // namespace detail

template <class V> bool read_tagged(Input& in, const TaggedTable& table, V& out) {
  std::size_t index = 0;
  Value content;
  if (!read_tagged_head(in, table, index, content)) return false;
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    using Fn = bool (*)(Input&, const Value&, V&);
    static constexpr Fn fns[] = {&detail::tagged_alternative<V, I>...};
    return fns[index](in, content, out);
  }(std::make_index_sequence<std::variant_size_v<V>>{});
}

template <class V> void write_tagged(Writer& out, const TaggedTable& table, const V& v) {
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        write_tagged(out, table.tag, table.tags[v.index()], json_record(static_cast<const A*>(nullptr)), &a);
      },
      v);
}

// Tries each alternative in order on the buffered value; the first that reads wins.
template <class V> bool read_untagged(Input& in, std::string_view name, V& out) {
  Value content;
  if (!in.read_value(content)) return false;
  bool matched = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ([&] {
      std::variant_alternative_t<I, V> a{};
      if (!detail::untagged_try(content, a)) return false;
      out.template emplace<I>(std::move(a));
      return true;
    }() || ...);
  }(std::make_index_sequence<std::variant_size_v<V>>{});
  return matched || fail_untagged(in, name);
}

template <class V> void write_untagged(Writer& out, const V& v) {
  std::visit([&](const auto& a) { encode(out, a); }, v);
}

// ---------------------------------------------------------------------------
// Entry points.

// Reads a T from the whole text (the text input: errors carry positions).
template <class T> std::expected<T, Error> from_text(std::string_view text, TextOptions options = {}) {
  T value{};
  auto error = read_text(text, options, &value,
                         [](Input& in, void* p) { return decode(in, *static_cast<T*>(p)); });
  if (error) return std::unexpected(std::move(*error));
  return value;
}

// Reads a T from a parsed value (Flavor::value) or buffered content.
template <class T> std::expected<T, Error> from_value(const Value& v, Flavor flavor = Flavor::value) {
  T value{};
  auto error = read_tree(v, flavor, &value,
                         [](Input& in, void* p) { return decode(in, *static_cast<T*>(p)); });
  if (error) return std::unexpected(std::move(*error));
  return value;
}

template <class T> std::string to_text(const T& v, Writer::Style style = Writer::Style::compact) {
  std::string s;
  Writer w(s, style);
  encode(w, v);
  return s;
}

// The value tree of a record: members sorted by name in byte order.
Value sorted_value_of(std::string_view compact_text);
template <class T> Value to_value(const T& v) { return sorted_value_of(to_text(v)); }

}  // namespace json
