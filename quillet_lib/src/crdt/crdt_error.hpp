#pragma once
// The one conversion of a CRDT engine error into the library's error.

#include <expected>
#include <string_view>

#include <fmt/format.h>

#include "crdt/error.hpp"
#include "quillet/base/errors.hpp"

namespace quillet::detail {

// An OtherError whose message is `prefix` followed by the engine's text.
inline std::unexpected<QuilletError> crdt_error(std::string_view prefix, std::string_view detail) {
  return std::unexpected(QuilletError(fmt::format("{}{}", prefix, detail)));
}
inline std::unexpected<QuilletError> crdt_error(std::string_view prefix, const crdt::Error& e) {
  return crdt_error(prefix, e.message);
}

}  // namespace quillet::detail
