// Feeds arbitrary bytes to every record reader, the stored query records
// included. Whatever reads must have diagnostic and display forms (never
// aborting), and a property map or query record that reads must be accepted
// by its writer and read back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "quillet/db/encoding.hpp"
#include "quillet/serialize/msgpack.hpp"
#include "quillet/query/query_filter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillet;
  std::span<const std::uint8_t> bytes(data, size);
  if (auto value = msgpack::read_value(bytes)) {
    (void)value->debug_string();
    (void)value->to_string();
  }
  if (auto item = msgpack::read_sub_resource(bytes)) (void)item->debug_string();
  (void)msgpack::read_unsupported(bytes);
  if (auto term = query_filter::read_prop_val(bytes)) (void)term->debug_string();
  if (auto record = query_filter::read_record(bytes)) (void)record->debug_string();
  if (auto filter = QueryFilter::from_bytes(bytes)) {
    // A record that reads is written back to the same record.
    auto written = filter->encode();
    if (!written) std::abort();
    auto again = QueryFilter::from_bytes(*written);
    if (!again || again->encode() != written) std::abort();
  }
  auto map = db::decode_propvals(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!map) return 0;
  (void)propvals_debug_string(*map);
  auto written = db::encode_propvals(*map);
  if (!written) std::abort();
  // Bytes, not values, are compared: a NaN float is unequal to itself.
  auto again = db::decode_propvals(*written);
  if (!again || db::encode_propvals(*again) != written) std::abort();
  return 0;
}
