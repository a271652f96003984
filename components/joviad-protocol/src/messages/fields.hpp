// What the message tables need beyond the JSON layer's own field builders:
// positions ("usize" in error texts), free-form payloads, and the dispatch
// from a tag to its variant's table with a per-variant minimum length of the
// positional form. Private to the message codec.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "json/record.hpp"

namespace joviad::protocol::messages_json {

template <auto P> struct member_of;
template <class R, class M, M R::* P> struct member_of<P> {
  using record = R;
  using type = M;
};

// A required, always written member read by `Read` in place of the
// layer's reader for its type.
template <auto P, bool (*Read)(json::Input&, typename member_of<P>::type&)>
constexpr json::Field read_by(std::string_view name) {
  using R = typename member_of<P>::record;
  return json::Field{
      name, json::Presence::required,
      [](json::Input& in, void* r) { return Read(in, static_cast<R*>(r)->*P); },
      [](json::Writer& out, const void* r) { json::encode(out, static_cast<const R*>(r)->*P); },
      [](const void*, json::Presence) { return false; }};
}

// A list position: an unsigned 64-bit number that errors call "usize".
bool read_usize(json::Input& in, std::uint64_t& out);
template <auto P>
constexpr json::Field usize_field(std::string_view name) {
  return read_by<P, &read_usize>(name);
}

// A free-form payload: any JSON value, null included, in its free-form form
// (normalise_free_form).
bool read_payload(json::Input& in, json::Value& out);
template <auto P>
constexpr json::Field data_field(std::string_view name) {
  return read_by<P, &read_payload>(name);
}

// How many field elements the positional form of a variant must hold at the
// least, beyond what the table's required fields demand: a field that reads
// as none when absent from an object may still be one that an array must
// give. A variant opts in with an overload found by argument-dependent lookup.
constexpr std::size_t positional_minimum(const void*) { return 0; }

// "invalid length {given}, expected struct variant {name} with {n} elements".
bool fail_short(json::Input& in, const json::RecordTable& table, std::size_t given);

template <class V, std::size_t I>
bool read_alternative(json::Input& in, const json::Value& content, V& out) {
  using A = std::variant_alternative_t<I, V>;
  const json::RecordTable& table = json_record(static_cast<const A*>(nullptr));
  if (content.is_array() &&
      content.as_array().size() < positional_minimum(static_cast<const A*>(nullptr)))
    return fail_short(in, table, content.as_array().size());
  A a{};
  if (!json::read_tagged_body(in, table, content, &a)) return false;
  out.template emplace<I>(std::move(a));
  return true;
}

// Reads one message of the set V: the tag anywhere in an object (or first in
// an array), the other members buffered, then the named variant's table.
template <class V>
bool read_message(json::Input& in, const json::TaggedTable& set, V& out) {
  std::size_t index = 0;
  json::Value content;
  if (!json::read_tagged_head(in, set, index, content)) return false;
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    using Read = bool (*)(json::Input&, const json::Value&, V&);
    static constexpr Read reads[] = {&read_alternative<V, I>...};
    return reads[index](in, content, out);
  }(std::make_index_sequence<std::variant_size_v<V>>{});
}

// The members of one variant, in declaration order: specialised for every
// variant that has fields; unit variants take the empty primary.
template <class T>
struct Fields {
  static constexpr std::span<const json::Field> list{};
};

// "set_player_skin_color" -> "SetPlayerSkinColor".
std::string camel_case(std::string_view tag);

// The record tables of every variant of the set V, named "{set}::{Variant}"
// as the element-count texts of the positional form name them.
template <class V>
class VariantTables {
 public:
  static constexpr std::size_t kSize = std::variant_size_v<V>;

  VariantTables(std::string_view set, std::span<const std::string_view, kSize> tags) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((names_[I] = fmt::format("{}::{}", set, camel_case(tags[I])),
        tables_[I] = json::RecordTable{names_[I],
                                       std::span<const json::Field>(
                                           Fields<std::variant_alternative_t<I, V>>::list),
                                       json::Unknown::ignore, json::Form::variant}),
       ...);
    }(std::make_index_sequence<kSize>{});
  }
  VariantTables(const VariantTables&) = delete;
  VariantTables& operator=(const VariantTables&) = delete;

  template <class T>
  const json::RecordTable& of() const {
    return tables_[index_of<T>()];
  }

  template <class T>
  static constexpr std::size_t index_of() {
    return []<class... Ts>(std::variant<Ts...>*) {
      constexpr bool same[] = {std::is_same_v<T, Ts>...};
      std::size_t i = 0;
      while (!same[i]) ++i;
      return i;
    }(static_cast<V*>(nullptr));
  }

 private:
  std::array<std::string, kSize> names_;  // the tables' names point here
  std::array<json::RecordTable, kSize> tables_;
};

template <class T, class V>
concept alternative_of = []<class... Ts>(std::variant<Ts...>*) {
  return (std::is_same_v<T, Ts> || ...);
}(static_cast<V*>(nullptr));

// Reads a whole text as one message M (ClientMessage or ServerMessage).
template <class M>
std::expected<M, json::Error> message_from_text(std::string_view text, const json::TaggedTable& set) {
  struct Job {
    const json::TaggedTable* set;
    M message;
  } job{&set, {}};
  auto error = json::read_text(text, {}, &job, [](json::Input& in, void* p) {
    auto* j = static_cast<Job*>(p);
    return read_message(in, *j->set, static_cast<typename M::Variant&>(j->message));
  });
  if (error) return std::unexpected(std::move(*error));
  return std::move(job.message);
}

template <class M>
std::string message_to_text(const M& message, const json::TaggedTable& set) {
  std::string text;
  json::Writer out(text);
  json::write_tagged(out, set, static_cast<const typename M::Variant&>(message));
  return text;
}

}  // namespace joviad::protocol::messages_json
