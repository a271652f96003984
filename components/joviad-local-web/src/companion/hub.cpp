#include "joviad/local_web/hub.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "joviad/local_web/daemon_link.hpp"
#include "log_target.hpp"
#include "net/websocket_client.hpp"

namespace joviad::local_web::companion {

namespace asio = boost::asio;

Hub::Hub() : inner_(std::make_shared<Inner>()) {}

std::optional<protocol::PartySnapshot> Hub::party() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->party;
}

void Hub::update_party(protocol::PartySnapshot party) const {
  std::lock_guard lock(inner_->mutex);
  inner_->party = std::move(party);
}

void Hub::forget_party() const {
  std::lock_guard lock(inner_->mutex);
  inner_->party.reset();
}

namespace {

constexpr std::chrono::seconds kReconnectPause{1};

// One connection: the party from every welcome and party_state until the
// daemon closes (no error) or the connection fails (its error).
asio::awaitable<std::optional<std::string>> session(const Hub& hub, const std::string& addr, const std::string& token) {
  auto opened = co_await net::WebSocketClient::connect("ws://" + addr, net::WebSocketClientOptions{});
  if (!opened) co_return opened.error().message;
  auto& socket = **opened;
  if (auto sent = co_await socket.write_text(daemon::hello_text(token)); !sent) co_return sent.error().message;
  for (;;) {
    auto message = co_await socket.read();
    if (!message) co_return message.error().message;
    if (!*message) co_return std::nullopt;
    if ((*message)->binary) continue;
    auto parsed = protocol::ServerMessage::from_json((*message)->data);
    if (!parsed) continue;
    if (auto* welcome = std::get_if<protocol::server::Welcome>(&*parsed)) {
      hub.update_party(std::move(welcome->party));
    } else if (auto* state = std::get_if<protocol::server::PartyState>(&*parsed)) {
      hub.update_party(std::move(state->party));
    }
  }
}

}  // namespace

asio::awaitable<void> run(Hub hub, std::string daemon_addr, std::string token) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto error = co_await session(hub, daemon_addr, token);
    if (error) web_log().debug({{"error", *error}}, "phone screen relay disconnected");
    hub.forget_party();
    pause.expires_after(kReconnectPause);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace joviad::local_web::companion
