#pragma once
// The transport to a sync hub over a WebSocket (ws, or wss through OpenSSL
// with the system's certificate verification): one binary message per
// frame, messages capped at 64 MiB. It runs its own event loop on the
// caller's thread while a call waits, and is closed by dropping it.

#include <memory>
#include <stop_token>
#include <string>

#include "quillet/sync/sync_client.hpp"

namespace quillet::sync {

inline constexpr std::chrono::milliseconds kConnectLimit{20'000};

class WsTransport final : public QuilletTransport {
 public:
  // Connects and upgrades within `limit` ("the hub did not answer" past
  // it); other failures give the WebSocket client's text. Once `stop` is
  // requested every call, the one waiting included, ends at once as if its
  // time was up, and the connection is broken.
  static Result<std::unique_ptr<WsTransport>> connect(const std::string& url,
                                                      std::chrono::milliseconds limit = kConnectLimit,
                                                      std::stop_token stop = {});
  ~WsTransport() override;

  Status send(const Bytes& frame) override;
  // Binary messages only; text, ping and pong messages are skipped.
  Result<Incoming> recv(std::chrono::milliseconds limit) override;

  struct State;

 private:
  explicit WsTransport(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quillet::sync
