// JSON forms of lobby choices and controller states.
#include <fmt/format.h>

#include "codec_support.hpp"

namespace joviad::protocol {

using enum json::Presence;
using json::field;

JOVIAD_RECORD(LobbyChoice,
              field<&LobbyChoice::id>("id"),
              field<&LobbyChoice::title>("title"),
              field<&LobbyChoice::current>("current", omit_false))

namespace {

// Exactly six signed 16-bit axes.
bool read_axes(json::Input& in, void* record) {
  // Decoded into a vector first, so that a wrong length is reported with its real count and the
  // record's own axes stay untouched: five values fail with "invalid length 5".
  std::vector<std::int16_t> axes;
  if (!json::decode(in, axes)) return false;
  auto& state = *static_cast<ControllerState*>(record);
  if (axes.size() != state.axes.size()) {
    return in.fail(fmt::format("invalid length {}, expected an array of length {}", axes.size(),
                               state.axes.size()));
  }
  std::copy(axes.begin(), axes.end(), state.axes.begin());
  return true;
}

void write_axes(json::Writer& out, const void* record) {
  out.begin_array();
  for (const std::int16_t axis : static_cast<const ControllerState*>(record)->axes) out.integer(axis);
  out.end_array();
}

// Fills the row's omission test with a constant no, so a controller at rest still sends six zeros.
bool never_omitted(const void*, json::Presence) { return false; }

}  // namespace

// The axes row gets hand-written functions that cast the record pointer to ControllerState, so the
// row is valid in this table only.
JOVIAD_RECORD(ControllerState,
              field<&ControllerState::controller>("controller"),
              json::Field{"axes", required, &read_axes, &write_axes, &never_omitted},
              field<&ControllerState::buttons>("buttons"))

}  // namespace joviad::protocol
