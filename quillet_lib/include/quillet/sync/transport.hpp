#pragma once
// The message transport that drive sync runs over: one sync frame per
// message. The player store's WebSocket to the hub implements it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quillet/base/errors.hpp"

namespace quillet {

class QuilletTransport {
 public:
  virtual ~QuilletTransport() = default;

  // Hands one complete frame to the peer.
  virtual Status send(std::span<const std::uint8_t> frame) = 0;
  // The next complete frame; none when the connection ended. Waits at most
  // `timeout`, and fails when nothing came in that time.
  virtual Result<std::optional<std::vector<std::uint8_t>>> recv(std::chrono::milliseconds timeout) = 0;
};

}  // namespace quillet
