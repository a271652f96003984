// Game live control: a running game may serve its own tools on this
// computer (JSON-RPC 2.0 speaking the Model Context Protocol) and name the
// server in a token file. An assistant run opens that session, lists the
// game's tools and asks the cloud's assistant, step by step, what to do; it
// carries out the tool calls the assistant asks for and returns the
// assistant's plain-text answer.
//
// Unless the requester owns the game, the assistant sees fewer tools, gets
// tighter limits, and cannot save anything into the game's files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "joviad/cloud_bridge/bridge.hpp"
#include "joviad/cloud_bridge/error.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

namespace http {
class Client;
}

namespace joviad::local_web::cloud::live {

// The token file is read whole, and no larger than this.
inline constexpr std::size_t kTokenFileLimit = 64 * 1024;

// What the game writes: its server's address and the bearer token for it.
// Read from an object (other members ignored) or a two-element array.
struct TokenFile {
  std::string url{};
  std::string token{};
};
const json::RecordTable& json_record(const TokenFile*);

// Limits of one run, chosen by whether the requester owns the game.
struct Limits {
  int steps = 10;                 // assistant requests
  std::size_t text_limit = 12'000;  // bytes of each text block of a tool result
};
Limits limits(bool owns);

inline constexpr std::size_t kGuideLimit = 6'000;
inline constexpr std::size_t kDescriptionLimit = 1'500;
inline constexpr std::size_t kAnswerLimit = 900;
inline constexpr std::size_t kMaxTools = 64;

// A session with the game's live-control server, owned by one run.
class Game {
 public:
  // Reads the token file and checks its address: plain http on 127.0.0.1,
  // localhost or [::1], so the bearer token never leaves this computer.
  // Fails with the text the remote player is shown. Requests run on
  // `blocking` (none: in place).
  static std::expected<Game, Error> open(const std::filesystem::path& path,
                                         boost::asio::any_io_executor blocking = {});

  // One JSON-RPC request (ids count up from 1): the answer's `result` (null
  // when absent), its error's message, or a failure text. The HTTP status and
  // the answer's id are not looked at. The session must outlive the wait.
  boost::asio::awaitable<std::expected<json::Value, Error>> rpc(std::string method, json::Value params);

  const std::string& url() const { return url_; }

 private:
  Game(std::string url, std::string token, std::shared_ptr<const http::Client> client,
       boost::asio::any_io_executor blocking);

  std::string url_;
  std::string token_;
  std::shared_ptr<const http::Client> client_;
  boost::asio::any_io_executor blocking_;
  std::uint64_t next_id_ = 0;
};

// One exchange with the cloud's assistant: the request body in, its answer
// (JSON) or a failure text out.
using AskAssistant = std::function<boost::asio::awaitable<std::expected<json::Value, Error>>(json::Value)>;

// POSTs `body` to `origin` + "/v1/lobbies/assistant" with the bearer
// `token` (90 s) on `client`, run on `blocking` (none: in place), and judges
// the answer by its status.
boost::asio::awaitable<std::expected<json::Value, Error>> ask_cloud(std::shared_ptr<const http::Client> client,
                                                                    std::string origin,
                                                                    std::optional<std::string> token,
                                                                    json::Value body,
                                                                    boost::asio::any_io_executor blocking = {});

// The whole run against the game named by `token_file`, asking `ask` at
// every step. Success is the assistant's answer, failure a text for the
// remote player. Abandoning the wait abandons the run: nothing more is sent.
// The game's requests run on `blocking` (none: in place).
boost::asio::awaitable<std::expected<std::string, Error>> run_with(std::string request_id,
                                                                   std::filesystem::path token_file, bool owns,
                                                                   AskAssistant ask,
                                                                   boost::asio::any_io_executor blocking = {});

// The run a remote request hands over: the bridge's cloud assistant asked
// at every step (Bridge::live_step), with the session token of that step.
boost::asio::awaitable<std::expected<std::string, Error>> run(std::string request_id,
                                                              std::filesystem::path token_file, Bridge bridge,
                                                              bool owns);

// The descriptor offered to the assistant for one element of the game's
// tool list; none when it is not offered.
std::optional<json::Value> tool(const json::Value& game_tool, bool owns);
// The arguments to pass on to the game for a call of tool `name`, or the
// refusal text: for a non-owner, nothing may be saved into the game's files.
std::expected<json::Value, Error> temporary(std::string_view name, const json::Value& arguments, bool owns);
// A successful tools/call result as content blocks for the assistant.
json::Array result_content(const json::Value& result, std::size_t limit);
// Replaces the images of earlier tool results by a short text, so each
// screenshot reaches the cloud once.
void forget_old_images(json::Array& messages);
// At most `limit` bytes on a character boundary, then "…" when cut.
std::string cut(std::string_view text, std::size_t limit);

}  // namespace joviad::local_web::cloud::live
