#pragma once
// The stored record of a resource's property map: one MessagePack map from
// property URL to the value's record form, the value of its resources_v3 row.
// (Plain functions in quillet::db; a nested `encoding` namespace would hide
// the project's encoding library inside this one.)

#include <string>
#include <string_view>

#include "quillet/base/errors.hpp"
#include "quillet/model/values.hpp"

namespace quillet::db {

// The record bytes of exactly this map. A map whose record the reader would
// refuse is refused here first, with the reader's text after "Could not
// serialize PropVals: " ("depth limit exceeded", "invalid utf-8 sequence").
Result<std::string> encode_propvals(const PropVals& propvals);

// The map of one record; bytes after it are not examined, a property given
// twice keeps its last value. Errors: "Could not deserialize PropVals: " and
// the reader's text.
Result<PropVals> decode_propvals(std::string_view bytes);

}  // namespace quillet::db
