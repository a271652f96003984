// The assistant working a game: token files, what a non-owner's assistant
// may see and do, and whole runs against a fake game's loopback tool server
// and a TLS stand-in for the cloud's assistant endpoint.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/client.hpp"
#include "joviad/cloud_bridge/live_control.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "net/http_server.hpp"
#include "net/tcp.hpp"
#include "test_support/https_server.hpp"
#include "test_support/temp_dir.hpp"

namespace joviad::local_web::cloud::live {
namespace {

namespace asio = boost::asio;
using json::Value;

Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Value();
}

// The tests compare values through this text, so the order of an object's keys counts as well as
// its content.
std::string compact(const Value& value) { return json::to_compact(value); }

// The limit counts bytes of the original text, and the ellipsis comes on top of it. A text of
// exactly the limit is returned whole, without one.
TEST(LiveControlPieces, CutKeepsWholeCharacters) {
  EXPECT_EQ(cut("abcde", 5), "abcde");
  EXPECT_EQ(cut("abcdef", 5), "abcde\u2026");
  // "é" is two bytes: a limit inside it backs off to before it.
  EXPECT_EQ(cut("abcd\u00e9", 5), "abcd\u2026");
  // Four bytes against a limit of 3: the cut would fall inside the second character, so it moves
  // back to byte 2.
  EXPECT_EQ(cut("\u00e9\u00e9", 3), "\u00e9\u2026");
}

TEST(LiveControlPieces, NonOwnersAreOfferedNoSavingTools) {
  // The two schemas differ in the persist property. A non-owner is offered set_knob only where the
  // game declares that property, and the offered schema then leaves it out. An owner sees either
  // one unchanged.
  const Value knob = parsed(R"({"name":"set_knob","inputSchema":{"type":"object","properties":{"name":{},"persist":{}}}})");
  const Value bare_knob = parsed(R"({"name":"set_knob","inputSchema":{"type":"object","properties":{"name":{}}}})");
  const Value look = parsed(R"({"name":"look","description":"Looks around"})");
  const std::string long_text(1'600, 'x');
  const Value wordy = Value(json::Object{{"name", "wordy"}, {"description", long_text}});

  // A tool without an input schema is given a plain object schema, and below, one without a
  // description gets an empty text.
  EXPECT_EQ(compact(*tool(look, false)),
            R"({"description":"Looks around","input_schema":{"type":"object"},"name":"look"})");
  EXPECT_EQ(compact(*tool(knob, false)),
            R"({"description":"","input_schema":{"type":"object","properties":{"name":{}}},"name":"set_knob"})");
  EXPECT_EQ(compact(*tool(knob, true)),
            R"({"description":"","input_schema":{"type":"object","properties":{"name":{},"persist":{}}},"name":"set_knob"})");
  EXPECT_FALSE(tool(bare_knob, false));
  EXPECT_TRUE(tool(bare_knob, true));
  for (const char* saving : {"load_mod", "edit_file", "write_file"}) {
    Value game_tool = json::Object{{"name", saving}};
    EXPECT_FALSE(tool(game_tool, false)) << saving;
    EXPECT_TRUE(tool(game_tool, true)) << saving;
  }
  // A tool whose name is not a string is dropped even for an owner.
  EXPECT_FALSE(tool(parsed(R"({"name":7})"), true));
  // The expected text is computed from cut and the limit itself, so this check needs no change
  // when the limit does.
  EXPECT_EQ(tool(wordy, true)->find("description")->as_string(), cut(long_text, kDescriptionLimit));
}

TEST(LiveControlPieces, NonOwnersCallsStayTemporary) {
  const std::string kSaving = "Saving console commands are not available; use set_knob, which is temporary";
  struct Row {
    std::string name, arguments;
    std::optional<std::string> passed;  // none: refused with `refusal`
    // The default lets rows whose call passes leave the refusal out.
    std::string refusal{};
  };
  // The console line is judged by its first word after leading blanks, so "keep" and "knob" are
  // refused while "keeper" and "knobs" pass. A line that is not a string passes too. For set_knob,
  // persist ends up false whether it was true, absent or the arguments were null. Other tools'
  // arguments stay as they are, even an array.
  const std::vector<Row> rows = {
      {"command", R"({"line":"  knob speed 3"})", std::nullopt, kSaving},
      {"command", R"({"line":" keep \n"})", std::nullopt, kSaving},
      {"command", R"({"line":"keeper"})", R"({"line":"keeper"})"},
      {"command", R"({"line":"knobs 3"})", R"({"line":"knobs 3"})"},
      {"command", R"({"line":7})", R"({"line":7})"},
      {"edit_file", "{}", std::nullopt, "edit_file saves into the game's files, which the assistant may not do"},
      {"load_mod", "null", std::nullopt, "load_mod saves into the game's files, which the assistant may not do"},
      {"set_knob", R"({"name":"a","persist":true})", R"({"name":"a","persist":false})"},
      {"set_knob", R"({"name":"a"})", R"({"name":"a","persist":false})"},
      {"set_knob", "null", R"({"persist":false})"},
      {"look", R"([1])", R"([1])"},
  };
  for (const auto& row : rows) {
    auto out = temporary(row.name, parsed(row.arguments), false);
    if (row.passed) {
      // Stops the test here, because the next line dereferences the result.
      ASSERT_TRUE(out) << row.name << " " << row.arguments << ": " << out.error().text;
      EXPECT_EQ(compact(*out), *row.passed) << row.name << " " << row.arguments;
    } else {
      ASSERT_FALSE(out) << row.name << " " << row.arguments;
      EXPECT_EQ(out.error().text, row.refusal);
    }
    // An owner's calls pass as they are.
    EXPECT_EQ(compact(*temporary(row.name, parsed(row.arguments), true)), compact(parsed(row.arguments)));
  }
  // Arguments no game could read as a knob change fail the call, not the run.
  EXPECT_FALSE(temporary("set_knob", parsed(R"("x")"), false));
}

TEST(LiveControlPieces, ResultContentAndForgottenScreenshots) {
  // The second image has neither data nor type, so it becomes empty data with the default type
  // image/png. The text is cut to 3 bytes, a text block without text becomes empty, and the audio
  // block is dropped.
  const Value result = parsed(R"({"content":[
      {"type":"image","data":"AAAA","mimeType":"image/jpeg"},{"type":"image"},
      {"type":"text","text":"abcdef"},{"type":"text"},{"type":"audio","data":"x"}]})");
  EXPECT_EQ(compact(Value(result_content(result, 3))),
            R"([{"source":{"data":"AAAA","media_type":"image/jpeg","type":"base64"},"type":"image"},)"
            R"({"source":{"data":"","media_type":"image/png","type":"base64"},"type":"image"},)"
            R"({"text":"abc…","type":"text"},{"text":"","type":"text"}])");
  // A missing list, a list with nothing usable and a content that is no list all give the same
  // placeholder, so the result is never an empty list.
  for (const char* empty : {"{}", R"({"content":[{"type":"audio"}]})", R"({"content":"x"})"}) {
    EXPECT_EQ(compact(Value(result_content(parsed(empty), 10))), R"j([{"text":"(no output)","type":"text"}])j");
  }

  // The tool use has an input that looks like an image block. It must survive, since only images
  // inside tool results are replaced.
  json::Array messages = parsed(R"([
      {"role":"assistant","content":[{"type":"tool_use","id":1,"name":"look","input":{"type":"image"}}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":1,"is_error":false,
        "content":[{"type":"text","text":"t"},{"type":"image","source":{}}]}]}])")
                                .as_array();
  forget_old_images(messages);
  EXPECT_EQ(compact(Value(messages)),
            R"([{"role":"assistant","content":[{"type":"tool_use","id":1,"name":"look","input":{"type":"image"}}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":1,"is_error":false,)"
            R"j("content":[{"type":"text","text":"t"},{"text":"(an earlier screenshot)","type":"text"}]}]}])j");
}

TEST(LiveControlOpen, OnlyAWellFormedTokenFileForThisComputerOpens) {
  const std::string kNotRunning = "The game's live control is not running";
  const std::string kNotHere = "Live control must be on this computer";
  test_support::TempDir dir;
  struct Row {
    std::string content;
    std::string outcome;  // the session's address, or the failure
  };
  // An accepted address comes back in normal form: LOCALHOST in lower case and the default port 80
  // left out. The array form takes exactly two elements. In the last row the token alone has as
  // many characters as the file limit, so the whole file exceeds it.
  const std::vector<Row> rows = {
      {R"({"url":"http://127.0.0.1:4000/mcp","token":"t","pid":12})", "http://127.0.0.1:4000/mcp"},
      {R"(["http://[::1]:9/a/b","t"])", "http://[::1]:9/a/b"},
      {R"({"url":"http://LOCALHOST:80/","token":"t"})", "http://localhost/"},
      // The address dialled is the one checked, however the text was written.
      {R"({"url":"http://127.0.0.1\\@example.com/","token":"t"})", "http://127.0.0.1/@example.com/"},
      {R"({"url":"https://127.0.0.1/mcp","token":"t"})", kNotHere},
      {R"({"url":"http://192.168.1.4/mcp","token":"t"})", kNotHere},
      {R"({"url":"http://localhost.example/","token":"t"})", kNotHere},
      {R"({"url":"not a url","token":"t"})", "Bad live-control address"},
      {R"({"url":"http://127.0.0.1/"})", kNotRunning},
      {R"({"url":"http://127.0.0.1/","token":7})", kNotRunning},
      {R"({"url":"http://127.0.0.1/","token":"a","token":"b"})", kNotRunning},
      {R"(["http://127.0.0.1/","t","x"])", kNotRunning},
      {R"({"url":"http://127.0.0.1/","token":"t")", kNotRunning},
      {R"({"url":"http://127.0.0.1/","token":")" + std::string(kTokenFileLimit, 'a') + R"("})", kNotRunning},
  };
  for (const auto& row : rows) {
    auto game = Game::open(dir.write("token.json", row.content));
    // One column serves both outcomes: the address if the file opened, the error text if not.
    EXPECT_EQ(game ? game->url() : game.error().text, row.outcome) << row.content.substr(0, 80);
  }
  EXPECT_EQ(Game::open(dir / "missing.json").error().text, kNotRunning);
}

// ---------------------------------------------------------------------------
// Whole runs.

// A game's live-control server on loopback: answers each JSON-RPC request
// through `answer` and records what it was sent.
class ToolServer {
 public:
  // What one request carried: its authorization header, empty if there was none, and its parsed
  // body.
  struct Call {
    std::string authorization;
    Value request;
  };
  // From a request's method and params to the answer's whole body.
  using Answer = std::function<std::string(const std::string& method, const Value& params)>;

  // Port 0 lets the system pick a free port, which is read back for url(). The listener is bound
  // before the thread starts, so a client may connect as soon as the constructor returns. The
  // delay holds back each answer.
  explicit ToolServer(Answer answer, std::chrono::milliseconds delay = {}) : answer_(std::move(answer)), delay_(delay) {
    auto listener = net::Listener::bind(io_, "127.0.0.1:0");
    EXPECT_TRUE(listener);
    addr_ = *listener->local_address();
    listener_.emplace(std::move(*listener));
    auto router = std::make_shared<net::Router>();
    router->post("/mcp", [this](net::HttpRequest& request) { return handle(request); });
    std::shared_ptr<const net::Router> routes = router;
    net::HttpServerOptions options;
    asio::co_spawn(io_, net::serve_http(*listener_, std::move(routes), std::move(options)), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The thread uses the members, so it is stopped and joined before they are destroyed. An answer
  // still waiting out its delay is dropped.
  ~ToolServer() {
    io_.stop();
    thread_.join();
  }

  std::string url() const { return "http://" + addr_ + "/mcp"; }
  // Returns a copy made under the lock, because the server's thread may be adding a call at the
  // same time.
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // Leaves out the id and the protocol version, so the runs also show that an answer is accepted
  // without them.
  static std::string result(const Value& value) { return compact(Value(json::Object{{"result", value}})); }

 private:
  asio::awaitable<net::HttpResponse> handle(net::HttpRequest& request) {
    Value sent = parsed(request.body);
    {
      // The call is recorded before the delay, so one whose caller has given up still counts. The
      // lock is released before the wait below.
      std::lock_guard lock(mutex_);
      calls_.push_back({std::string(request.header("authorization").value_or("")), sent});
    }
    if (delay_.count() > 0) {
      // A timer instead of a sleep, which would block the server's only thread.
      asio::steady_timer timer(co_await asio::this_coro::executor, delay_);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // The params may be missing and then become null. The method is dereferenced unchecked, so
    // each request must have one.
    const Value* params = sent.find("params");
    co_return net::HttpResponse::json(200, answer_(sent.find("method")->as_string(), params ? *params : Value()));
  }

  Answer answer_;
  std::chrono::milliseconds delay_;
  asio::io_context io_;
  std::optional<net::Listener> listener_;
  std::string addr_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

// Plays a game with a guide text, five listed tools and two that work. Of the list, load_mod and
// the nameless entry are there to be left out of what a non-owner's assistant is offered.
std::string game_answer(const std::string& method, const Value& params) {
  if (method == "initialize") return ToolServer::result(parsed(R"({"instructions":"Be kind."})"));
  if (method == "tools/list") {
    return ToolServer::result(parsed(R"({"tools":[
        {"name":"look","description":"Looks","inputSchema":{"type":"object","properties":{}}},
        {"name":"load_mod"},
        {"name":"set_knob","inputSchema":{"type":"object","properties":{"name":{},"persist":{}}}},
        {"description":"nameless"},
        {"name":"command"}]})"));
  }
  // Any method other than the two above is taken for a tool call, whose params must hold a name.
  const std::string& name = params.find("name")->as_string();
  if (name == "look") {
    // The error mark is the text "yes" and not a boolean; the run is expected to report this
    // result as no error.
    return ToolServer::result(parsed(R"({"isError":"yes","content":[
        {"type":"image","data":"AAAA","mimeType":"image/jpeg"},{"type":"text","text":"a room"}]})"));
  }
  if (name == "set_knob") return ToolServer::result(parsed(R"({"content":[{"type":"text","text":"ok"}]})"));
  // The id 0 matches no request, since the client counts from 1. The message is still expected to
  // reach the assistant.
  return R"({"jsonrpc":"2.0","id":0,"error":{"code":-32601,"message":"no such tool"}})";
}

class LiveControlRun : public test_support::HttpsSuite {
 protected:
  // The base class goes first, because its certificate file is needed for the client. The proxy
  // variables are set before the client is built, and the exceptions are cleared so that the proxy
  // would apply to loopback addresses too.
  void SetUp() override {
    HttpsSuite::SetUp();
    // A proxy in the environment must never see the game's token.
    setenv("http_proxy", "http://127.0.0.1:9", 1);
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    client_ = std::make_shared<const http::Client>(http::Settings{.ca_file = ca_->ca_file().string()});
  }
  void TearDown() override {
    unsetenv("http_proxy");
    HttpsSuite::TearDown();
  }

  // The assistant stand-in answers every request through `reply`, from the
  // request body and the step's number (from 1).
  void assistant(std::function<test_support::Response(const Value& body, int step)> reply) {
    // Remembers how many requests earlier runs in the same test left behind, so that
    // assistant_bodies returns only those made after this call.
    seen_ = server_->requests(kPath);
    // Shared, so that copies of the answering function go on with one count.
    auto steps = std::make_shared<int>(0);
    server_->serve(kPath, {.answer = [reply, steps](const test_support::Request& request, test_support::Response& out) {
                     out = reply(parsed(request.body), ++*steps);
                   }});
  }
  // The content is spliced in as it is, so it must be JSON already.
  static test_support::Response says(std::string_view content) {
    return {.body = R"({"content":)" + std::string(content) + "}"};
  }
  std::vector<Value> assistant_bodies() const {
    std::vector<Value> bodies;
    auto requests = server_->received(kPath);
    for (std::size_t i = seen_; i < requests.size(); ++i) bodies.push_back(parsed(requests[i].body));
    return bodies;
  }

  // Plays one complete run on an io_context of its own and blocks until it has ended. No token
  // stands for a bridge without a session; no budget lets the run take as long as it needs.
  std::expected<std::string, Error> run(const ToolServer& game, bool owns,
                                        std::optional<std::string> token = "session-token",
                                        std::optional<std::chrono::milliseconds> budget = std::nullopt) {
    auto token_file = sandbox_ / "live.json";
    std::ofstream(token_file) << compact(Value(json::Object{{"url", game.url()}, {"token", "game-secret"}}));
    // The game's and the assistant's requests run on a pool, as in the
    // daemon, so that a time budget can end the wait for them.
    asio::any_io_executor blocking = blocking_.get_executor();
    // Everything is captured by value, so the function does not depend on the locals of this call.
    AskAssistant ask = [client = client_, origin = server_->url(""), token, blocking](Value body) {
      return ask_cloud(client, origin, token, std::move(body), blocking);
    };
    // Stays empty if the coroutine never completes, which the last line turns into an error
    // instead of a crash.
    std::optional<std::expected<std::string, Error>> outcome;
    asio::io_context io;
    // The completion handler refers to the local outcome, which is still there because io.run()
    // below returns only once the work is done.
    asio::co_spawn(io, bounded(token_file, owns, std::move(ask), budget, blocking),
                   [&](std::exception_ptr failed, std::expected<std::string, Error> value) {
                     EXPECT_FALSE(failed);
                     outcome = std::move(value);
                   });
    io.run();
    return outcome.value_or(std::unexpected(Error{"no outcome"}));
  }

  static asio::awaitable<std::expected<std::string, Error>> bounded(
      std::filesystem::path token_file, bool owns, AskAssistant ask, std::optional<std::chrono::milliseconds> budget,
      asio::any_io_executor blocking) {
    using namespace asio::experimental::awaitable_operators;
    std::string request_id = "req-1";
    if (!budget) {
      co_return co_await run_with(std::move(request_id), std::move(token_file), owns, std::move(ask), blocking);
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, *budget);
    // Whichever ends first cancels the other, and the operator waits until that one has ended too.
    // A cancelled run must therefore stop waiting for its request on the pool, or the budget would
    // have no effect. Index 1 is the timer.
    auto first = co_await (run_with(std::move(request_id), std::move(token_file), owns, std::move(ask), blocking) ||
                           timer.async_wait(asio::use_awaitable));
    if (first.index() == 1) co_return std::unexpected(Error{"ran out of time"});
    co_return std::get<0>(std::move(first));
  }

  static constexpr const char* kPath = "/v1/lobbies/assistant";
  std::shared_ptr<const http::Client> client_;
  std::size_t seen_ = 0;  // assistant requests of earlier runs
  // A member of the fixture and not a local of run, so that a request whose run was abandoned can
  // still finish on it.
  asio::thread_pool blocking_{2};
};

// One round of tool uses, then a closing answer; the test then compares what the game and the
// cloud were sent, word for word.
TEST_F(LiveControlRun, AssistantWorksTheGameWithANonOwnersLimits) {
  ToolServer game(game_answer);
  assistant([](const Value&, int step) {
    if (step == 1) {
      // The four uses cover a plain call, one refused before it reaches the game, one that gets
      // changed and one the game does not know. The second has no id and the fourth a number, to
      // show how each comes back.
      return says(R"([{"type":"text","text":"Looking."},
          {"type":"tool_use","id":"u1","name":"look","input":{}},
          {"type":"tool_use","name":"command","input":{"line":"knob speed 3"}},
          {"type":"tool_use","id":"u3","name":"set_knob","input":{"name":"speed","persist":true}},
          {"type":"tool_use","id":7,"name":"explode"}])");
    }
    // No tool use in the answer ends the run, and its text is returned without the blanks around
    // it.
    return says(R"([{"type":"text","text":"  All done.\n"}])");
  });
  auto outcome = run(game, false);
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_EQ(*outcome, "All done.");

  // The game: a fresh session, ids from 1, its token on every request, the
  // refused call never sent and the knob change kept temporary.
  std::vector<std::string> sent;
  for (const auto& call : game.calls()) {
    EXPECT_EQ(call.authorization, "Bearer game-secret");
    sent.push_back(compact(call.request));
  }
  // Ids 3 to 5 have no gap where the refused command stood, so a refusal uses up no id. The
  // unknown tool was asked for without input, which is sent as null.
  EXPECT_EQ(sent, (std::vector<std::string>{
                      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
                      R"("clientInfo":{"name":"joviad-assistant","version":"0.1.0"},"protocolVersion":"2025-06-18"}})",
                      R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})",
                      R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"look"}})",
                      R"({"id":4,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"name":"speed",)"
                      R"("persist":false},"name":"set_knob"}})",
                      R"({"id":5,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":null,"name":"explode"}})",
                  }));

  // The cloud: the session token, an empty first transcript, the offered
  // tools, then the tool results in the order of the uses.
  auto bodies = assistant_bodies();
  // One request for each answer of the assistant. The assertion guards the indexing below.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(server_->received(kPath).back().header("authorization"), "Bearer session-token");
  // Three of the game's five tools remain: load_mod saves into the game's files and one entry has
  // no name. The console command is still offered, since it is judged call by call.
  EXPECT_EQ(compact(bodies[0]),
            R"({"guide":"Be kind.","messages":[],"request_id":"req-1","tools":[)"
            R"({"description":"Looks","input_schema":{"type":"object","properties":{}},"name":"look"},)"
            R"({"description":"","input_schema":{"type":"object","properties":{"name":{}}},"name":"set_knob"},)"
            R"({"description":"","input_schema":{"type":"object"},"name":"command"}]})");
  const Value& messages = *bodies[1].find("messages");
  ASSERT_EQ(messages.as_array().size(), 2u);
  EXPECT_EQ(compact(*messages.as_array()[0].find("role")), R"("assistant")");
  // All four results return in one user message, the refused one included, so each use gets an
  // answer. The missing id comes back as null and the number 7 as a number.
  EXPECT_EQ(compact(messages.as_array()[1]),
            R"({"content":[)"
            R"({"content":[{"source":{"data":"AAAA","media_type":"image/jpeg","type":"base64"},"type":"image"},)"
            R"({"text":"a room","type":"text"}],"is_error":false,"tool_use_id":"u1","type":"tool_result"},)"
            R"({"content":[{"text":"Saving console commands are not available; use set_knob, which is temporary",)"
            R"("type":"text"}],"is_error":true,"tool_use_id":null,"type":"tool_result"},)"
            R"({"content":[{"text":"ok","type":"text"}],"is_error":false,"tool_use_id":"u3","type":"tool_result"},)"
            R"({"content":[{"text":"no such tool","type":"text"}],"is_error":true,"tool_use_id":7,"type":"tool_result"}],)"
            R"("role":"user"})");
}

TEST_F(LiveControlRun, StepLimitEndsWithTheLastWordsAndScreenshotsAreSentOnce) {
  ToolServer game(game_answer);
  for (bool owns : {false, true}) {
    assistant([](const Value&, int) {
      // The assistant asks for another look each time and so never ends the run itself. Its text,
      // trimmed, becomes the failure.
      return says(R"([{"type":"text","text":" Still looking "},{"type":"tool_use","id":"n","name":"look","input":{}}])");
    });
    auto outcome = run(game, owns);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text, "Still looking");
    auto bodies = assistant_bodies();
    // A run stops after 10 requests for a non-owner and after 30 for an owner.
    ASSERT_EQ(bodies.size(), owns ? 30u : 10u);
    // In the third request only the newest tool result still holds its image.
    const auto& messages = bodies[2].find("messages")->as_array();
    // Two finished steps, each adding the assistant's message and the user message with the
    // results: 2 x 2 = 4. The results are therefore at indexes 1 and 3.
    ASSERT_EQ(messages.size(), 4u);
    auto first_block = [&](std::size_t message) {
      return compact(messages[message].find("content")->as_array()[0].find("content")->as_array()[0]);
    };
    EXPECT_EQ(first_block(1), R"j({"text":"(an earlier screenshot)","type":"text"})j");
    EXPECT_EQ(first_block(3), R"({"source":{"data":"AAAA","media_type":"image/jpeg","type":"base64"},"type":"image"})");
  }
}

TEST_F(LiveControlRun, FailuresEndTheRunWithTheirTexts) {
  ToolServer game(game_answer);
  struct Row {
    test_support::Response answer;
    std::string failure;
  };
  // The first two statuses share one text and 429 has its own. Any other status here, the redirect
  // included, counts as no response. The last two rows answer with success but hold no JSON, or
  // only blank text.
  const std::vector<Row> rows = {
      {{.status = 404, .reason = "Not Found"}, "This request is no longer open"},
      {{.status = 410, .reason = "Gone"}, "This request is no longer open"},
      {{.status = 429, .reason = "Too Many Requests"}, "The assistant needed too many steps and stopped"},
      {{.status = 503, .reason = "Unavailable"}, "The assistant did not respond"},
      {{.status = 302, .reason = "Found", .headers = "Location: /elsewhere\r\n"}, "The assistant did not respond"},
      {{.body = "not json"}, "The assistant answered garbage"},
      {says(R"([{"type":"text","text":"  "}])"), "The assistant gave no answer"},
  };
  for (const auto& row : rows) {
    // Serves the fixed answer directly, without assistant(), as this test never looks at the
    // request bodies.
    server_->serve(kPath, row.answer);
    auto outcome = run(game, false);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text, row.failure);
  }
  EXPECT_EQ(run(game, false, std::nullopt).error().text, "Not connected to Tavelo");

  // An error in answer to a tool call is just a failed result that the assistant gets to see. Here
  // the very first request is refused, which ends the run with the game's own message.
  ToolServer refusing([](const std::string&, const Value&) {
    return std::string(R"({"error":{"code":1,"message":"Live control is paused"}})");
  });
  EXPECT_EQ(run(refusing, false).error().text, "Live control is paused");
  // Answers that are not JSON at all get a fixed text instead of the parser's.
  ToolServer babbling([](const std::string&, const Value&) { return std::string("<html>"); });
  EXPECT_EQ(run(babbling, false).error().text, "The game's live control answered garbage");
}

TEST_F(LiveControlRun, AnAbandonedRunSendsNothingMore) {
  // The game takes 3 s over its first answer; the budget is 0.2 s.
  ToolServer slow(game_answer, std::chrono::milliseconds(3000));
  assistant([](const Value&, int) { return says(R"([{"type":"text","text":"hi"}])"); });
  auto started = std::chrono::steady_clock::now();
  auto outcome = run(slow, false, "session-token", std::chrono::milliseconds(200));
  EXPECT_EQ(outcome.error().text, "ran out of time");
  // The bound lies below the game's 3 s, so it fails if the run waited for the answer before
  // giving up.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  // Past the game's answer, nothing followed it.
  std::this_thread::sleep_until(started + std::chrono::milliseconds(4000));
  // The one call is the first request, recorded before the delay began. The sleep ends about 1 s
  // after its answer, time enough for a next request to show up if the run had gone on.
  EXPECT_EQ(slow.calls().size(), 1u);
  EXPECT_TRUE(assistant_bodies().empty());
}

}  // namespace
}  // namespace joviad::local_web::cloud::live
