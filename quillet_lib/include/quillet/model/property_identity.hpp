#pragma once
// Content-addressed property identifiers: "quillet:prop:" followed by the 64
// lower-case hex digits of a BLAKE3 derive-key hash over the property's
// defining values. The hashed document is the RFC 8785 canonical form of
//   {"datatype": <datatype URL>, "ontology": <canonical ontology subject>,
//    "shortname": <shortname>}
// under the library's property-identity context (identity_constants.hpp).

#include <string>
#include <string_view>

#include "quillet/base/errors.hpp"

namespace quillet::property_identity {

// Derives the identifier. The shortname must be groups of [a-z0-9] joined by
// single dashes; the datatype must be one of the known datatype URLs.
Result<std::string> property_id(std::string_view ontology, std::string_view shortname, std::string_view datatype);

// True when the text is an identifier (either prefix) whose prop hash part is
// exactly 64 characters of 0-9 and a-f.
bool is_property_id(std::string_view text);

// Success when the subject is the identifier of the given defining values;
// a legacy "did:qd:" prefix is canonicalised before comparing.
Status verify_property_id(std::string_view subject, std::string_view ontology, std::string_view shortname,
                          std::string_view datatype);

}  // namespace quillet::property_identity
