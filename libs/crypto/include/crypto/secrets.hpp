#pragma once

#include <string_view>

namespace crypto {

// Whether two secrets are equal, in time that depends on their lengths only,
// so a peer cannot learn a secret byte by byte from how fast it is refused.
bool secrets_equal(std::string_view a, std::string_view b);

}  // namespace crypto
