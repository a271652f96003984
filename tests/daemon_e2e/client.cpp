/*
 * Runs each connection on an io_context and thread of its own: a coroutine there reads texts into
 * inbox_, and the test's thread takes them out. mutex_ guards inbox_ and closed_, and arrived_
 * wakes a waiting taker when either changes. A text is parsed when the test takes it, not when it
 * comes in.
 */
#include "client.hpp"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "json/read.hpp"
#include "json/write.hpp"

namespace e2e {

namespace asio = boost::asio;

// The work guard keeps run() from returning before connect() has queued its first coroutine.
Client::Client(Framing framing)
    : framing_(framing), work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

std::unique_ptr<Client> Client::connect(const std::string& addr, Framing framing, std::string* error) {
  std::unique_ptr<Client> client(new Client(framing));
  auto link = asio::co_spawn(client->io_, net::Client::connect(addr, framing), asio::use_future).get();
  if (!link) {
    if (error) *error = link.error().message;
    return nullptr;
  }
  client->link_ = std::move(*link);
  // The loop holds a bare pointer to the client, which stays valid because the destructor joins
  // the thread before any member goes.
  asio::co_spawn(
      client->io_,
      [c = client.get()]() -> asio::awaitable<void> {
        // (No co_await inside a condition: GCC 12 miscompiles it.)
        for (;;) {
          auto text = co_await c->link_->read();
          if (!text || !*text) break;
          std::lock_guard lock(c->mutex_);
          c->inbox_.push_back(std::move(**text));
          c->arrived_.notify_all();
        }
        std::lock_guard lock(c->mutex_);
        c->closed_ = true;
        c->arrived_.notify_all();
      },
      asio::detached);
  return client;
}

Client::~Client() {
  // Closing is posted so that it happens on the thread that reads from the link; after a failed
  // connect link_ is still null.
  asio::post(io_, [this] {
    if (link_) link_->close();
  });
  work_.reset();
  // The read loop ends once the link is closed; then the context runs dry.
  thread_.join();
}

bool Client::send(std::string text) {
  return asio::co_spawn(io_, link_->write(std::move(text)), asio::use_future).get().has_value();
}

bool Client::send_json(const json::Value& message) { return send(json::to_compact(message)); }

std::optional<json::Value> Client::next(std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex_);
  if (!arrived_.wait_for(lock, patience, [&] { return !inbox_.empty() || closed_; })) return std::nullopt;
  // A close also ends the wait, but messages that came before it are still handed out first.
  if (inbox_.empty()) return std::nullopt;
  std::string text = std::move(inbox_.front());
  inbox_.pop_front();
  lock.unlock();
  auto parsed = json::parse(text);
  if (!parsed) return json::Value(text);
  auto type = type_of(*parsed);
  if (type == "party_state" || type == "welcome") {
    if (const auto* party = parsed->find("party")) last_party_ = *party;
  }
  return std::move(*parsed);
}

std::optional<json::Value> Client::next_of(std::string_view type, std::chrono::milliseconds patience) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    // One deadline covers all messages passed over: with 20 s of patience, others taking 15 s
    // leave next() 5 s.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto message = next(left);
    if (!message) return std::nullopt;
    if (type_of(*message) == type) return message;
  }
}

bool Client::closed_within(std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, patience, [&] { return closed_; });
}

bool Client::silent_for(std::chrono::milliseconds quiet) {
  std::unique_lock lock(mutex_);
  // A message already waiting in the inbox makes this false at once, while a close does not count
  // as an arrival.
  return !arrived_.wait_for(lock, quiet, [&] { return !inbox_.empty(); });
}

std::string type_of(const json::Value& message) {
  const auto* type = message.find("type");
  return type && type->is_string() ? type->as_string() : "";
}

}  // namespace e2e
