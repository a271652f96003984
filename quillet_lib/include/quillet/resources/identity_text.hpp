#pragma once
// The fields that fix the identity of a content-addressed resource (a
// property or a lens) are compared across two states by their text.

#include <optional>
#include <string>
#include <string_view>

#include "quillet/resources/resources.hpp"

namespace quillet {

// A field of a content-addressed resource as compared across two states:
// JSON in RFC 8785 form, anything else as display text in the canonical
// identifier scheme; none when the resource lacks it.
std::optional<std::string> identity_text(const Resource& resource, std::string_view property);

}  // namespace quillet
