// Shorthands for declaring field tables and string enumerations next to each
// other, one line per field, as libs/json's record layer expects them.
#pragma once

#include <string_view>

#include "joviad/protocol/codecs/codecs.hpp"
#include "json/record.hpp"

// Defines json_enum(const Type*): the strings in declaration order.
#define JOVIAD_ENUM(Type, ...)                                              \
  const json::EnumTable& json_enum(const Type*) {                           \
    static constexpr std::string_view values[] = {__VA_ARGS__};             \
    static constexpr json::EnumTable table{#Type, values};                  \
    return table;                                                           \
  }

// Defines json_record(const Type*) from its fields in declaration order;
// errors name the record "struct Type".
#define JOVIAD_RECORD(Type, ...)                                            \
  const json::RecordTable& json_record(const Type*) {                       \
    static constexpr json::Field fields[] = {__VA_ARGS__};                  \
    static constexpr json::RecordTable table{#Type, fields};                \
    return table;                                                           \
  }

namespace joviad::protocol::codec {

// A table field whose member is read by a reader of its own (written and
// omitted as the record layer does for its type).
constexpr json::Field read_with(json::Field field, bool (*read)(json::Input&, void*)) {
  field.read = read;
  return field;
}

// Reads `value` (buffered from `in`) with `read`; an error becomes an error of
// the record being read from `in`.
bool read_buffered(json::Input& in, const json::Value& value, void* out,
                   bool (*read)(json::Input&, void*));

}  // namespace joviad::protocol::codec
