#include "quillet/db/encoding.hpp"

#include <span>

#include "log/log.hpp"
#include "quillet/msgpack.hpp"

namespace quillet::db {
namespace {

constexpr int kDepthLimit = 1024;

const logging::Logger& logger() {
  static const logging::Logger log{"quillet_lib"};
  return log;
}

// Deepest MessagePack nesting the record of `map` needs, counting the map,
// each value's variant map and each array or nested resource; stops counting
// once past the limit, so hostile depth costs no stack here.
int depth_of(const PropVals& map, int depth);

int depth_of(const SubResource& item, int depth) {
  if (depth > kDepthLimit) return depth;
  return item.is_nested() ? depth_of(item.nested(), depth + 1) : depth + 1;
}

int depth_of(const Value& value, int depth) {
  if (depth > kDepthLimit) return depth;
  int deepest = depth + 1;  // the variant map
  if (value.kind() == Value::Kind::ResourceArray) {
    for (const SubResource& item : value.as_array()) {
      deepest = std::max(deepest, depth_of(item, depth + 2));
      if (deepest > kDepthLimit) break;
    }
  } else if (value.kind() == Value::Kind::NestedResource) {
    deepest = depth_of(value.as_nested(), depth + 1);
  }
  return deepest;
}

int depth_of(const PropVals& map, int depth) {
  int deepest = depth + 1;
  for (const auto& [property, value] : map) {
    deepest = std::max(deepest, depth_of(value, depth + 1));
    if (deepest > kDepthLimit) break;
  }
  return deepest;
}

}  // namespace

Result<std::string> encode_propvals(const PropVals& propvals) {
  logging::Span span(logger(), "encode_propvals");
  if (depth_of(propvals, 0) > kDepthLimit) return fail("Could not serialize PropVals: depth limit exceeded");
  Bytes out;
  msgpack::write_propvals(out, propvals);
  return std::string(out.begin(), out.end());
}

Result<PropVals> decode_propvals(std::string_view bytes) {
  logging::Span span(logger(), "decode_propvals");
  auto map = msgpack::read_propvals(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!map) return fail("Could not deserialize PropVals: " + map.error().message);
  return map;
}

}  // namespace quillet::db
