// fake_game: a scripted stand-in for a game or a lobby in end-to-end tests.
//
// It reads what the host puts in its environment (JOVIAD_ADDR, JOVIAD_GAME_ID,
// JOVIAD_TOKEN), connects to the host socket when its script first needs the
// connection, and follows the script. Its own environment:
//
//   FAKE_GAME_SCRIPT   the steps, one per line (see below)
//   FAKE_GAME_SCRIPT_N the steps of the Nth start of this game instead (N from
//                      1, counted by the "fake_game.started" lines in its log)
//   FAKE_GAME_FRAMING  "ws" to speak WebSocket; otherwise one JSON object per line
//   FAKE_GAME_LOG      the transcript: a first line {"type":"fake_game.started",
//                      "pid":…, "env":{every JOVIAD_* variable}}, then every
//                      message received, one per line, as received
//   FAKE_GAME_PIDS     a file to which the process appends its pid
//
// Steps:
//   hello [ROLE]                hello with JOVIAD_GAME_ID and JOVIAD_TOKEN (role: game)
//   hello-without-token [ROLE]  the same without the token
//   wait TYPE                   reads until a message of TYPE arrives; earlier
//                               messages are passed over, later ones kept
//   ready / finished            for the session of the last waited-for message
//   autoready                   from now on answers every prepare with ready
//                               (as a real game does) whenever it waits; best
//                               placed first
//   declare JSON                declare_settings with this array of settings
//   save JSON                   save_player_data for the player of the last
//                               waited-for message that named one (its
//                               player_id, else the first of its players)
//   saves FROM TO JSON          save for that player once for every n from
//                               FROM to TO, as fast as they can be sent,
//                               with $n in JSON replaced by n
//   send JSON                   any text; $session, $player, $game and $token
//                               are replaced as above
//   tools FILE                  serves live control: a JSON-RPC tool server on
//                               127.0.0.1 whose address and token go into FILE;
//                               every request it gets joins the transcript as
//                               {"type":"fake_game.tool","authorization","request"}.
//                               Its one tool "look" answers "a quiet room";
//                               "write_file" is listed but fails
//   sleep MS                    pauses (the transcript keeps growing)
//   close                       closes the connection
//   exit N                      ends the process with code N
//   hang                        never ends by itself
// After the last step it stays until the host closes the connection, then
// exits with 0.
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <boost/asio.hpp>
#include <unistd.h>

#include "net/client.hpp"
#include "net/http_server.hpp"
#include "json/read.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

std::string env_or(const char* name, std::string fallback = "") {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

constexpr const char* kToolToken = "fake-game-tool-token";

class FakeGame {
 public:
  explicit FakeGame(asio::io_context& io) : io_(io), arrival_(io) {
    if (auto path = env_or("FAKE_GAME_LOG"); !path.empty()) {
      std::ifstream earlier(path);
      for (std::string line; std::getline(earlier, line);) {
        if (line.find(R"("type":"fake_game.started")") != std::string::npos) ++start_;
      }
      log_.open(path, std::ios::app);
    }
    if (auto path = env_or("FAKE_GAME_PIDS"); !path.empty()) std::ofstream(path, std::ios::app) << ::getpid() << "\n";
    json::Object env;
    for (char** entry = environ; *entry; ++entry) {
      std::string text = *entry;
      auto eq = text.find('=');
      if (text.starts_with("JOVIAD") && eq != std::string::npos) env.push_back({text.substr(0, eq), text.substr(eq + 1)});
    }
    note(json::to_compact(json::Object{{"type", "fake_game.started"},
                                       {"pid", static_cast<std::int64_t>(::getpid())},
                                       {"env", std::move(env)}}));
  }

  // This start's script.
  std::string script() const {
    return env_or(("FAKE_GAME_SCRIPT_" + std::to_string(start_ + 1)).c_str(), env_or("FAKE_GAME_SCRIPT"));
  }

  awaitable<void> run(std::string script) {
    std::istringstream lines(script);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      auto space = line.find(' ');
      std::string step = line.substr(0, space);
      std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
      co_await perform(step, rest);
    }
    while (link_ && !closed_) co_await next_arrival();
    finish(0);
  }

 private:
  awaitable<void> perform(const std::string& step, const std::string& rest) {
    if (step == "exit") finish(std::atoi(rest.c_str()));
    if (step == "sleep") {
      asio::steady_timer timer(io_, std::chrono::milliseconds(std::atoi(rest.c_str())));
      co_await timer.async_wait(use_awaitable);
    } else if (step == "hang") {
      while (link_ && !closed_) co_await next_arrival();
      asio::steady_timer forever(io_, asio::steady_timer::time_point::max());
      co_await forever.async_wait(use_awaitable);
    } else if (step == "autoready") {
      autoready_ = true;
    } else if (step == "hello" || step == "hello-without-token") {
      json::Value hello = json::Object{{"type", "hello"}, {"role", rest.empty() ? "game" : rest},
                                       {"game", env_or("JOVIAD_GAME_ID")}};
      if (step == "hello") hello["token"] = env_or("JOVIAD_TOKEN");
      co_await send(json::to_compact(hello));
    } else if (step == "wait") {
      co_await wait_for(rest);
    } else if (step == "ready" || step == "finished") {
      co_await send(R"({"type":")" + step + R"(","session":"$session"})");
    } else if (step == "declare") {
      co_await send(R"({"type":"declare_settings","settings":)" + rest + "}");
    } else if (step == "save") {
      co_await send(R"({"type":"save_player_data","player_id":"$player","data":)" + rest + "}");
    } else if (step == "saves") {
      std::istringstream words(rest);
      long from = 0, to = 0;
      words >> from >> to;
      std::string data;
      std::getline(words >> std::ws, data);
      for (long n = from; n <= to; ++n) {
        std::string one = data;
        replace_all(one, "$n", std::to_string(n));
        co_await send(R"({"type":"save_player_data","player_id":"$player","data":)" + one + "}");
      }
    } else if (step == "tools") {
      serve_tools(rest);
    } else if (step == "send") {
      co_await send(rest);
    } else if (step == "close") {
      // The host reads what was sent before the end; what it sent stays
      // unread here, as with a game that lets its connection go.
      if (link_) link_->shutdown();
    } else {
      std::cerr << "fake_game: unknown step '" << step << "'\n";
      finish(64);
    }
  }

  // The live-control server, for as long as the process lives.
  void serve_tools(const std::string& file) {
    auto listener = net::Listener::bind(io_, "127.0.0.1:0");
    if (!listener) {
      std::cerr << "fake_game: " << listener.error().message << "\n";
      finish(2);
    }
    tools_.emplace(std::move(*listener));
    auto router = std::make_shared<net::Router>();
    router->post("/mcp", [this](net::HttpRequest& request) { return answer_tool(request); });
    std::shared_ptr<const net::Router> routes = router;
    asio::co_spawn(io_, net::serve_http(*tools_, std::move(routes), net::HttpServerOptions{}), asio::detached);
    const std::string url = "http://" + *tools_->local_address() + "/mcp";
    std::ofstream(file) << json::to_compact(json::Object{{"url", url}, {"token", kToolToken}});
  }

  awaitable<net::HttpResponse> answer_tool(net::HttpRequest& request) {
    auto sent = json::parse(request.body).value_or(json::Value());
    note(json::to_compact(json::Object{{"type", "fake_game.tool"},
                                       {"authorization", std::string(request.header("authorization").value_or(""))},
                                       {"request", sent}}));
    const auto* method = sent.find("method");
    const std::string called = method && method->is_string() ? method->as_string() : "";
    const auto* params = sent.find("params");
    const auto* name = params ? params->find("name") : nullptr;
    std::string result;
    if (called == "initialize") {
      result = R"({"instructions":"Use look to see the room."})";
    } else if (called == "tools/list") {
      result = R"({"tools":[{"name":"look","description":"Describes the room"},{"name":"write_file"}]})";
    } else if (called == "tools/call" && name && name->is_string() && name->as_string() == "look") {
      result = R"({"content":[{"type":"text","text":"a quiet room"}]})";
    } else {
      co_return net::HttpResponse::json(200, R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"no such tool"}})");
    }
    co_return net::HttpResponse::json(200, R"({"jsonrpc":"2.0","result":)" + result + "}");
  }

  awaitable<void> send(std::string text) {
    co_await connect();
    replace_all(text, "$session", session_);
    replace_all(text, "$player", player_);
    replace_all(text, "$game", env_or("JOVIAD_GAME_ID"));
    replace_all(text, "$token", env_or("JOVIAD_TOKEN"));
    auto sent = co_await link_->write(std::move(text));
    if (!sent) {
      std::cerr << "fake_game: the connection closed before a message could be sent\n";
      finish(3);
    }
  }

  awaitable<void> wait_for(const std::string& type) {
    co_await connect();
    for (;;) {
      while (!inbox_.empty()) {
        auto message = std::move(inbox_.front());
        inbox_.pop_front();
        const auto* tag = message.find("type");
        if (!tag || !tag->is_string() || tag->as_string() != type) continue;
        remember(message);
        co_return;
      }
      if (closed_) {
        std::cerr << "fake_game: the connection closed while waiting for " << type << "\n";
        finish(3);
      }
      co_await next_arrival();
    }
  }

  // Keeps the session and the player (its own or the first listed) of a
  // message the script waited for.
  void remember(const json::Value& message) {
    if (const auto* session = message.find("session"); session && session->is_string()) {
      session_ = session->as_string();
    }
    if (const auto* player = message.find("player_id"); player && player->is_string()) player_ = player->as_string();
    if (const auto* players = message.find("players"); players && players->is_array() && !players->as_array().empty()) {
      if (const auto* id = players->as_array().front().find("id"); id && id->is_string()) player_ = id->as_string();
    }
  }

  awaitable<void> connect() {
    if (link_) co_return;
    auto framing = env_or("FAKE_GAME_FRAMING") == "ws" ? net::Framing::websocket : net::Framing::lines;
    auto link = co_await net::Client::connect(env_or("JOVIAD_ADDR", "127.0.0.1:7912"), framing);
    if (!link) {
      std::cerr << "fake_game: " << link.error().message << "\n";
      finish(2);
    }
    link_ = std::move(*link);
    asio::co_spawn(io_, read_all(), asio::detached);
  }

  // Logs every message as it arrives and keeps it for `wait`.
  awaitable<void> read_all() {
    // (No co_await inside a condition: GCC 12 miscompiles it.)
    for (;;) {
      auto read = co_await link_->read();
      if (!read || !*read) break;
      const std::string& text = **read;
      note(text);
      if (auto message = json::parse(text)) {
        const auto* type = message->find("type");
        const auto* session = message->find("session");
        if (autoready_ && type && type->is_string() && type->as_string() == "prepare" && session &&
            session->is_string()) {
          unanswered_.push_back(session->as_string());
        }
        inbox_.push_back(std::move(*message));
      }
      arrival_.cancel();
    }
    closed_ = true;
    arrival_.cancel();
  }

  // Waits for the next message (answering prepares first when asked to).
  awaitable<void> next_arrival() {
    while (autoready_ && !unanswered_.empty()) {
      auto session = std::move(unanswered_.front());
      unanswered_.pop_front();
      co_await send(R"({"type":"ready","session":")" + session + R"("})");
    }
    if (closed_) co_return;
    arrival_.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ignored;
    co_await arrival_.async_wait(asio::redirect_error(use_awaitable, ignored));
  }

  void note(const std::string& line) {
    if (log_.is_open()) log_ << line << "\n" << std::flush;
  }

  void finish(int code) {
    log_.flush();
    std::_Exit(code);
  }

  asio::io_context& io_;
  asio::steady_timer arrival_;  // cancelled whenever a message arrives or the link ends
  std::unique_ptr<net::Client> link_;
  std::deque<json::Value> inbox_;
  std::deque<std::string> unanswered_;  // prepares since autoready, not yet answered
  bool autoready_ = false;
  bool closed_ = false;
  std::string session_;
  std::string player_;
  std::ofstream log_;
  std::optional<net::Listener> tools_;
  int start_ = 0;  // earlier starts of this game
};

}  // namespace

int main() {
  asio::io_context io;
  FakeGame game(io);
  asio::co_spawn(io, game.run(game.script()), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      std::cerr << "fake_game: " << e.what() << "\n";
    }
    std::_Exit(70);
  });
  io.run();
  return 0;
}
