// libFuzzer target for the query strings every request may carry: the
// object they read as has text members only, each valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "joviad/local_web/extract.hpp"
#include "platform/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto object = joviad::local_web::query_object(text);
  for (const auto& member : object.as_object()) {
    if (!member.value.is_string() || !platform::utf8::is_valid(member.key) ||
        !platform::utf8::is_valid(member.value.as_string())) {
      std::abort();
    }
  }
  return 0;
}
