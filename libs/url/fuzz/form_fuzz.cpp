// libFuzzer target for form-encoded text (the query strings every web request
// may carry): every name and value it reads as is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/utf8.hpp"
#include "url/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [name, value] : url::parse_form_urlencoded(text)) {
    if (!platform::utf8::is_valid(name) || !platform::utf8::is_valid(value)) std::abort();
  }
  return 0;
}
