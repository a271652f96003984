// Reading a request's Accept-Encoding header.
#pragma once

#include <optional>
#include <string_view>

namespace net {

// Whether a client that sent this Accept-Encoding value (none: the header was
// missing) takes a body in `coding` (a lower-case content coding such as
// "gzip"): the coding is listed, or "*" is and the coding is not, with a
// quality above zero. Names compare case-insensitively; a malformed quality
// counts as zero.
bool accepts_encoding(std::optional<std::string_view> header, std::string_view coding);

}  // namespace net
