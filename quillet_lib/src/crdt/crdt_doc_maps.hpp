#pragma once
// The root maps of a resource's CRDT state document.

#include <string_view>

namespace quillet::detail {

inline constexpr std::string_view kProperties = "properties";
inline constexpr std::string_view kDatatypes = "datatypes";
inline constexpr std::string_view kEntries = "entries";

}  // namespace quillet::detail
