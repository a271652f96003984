/*
 * Holds the parts of the message readers that need no template: type names for error texts,
 * positions, free-form payloads and the error for a short array. The readers pass a failure on as
 * false.
 */
#include "messages/fields.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <tuple>
#include <vector>

#include "joviad/protocol/saved_data.hpp"

namespace joviad::protocol::messages_json {

std::string camel_case(std::string_view tag) {
  std::string name;
  bool word_start = true;
  for (char c : tag) {
    if (c == '_') {
      word_start = true;
      continue;
    }
    // Only ASCII lower-case letters are raised. A digit ends the word start too, so "a_2b" gives
    // "A2b".
    name += word_start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    word_start = false;
  }
  return name;
}

bool read_usize(json::Input& in, std::uint64_t& out) {
  return json::decode_unsigned(in, out, std::numeric_limits<std::uint64_t>::max(), "usize");
}

bool read_payload(json::Input& in, json::Value& out) {
  if (!in.read_value(out)) return false;
  normalise_free_form(out);
  return true;
}

bool fail_short(json::Input& in, const json::RecordTable& table, std::size_t given) {
  const std::size_t n = table.fields.size();
  // The count uses the singular for exactly one field.
  return in.fail_record(fmt::format("invalid length {}, expected struct variant {} with {} element{}",
                                    given, table.name, n, n == 1 ? "" : "s"));
}

}  // namespace joviad::protocol::messages_json
