// libFuzzer target for the URL reader and for form-encoded text (the query
// strings every web request may carry). The same bytes feed both:
// - every name and value the form reader gives is valid UTF-8;
// - a text that parses as a URL is written in a form that parses again, to
//   the same URL written the same way.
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
  if (auto url = url::Url::parse(text)) {
    auto again = url::Url::parse(url->href());
    if (!again || again->href() != url->href()) std::abort();
  }
  return 0;
}
