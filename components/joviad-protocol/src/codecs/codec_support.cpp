/*
 * Runs a reader over an already parsed value and reports its error through the input that value
 * came from.
 */
#include "codec_support.hpp"

namespace joviad::protocol::codec {

bool read_buffered(json::Input& in, const json::Value& value, void* out,
                   bool (*read)(json::Input&, void*)) {
  auto error = json::read_tree(value, json::Flavor::content, out, read);
  if (!error) return true;
  return in.fail_record(std::move(error->message));
}

}  // namespace joviad::protocol::codec
