// Feeds arbitrary text to the tagged JSON reader of property maps. A map
// that reads must be written back by the tagged writer to a text that reads
// to the same text again, and be accepted by the stored record writer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillet/db/encoding.hpp"
#include "quillet/serialize/msgpack.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillet;
  auto map = msgpack::propvals_from_tagged_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!map) return 0;
  (void)propvals_debug_string(*map);
  if (!db::encode_propvals(*map)) std::abort();
  auto text = msgpack::propvals_to_tagged_json(*map);
  if (!text) return 0;  // floats beyond the double range read as infinities
  auto again = msgpack::propvals_from_tagged_json(*text);
  if (!again || msgpack::propvals_to_tagged_json(*again) != text) std::abort();
  return 0;
}
