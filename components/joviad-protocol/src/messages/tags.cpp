/*
 * Exposes the two constant tag arrays as spans, which stay valid for the whole program because the
 * arrays have static storage.
 */
#include "messages/tags.hpp"

namespace joviad::protocol {

std::span<const std::string_view> ClientMessage::tags() { return tags::kClient; }
std::span<const std::string_view> ServerMessage::tags() { return tags::kServer; }

}  // namespace joviad::protocol
