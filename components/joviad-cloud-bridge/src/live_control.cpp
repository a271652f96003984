/*
 * Lets an assistant in the cloud work the live control of a game on this computer, as one
 * conversation per request. run_with opens the game from its token file, shakes hands, lists its
 * tools, then loops: the conversation so far goes to the assistant, the tool calls in its answer
 * go to the game, and answer and results join the conversation until a turn asks for no tool. What
 * a non-owner may do is enforced twice, by tool when tools are offered and by temporary when one
 * is called, so the two must change together. The HTTP exchanges run on the blocking pool, and the
 * conversation lives only in run_with's coroutine.
 */
#include "joviad/cloud_bridge/live_control.hpp"

#include <array>
#include <chrono>
#include <string_view>
#include <utility>

#include "http/client.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "perform_on_pool.hpp"
#include "platform/read_file.hpp"
#include "url/url.hpp"

namespace joviad::local_web::cloud::live {

namespace asio = boost::asio;

namespace {

constexpr json::Field kTokenFileFields[] = {
    json::field<&TokenFile::url>("url"),
    json::field<&TokenFile::token>("token"),
};
constexpr json::RecordTable kTokenFileTable{"TokenFile", kTokenFileFields};

// Both limits hold for a single exchange, not for a whole run: an owner's 30 steps may each take
// up to 90 seconds at the assistant, plus up to 40 for each tool call.
constexpr std::chrono::seconds kGameTime{40};
constexpr std::chrono::seconds kAssistantTime{90};

constexpr std::string_view kNotRunning = "The game's live control is not running";
constexpr std::string_view kTooManySteps = "The assistant needed too many steps and stopped";

// Tools that write into the game's files: a non-owner's assistant never sees them.
constexpr std::array<std::string_view, 3> kSavingTools = {"load_mod", "edit_file", "write_file"};

// Spelled out instead of std::isspace, which depends on the locale and is undefined for negative
// char values, such as UTF-8 bytes where char is signed.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim_start(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  return text;
}

// The result is a view into the caller's text, so that text must outlive it and stay unchanged.
std::string_view trim(std::string_view text) {
  text = trim_start(text);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Null both when the member is missing and when it is not a string, so callers treat the two
// alike. The pointer reaches into `value` and ends with it.
const std::string* string_member(const json::Value& value, std::string_view key) {
  const json::Value* member = value.find(key);
  return member != nullptr && member->is_string() ? &member->as_string() : nullptr;
}

json::Value text_block(std::string text) {
  return json::Object{{"text", std::move(text)}, {"type", "text"}};
}

json::Value image_block(std::string media_type, std::string data) {
  json::Object source{{"data", std::move(data)}, {"media_type", std::move(media_type)}, {"type", "base64"}};
  return json::Object{{"source", std::move(source)}, {"type", "image"}};
}

// `id` must be the one from the assistant's tool_use block, since it pairs the result with the
// call. With `failed` set, the content carries the error text for the assistant to read.
json::Value tool_result(json::Value id, json::Array content, bool failed) {
  return json::Object{{"content", std::move(content)},
                      {"is_error", failed},
                      {"tool_use_id", std::move(id)},
                      {"type", "tool_result"}};
}

json::Value message(std::string_view role, json::Array content) {
  return json::Object{{"content", std::move(content)}, {"role", role}};
}

// The game's answer to one JSON-RPC request.
asio::awaitable<std::expected<json::Value, Error>> rpc_exchange(asio::any_io_executor blocking,
                                                                std::shared_ptr<const http::Client> client,
                                                                http::Request request) {
  // The HTTP status is not looked at; the JSON-RPC body alone tells success from failure. An
  // error's own message is passed on word for word, as the assistant may act on it.
  auto response = co_await perform_on_pool(std::move(blocking), std::move(client), std::move(request));
  if (!response) co_return std::unexpected(Error{"The game's live control did not answer"});
  auto answer = json::parse(response->body);
  if (!answer) co_return std::unexpected(Error{"The game's live control answered garbage"});
  if (const json::Value* error = answer->find("error")) {
    if (const std::string* text = string_member(*error, "message")) co_return std::unexpected(Error{*text});
  }
  if (const json::Value* result = answer->find("result")) co_return *result;
  co_return json::Value();
}

}  // namespace

const json::RecordTable& json_record(const TokenFile*) { return kTokenFileTable; }

// `text_limit` is in bytes and applies to each text block of a tool result, not to their sum.
Limits limits(bool owns) {
  if (owns) return {.steps = 30, .text_limit = 40'000};
  return {.steps = 10, .text_limit = 12'000};
}

// Shortens to at most `limit` bytes of the text and marks the cut with an ellipsis, which comes on
// top of the limit: three more bytes in UTF-8.
std::string cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // text[end] is the first byte dropped, and exists because the text is longer than the limit.
  // With "aé" (61 C3 A9) and limit 2, text[2] is the continuation byte A9, so end drops to 1; C3
  // starts a character, so the loop stops and "a…" comes out.
  std::size_t end = limit;
  // Back off continuation bytes so no character is split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string out(text.substr(0, end));
  out += "\u2026";
  return out;
}

Game::Game(std::string url, std::string token, std::shared_ptr<const http::Client> client,
           asio::any_io_executor blocking)
    : url_(std::move(url)), token_(std::move(token)), client_(std::move(client)), blocking_(std::move(blocking)) {}

// Only reads and checks the token file; nothing is dialled until the first rpc. A file that cannot
// be read and one that does not parse give the same message.
std::expected<Game, Error> Game::open(const std::filesystem::path& path, asio::any_io_executor blocking) {
  auto bytes = platform::read_file(path, kTokenFileLimit);
  if (!bytes) return std::unexpected(Error{std::string(kNotRunning)});
  auto file = json::from_text<TokenFile>(*bytes);
  if (!file) return std::unexpected(Error{std::string(kNotRunning)});
  auto address = url::Url::parse(file->url);
  if (!address) return std::unexpected(Error{"Bad live-control address"});
  const std::string_view host = address->host();
  if (address->scheme() != "http" || (host != "127.0.0.1" && host != "localhost" && host != "[::1]")) {
    return std::unexpected(Error{"Live control must be on this computer"});
  }
  // The checked serialisation is what is dialled, so no other reading of
  // the text can send the token elsewhere; no proxy may see it either.
  auto client = std::make_shared<const http::Client>(http::Settings{.no_proxy = true});
  return Game(address->href(), std::move(file->token), std::move(client), std::move(blocking));
}

// Not a coroutine itself: the id is taken and the URL and token are copied when it is called, and
// rpc_exchange owns all it needs. The awaitable therefore does not refer back to this Game. A
// failed call uses up its id too.
asio::awaitable<std::expected<json::Value, Error>> Game::rpc(std::string method, json::Value params) {
  json::Object body{{"id", ++next_id_},
                    {"jsonrpc", "2.0"},
                    {"method", std::move(method)},
                    {"params", std::move(params)}};
  http::Request request{
      .method = http::Method::post,
      .url = url_,
      .headers = {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}},
      .body = json::to_compact(json::Value(std::move(body))),
      .limits = {.connect = kGameTime, .total = kGameTime},
  };
  return rpc_exchange(blocking_, client_, std::move(request));
}

asio::awaitable<std::expected<json::Value, Error>> ask_cloud(std::shared_ptr<const http::Client> client,
                                                             std::string origin,
                                                             std::optional<std::string> token,
                                                             json::Value body, asio::any_io_executor blocking) {
  // Without a session there is nothing to authorise the request with, so it ends here before any
  // exchange.
  if (!token) co_return std::unexpected(Error{"Not connected to Tavelo"});
  http::Request request{
      .method = http::Method::post,
      .url = origin + "/v1/lobbies/assistant",
      .headers = {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}},
      .body = json::to_compact(body),
      .https_only = true,
      .limits = {.total = kAssistantTime},
  };
  auto response = co_await perform_on_pool(std::move(blocking), std::move(client), std::move(request));
  if (!response) co_return std::unexpected(Error{"The assistant did not respond"});
  // Only 200 carries an answer; another 2xx falls to the default like a server error. 429 gives
  // the same text as a run that used up its own steps, so the user sees one message for both
  // limits.
  switch (response->status) {
    case 200: {
      auto answer = json::parse(response->body);
      if (!answer) co_return std::unexpected(Error{"The assistant answered garbage"});
      co_return std::move(*answer);
    }
    case 404:
    case 409:
    case 410:
      co_return std::unexpected(Error{"This request is no longer open"});
    case 429:
      co_return std::unexpected(Error{std::string(kTooManySteps)});
    default:
      co_return std::unexpected(Error{"The assistant did not respond"});
  }
}

asio::awaitable<std::expected<std::string, Error>> run(std::string request_id,
                                                       std::filesystem::path token_file, Bridge bridge,
                                                       bool owns) {
  // Taken before the bridge moves into the lambda below. The lambda then keeps that bridge for the
  // whole run, and each step goes through live_step.
  auto blocking = bridge.blocking();
  AskAssistant ask = [bridge = std::move(bridge)](json::Value body) { return bridge.live_step(std::move(body)); };
  return run_with(std::move(request_id), std::move(token_file), owns, std::move(ask), std::move(blocking));
}

// Turns the game's description of a tool into the form the assistant takes: inputSchema becomes
// input_schema, and a missing one becomes a bare object schema. Nothing is returned for a tool
// without a name or one that a non-owner may not be offered.
std::optional<json::Value> tool(const json::Value& game_tool, bool owns) {
  const std::string* name = string_member(game_tool, "name");
  if (name == nullptr) return std::nullopt;
  const json::Value* given = game_tool.find("inputSchema");
  json::Value schema = given != nullptr ? *given : json::Value(json::Object{{"type", "object"}});
  if (!owns) {
    for (auto saving : kSavingTools) {
      if (*name == saving) return std::nullopt;
    }
    if (*name == "set_knob") {
      // Offered only when the game lets the call say whether to keep the
      // change; the assistant then never sees that choice.
      json::Value* properties = schema.is_object() ? schema.find("properties") : nullptr;
      // temporary forces persist to false in the call, which only has meaning when the game's
      // schema declares it. A set_knob without it could not be kept temporary, so it is left out
      // entirely.
      if (properties == nullptr || !properties->is_object() || properties->find("persist") == nullptr) {
        return std::nullopt;
      }
      std::erase_if(properties->as_object(), [](const json::Member& m) { return m.key == "persist"; });
    }
  }
  const std::string* description = string_member(game_tool, "description");
  return json::Value(json::Object{{"description", cut(description ? *description : "", kDescriptionLimit)},
                                  {"input_schema", std::move(schema)},
                                  {"name", *name}});
}

// Checks a call just before it goes to the game, since the assistant's answer may name a tool it
// was never offered. Returns the arguments to send, changed where needed, or an error that
// run_with hands back to the assistant as a failed result.
std::expected<json::Value, Error> temporary(std::string_view name, const json::Value& arguments, bool owns) {
  if (owns) return arguments;
  if (name == "command") {
    const std::string* line = arguments.is_object() ? string_member(arguments, "line") : nullptr;
    if (line != nullptr) {
      // "  knob speed 3" loses its leading blanks, is longer than four characters and has a space
      // at rest[4], so it is refused. "knobs" has an "s" there and passes, as does a bare "knob",
      // which sets nothing.
      std::string_view rest = trim_start(*line);
      // "knob <name> <value>" and "keep" make a console change last.
      bool knob = rest.starts_with("knob") && rest.size() > 4 && is_space(rest[4]);
      if (knob || trim(*line) == "keep") {
        return std::unexpected(Error{"Saving console commands are not available; use set_knob, which is temporary"});
      }
    }
    return arguments;
  }
  for (auto saving : kSavingTools) {
    if (name == saving) {
      return std::unexpected(Error{std::string(name) + " saves into the game's files, which the assistant may not do"});
    }
  }
  if (name == "set_knob") {
    // run_with passes null when the tool_use block had no input; the call still has to say that
    // nothing is to be kept.
    if (arguments.is_null()) return json::Value(json::Object{{"persist", false}});
    if (!arguments.is_object()) return std::unexpected(Error{"set_knob takes an object of arguments"});
    json::Value changed = arguments;
    // Whatever the assistant sent is overridden: {"persist": true} goes out as {"persist": false}.
    // The member is added only when find saw none, so the key is not doubled.
    if (json::Value* persist = changed.find("persist")) {
      *persist = false;
    } else {
      changed.as_object().push_back({"persist", false});
    }
    return changed;
  }
  return arguments;
}

// Turns a tools/call result into blocks for the assistant. Only text and image elements are
// carried over; other types are dropped.
json::Array result_content(const json::Value& result, std::size_t limit) {
  json::Array blocks;
  const json::Value* content = result.find("content");
  if (content != nullptr && content->is_array()) {
    for (const json::Value& element : content->as_array()) {
      const std::string* type = string_member(element, "type");
      if (type == nullptr) continue;
      if (*type == "image") {
        const std::string* mime = string_member(element, "mimeType");
        const std::string* data = string_member(element, "data");
        // Image data is passed on uncut, as shortened base64 would no longer decode to the
        // picture. The limit is for text alone.
        blocks.push_back(image_block(mime ? *mime : "image/png", data ? *data : ""));
      } else if (*type == "text") {
        const std::string* text = string_member(element, "text");
        blocks.push_back(text_block(cut(text ? *text : "", limit)));
      }
    }
  }
  // Covers a tool that returned nothing as well as one whose elements were all dropped, so the
  // assistant gets at least one block to read.
  if (blocks.empty()) blocks.push_back(text_block("(no output)"));
  return blocks;
}

// The whole conversation is sent again at every step, so each screenshot kept would be uploaded
// again each time. This swaps those inside tool results for a short text, leaving the block and
// its id in place so the result still answers its call.
void forget_old_images(json::Array& messages) {
  for (json::Value& message : messages) {
    json::Value* blocks = message.find("content");
    if (blocks == nullptr || !blocks->is_array()) continue;
    for (json::Value& block : blocks->as_array()) {
      json::Value* inner = block.find("content");
      if (inner == nullptr || !inner->is_array()) continue;
      for (json::Value& element : inner->as_array()) {
        const std::string* type = string_member(element, "type");
        if (type != nullptr && *type == "image") element = text_block("(an earlier screenshot)");
      }
    }
  }
}

// Succeeds only with a turn that asks for no tool and has some text. A failure to open the game,
// of the handshake, of the tool list or of the assistant ends the run, while a failed tool call is
// reported to the assistant and the run goes on.
asio::awaitable<std::expected<std::string, Error>> run_with(std::string request_id,
                                                            std::filesystem::path token_file, bool owns,
                                                            AskAssistant ask, asio::any_io_executor blocking) {
  const Limits limit = limits(owns);
  auto game = Game::open(token_file, std::move(blocking));
  if (!game) co_return std::unexpected(std::move(game.error()));

  json::Value client_info = json::Object{{"name", "joviad-assistant"}, {"version", "0.1.0"}};
  json::Value init_params = json::Object{{"capabilities", json::Object{}},
                                         {"clientInfo", std::move(client_info)},
                                         {"protocolVersion", "2025-06-18"}};
  // The handshake comes before any other call. The game's instructions, cut to size, become the
  // guide sent with every step; without any, the guide is empty.
  auto init = co_await game->rpc("initialize", std::move(init_params));
  if (!init) co_return std::unexpected(std::move(init.error()));
  const std::string* instructions = string_member(*init, "instructions");
  std::string guide = instructions ? cut(*instructions, kGuideLimit) : "";

  json::Value list_params = json::Object{};
  auto listed = co_await game->rpc("tools/list", std::move(list_params));
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  json::Array tools;
  if (const json::Value* offered = listed->find("tools"); offered != nullptr && offered->is_array()) {
    for (const json::Value& game_tool : offered->as_array()) {
      // Counts the tools accepted, so those that tool turns away take no place under the limit.
      if (tools.size() == kMaxTools) break;
      if (auto descriptor = tool(game_tool, owns)) tools.push_back(std::move(*descriptor));
    }
  }

  json::Array messages;
  std::string last_text;
  for (int step = 0; step < limit.steps; ++step) {
    // guide, messages and tools are copied, as the next step needs them again. On the first step
    // messages is empty, and request_id alone ties the body to what was asked.
    json::Value body = json::Object{{"guide", guide}, {"messages", messages}, {"request_id", request_id}, {"tools", tools}};
    auto answer = co_await ask(std::move(body));
    if (!answer) co_return std::unexpected(std::move(answer.error()));

    json::Array content;
    if (const json::Value* given = answer->find("content"); given != nullptr && given->is_array()) {
      content = given->as_array();
    }
    // Holds the text of the current turn only, so remarks made beside earlier tool calls do not
    // end up in the final answer.
    last_text.clear();
    bool first = true;
    // These point into `content`, which must stay unchanged until the calls have been made; it is
    // moved into the conversation only after the loop over them.
    std::vector<const json::Value*> uses;
    for (const json::Value& block : content) {
      const std::string* type = string_member(block, "type");
      if (type == nullptr) continue;
      if (*type == "text") {
        const std::string* text = string_member(block, "text");
        if (text == nullptr) continue;
        if (!first) last_text += '\n';
        last_text += *text;
        first = false;
      } else if (*type == "tool_use") {
        uses.push_back(&block);
      }
    }
    if (uses.empty()) {
      std::string_view said = trim(last_text);
      if (said.empty()) co_return std::unexpected(Error{"The assistant gave no answer"});
      co_return cut(said, kAnswerLimit);
    }

    // Each tool_use gets exactly one result, in the same order, also when the call was refused or
    // failed: the assistant's next turn expects every call to be answered.
    json::Array results;
    for (const json::Value* use : uses) {
      const std::string* named = string_member(*use, "name");
      std::string name = named ? *named : "";
      const json::Value* input = use->find("input");
      const json::Value* id = use->find("id");
      auto arguments = temporary(name, input ? *input : json::Value(), owns);
      json::Value result;
      if (!arguments) {
        result = tool_result(id ? *id : json::Value(), {text_block(arguments.error().text)}, true);
      } else {
        json::Value call_params = json::Object{{"arguments", std::move(*arguments)}, {"name", name}};
        auto called = co_await game->rpc("tools/call", std::move(call_params));
        if (!called) {
          result = tool_result(id ? *id : json::Value(), {text_block(called.error().text)}, true);
        } else {
          const json::Value* is_error = called->find("isError");
          // A missing or non-boolean isError counts as success.
          bool failed = is_error != nullptr && is_error->is_bool() && is_error->as_bool();
          result = tool_result(id ? *id : json::Value(), result_content(*called, limit.text_limit), failed);
        }
      }
      results.push_back(std::move(result));
    }
    // Must run before the new results are added, or it would blank the screenshots the assistant
    // has yet to see. A picture taken in step 0 is sent in full with step 1 and replaced at the
    // end of step 1 if the run goes on.
    forget_old_images(messages);
    // The calls go in ahead of their results, since each result refers by id to a tool_use in the
    // message before it.
    messages.push_back(message("assistant", std::move(content)));
    messages.push_back(message("user", std::move(results)));
  }
  // Reached only when the last step allowed still asked for tools. That is a failure even if the
  // turn had text; the text then serves as the error, as it says more than the fixed message.
  std::string_view said = trim(last_text);
  if (said.empty()) co_return std::unexpected(Error{std::string(kTooManySteps)});
  co_return std::unexpected(Error{cut(said, kAnswerLimit)});
}

}  // namespace joviad::local_web::cloud::live

namespace joviad::local_web::cloud {

// A front function: the token is the one of this step, taken before the
// exchange's coroutine starts.
boost::asio::awaitable<std::expected<json::Value, Error>> Bridge::live_step(json::Value body) const {
  // The token is read afresh for each step, so a session resumed in the middle of a run is used
  // from the next step on.
  return live::ask_cloud(client(), origin(), session_token(), std::move(body), blocking());
}

}  // namespace joviad::local_web::cloud
