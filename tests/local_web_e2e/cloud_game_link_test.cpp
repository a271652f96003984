// The running game reached from the cloud through the real daemon's bridge,
// against a loopback HTTPS stand-in for the cloud service: a remote
// player's request handed to the cloud's assistant, which works the game's
// own tool server, and a remote phone relayed to the game's phone screen.
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "cloud_stand_in.hpp"
#include "joviad/protocol/studio/studio.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

std::string compact(const json::Value& value) { return json::to_compact(value); }

// What the cloud tells the couch: Ann's seat belongs to a cloud account
// and, from the second poll that lists it, the request of `next()` for `game`.
struct RemoteSeat {
  std::mutex mutex;
  std::string game;
  std::string player;  // Ann's id, once known
  int polls = 0;       // polls that listed her seat
  std::function<std::optional<std::pair<std::string, std::uint64_t>>()> next;  // request id, expiry

  void answer(const test_support::Request& request, test_support::Response& out) {
    std::lock_guard lock(mutex);
    out.body = R"({"updates":[]})";
    auto body = json::parse(request.body);
    if (!body || player.empty()) return;
    const json::Value* seat = nullptr;
    for (const auto& listed : body->find("seats")->as_array()) {
      if (text_at(listed, {"player"}) == player) seat = &listed;
    }
    if (seat == nullptr) return;
    json::Object answer{{"updates", json::Array{json::Object{
                                        {"seat", *seat},
                                        {"account", "acct-7"},
                                        {"profile", json::Object{{"display_name", "Ann"},
                                                                 {"skin_color", "#aa8866"},
                                                                 {"avatar", "f1"}}},
                                        {"profile_revision", 1}}}}};
    if (++polls >= 2) {
      if (auto request_of = next()) {
        answer.push_back({"selection", json::Object{{"id", request_of->first},
                                                    {"game", game},
                                                    {"seat", *seat},
                                                    {"expires", request_of->second},
                                                    {"game_command", json::Object{{"text", "what is here?"}}}}});
      }
    }
    out.body = compact(json::Value(std::move(answer)));
  }
};

class CloudGameLink : public CloudStandInTest {
 protected:
  // The daemon with `game`, which offers live control through a token file,
  // the stand-in answering polls as `remote` says; Ann joins and her seat
  // becomes `remote`'s once the game has declared its live control.
  void start_with_live_game(const std::shared_ptr<RemoteSeat>& remote) {
    const std::string token_file = (dir_ / "live.json").string();
    DaemonOptions options;
    options.games.push_back({.id = remote->game,
                             .script = "hello\ntools " + token_file +
                                       "\nsend {\"type\":\"declare_commands\",\"description\":\"Ask anything\","
                                       "\"mcp\":\"" + token_file + "\"}\nhang",
                             .framing = Framing::websocket,
                             // Ann plays from afar, with her phone only.
                             .play_with = "controller_or_phone"});
    cloud_->serve("/v1/lobbies/poll", {.answer = [remote](const test_support::Request& request,
                                                          test_support::Response& out) { remote->answer(request, out); }});
    ASSERT_TRUE(start_with_cloud(std::move(options)));
    auto overlay_client = overlay();
    ASSERT_TRUE(overlay_client);
    const std::string ann = join(*overlay_client, "Ann");
    ASSERT_FALSE(ann.empty());
    auto declared = await_party(*overlay_client, [&](const json::Value& p) {
      return text_at(p, {"commands", "0", "game"}) == remote->game;
    });
    ASSERT_EQ(text_at(declared, {"commands", "0", "mcp"}), token_file);
    std::lock_guard lock(remote->mutex);
    remote->player = ann;
  }

  // The receipt with this id, once a poll carries it; null when none did.
  json::Value receipt_of(const std::string& id) {
    json::Value found;
    eventually(
        [&] {
          for (const auto& poll : polls()) {
            const json::Value& receipt = at(poll, {"discovery", "agent_receipt"});
            if (text_at(receipt, {"id"}) == id) found = receipt;
          }
          return !found.is_null();
        },
        60s);
    return found;
  }
};
INSTANTIATE_TEST_SUITE_P(Framings, CloudGameLink, ::testing::Values(Framing::websocket), framing_name);

std::uint64_t unix_now() { return static_cast<std::uint64_t>(std::time(nullptr)); }

TEST_P(CloudGameLink, ARemoteRequestLetsTheCloudsAssistantWorkTheGame) {
  // The first request has two minutes; the second 9 s, which leaves the
  // assistant nothing once the cloud's margin is taken off.
  auto remote = std::make_shared<RemoteSeat>();
  remote->game = "alpha";
  remote->next = [this]() -> std::optional<std::pair<std::string, std::uint64_t>> {
    const std::string answered = R"("id":"q1")";
    for (const auto& poll : cloud_->received("/v1/lobbies/poll")) {
      if (poll.body.find(answered) != std::string::npos) return std::pair("q2", unix_now() + 9);
    }
    return std::pair("q1", unix_now() + 120);
  };
  // The assistant looks first, then answers in words.
  cloud_->serve("/v1/lobbies/assistant", {.answer = [](const test_support::Request& request,
                                                       test_support::Response& out) {
                  auto body = json::parse(request.body);
                  const bool first = body && body->find("messages") && body->find("messages")->as_array().empty();
                  out.body = first ? R"({"content":[{"type":"tool_use","id":"u1","name":"look","input":{}}]})"
                                   : R"({"content":[{"type":"text","text":" The room is quiet. "}]})";
                }});
  start_with_live_game(remote);
  if (HasFatalFailure()) return;

  // Each outcome comes back with the following polls.
  EXPECT_EQ(compact(receipt_of("q1")), R"({"id":"q1","message":"The room is quiet.","ok":true})");
  EXPECT_EQ(compact(receipt_of("q2")), R"({"id":"q2","message":"The assistant ran out of time","ok":false})");

  // The cloud's assistant was asked with the session token: the game's
  // guide and the tools a non-owner may use, then the look's result.
  auto asked = cloud_->received("/v1/lobbies/assistant");
  ASSERT_EQ(asked.size(), 2u);
  for (const auto& request : asked) EXPECT_EQ(request.header("authorization"), "Bearer tok-5ecret");
  EXPECT_EQ(compact(parsed(asked[0].body)),
            R"({"guide":"Use look to see the room.","messages":[],"request_id":"q1","tools":[)"
            R"({"description":"Describes the room","input_schema":{"type":"object"},"name":"look"}]})");
  EXPECT_EQ(compact(at(parsed(asked[1].body), {"messages", "1"})),
            R"({"content":[{"content":[{"text":"a quiet room","type":"text"}],"is_error":false,)"
            R"("tool_use_id":"u1","type":"tool_result"}],"role":"user"})");

  // The game was worked through its tool server with its own token; the
  // request itself never reached it as a console command.
  std::vector<std::string> calls;
  for (const auto& message : daemon().transcript("alpha")) {
    if (text_at(message, {"type"}) == "game_command") ADD_FAILURE() << compact(message);
    if (text_at(message, {"type"}) != "fake_game.tool") continue;
    EXPECT_EQ(text_at(message, {"authorization"}), "Bearer fake-game-tool-token");
    calls.push_back(text_at(message, {"request", "method"}));
  }
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3),
            (std::vector<std::string>{"initialize", "tools/list", "tools/call"}));
  // Nothing secret reaches the log.
  EXPECT_EQ(daemon().log().find("tok-5ecret"), std::string::npos);
  EXPECT_EQ(daemon().log().find("fake-game-tool-token"), std::string::npos);
}

TEST_P(CloudGameLink, TheAssistantOfAStudioProjectsOwnerIsOfferedEveryTool) {
  // The game is acct-7's own project, and acct-7 holds Ann's seat.
  auto remote = std::make_shared<RemoteSeat>();
  remote->game = joviad::protocol::project::game_id("account:acct-7", "demo");
  remote->next = [] { return std::pair(std::string("q1"), unix_now() + 120); };
  cloud_->serve("/v1/lobbies/assistant", {.body = R"({"content":[{"type":"text","text":"Done."}]})"});
  start_with_live_game(remote);
  if (HasFatalFailure()) return;

  EXPECT_EQ(compact(receipt_of("q1")), R"({"id":"q1","message":"Done.","ok":true})");
  auto asked = cloud_->received("/v1/lobbies/assistant");
  ASSERT_EQ(asked.size(), 1u);
  // The tool that saves into the game's files is offered too.
  EXPECT_EQ(compact(at(parsed(asked[0].body), {"tools"})),
            R"([{"description":"Describes the room","input_schema":{"type":"object"},"name":"look"},)"
            R"({"description":"","input_schema":{"type":"object"},"name":"write_file"}])");
}

// The cloud's end of the phone relay: keeps what the couch sends, and plays
// one remote phone of `player` that answers the game's greeting and leaves.
struct PhoneCloud {
  std::mutex mutex;
  std::condition_variable changed;
  std::string player;  // set once known
  std::string authorization;
  std::vector<std::string> frames;

  void serve(test_support::WebSocketPeer& peer) {
    std::unique_lock lock(mutex);
    authorization = peer.request().header("authorization").value_or("");
    lock.unlock();
    auto take = [&]() -> std::optional<json::Value> {
      auto message = peer.receive();
      if (!message) return std::nullopt;
      std::lock_guard held(mutex);
      frames.push_back(message->payload);
      changed.notify_all();
      return json::parse(message->payload).value_or(json::Value());
    };
    if (!take()) return;  // the bundle
    lock.lock();
    if (!changed.wait_for(lock, 30s, [&] { return !player.empty(); })) return;
    const std::string connect = R"({"type":"connect","connection":"c1","player":")" + player + "\"}";
    lock.unlock();
    peer.send(connect, false);
    for (;;) {
      auto frame = take();
      if (!frame) return;
      if (compact(at(*frame, {"data"})) == R"({"hi":1})") {
        peer.send(R"({"type":"message","connection":"c1","data":{"yo":2}})", false);
        peer.send(R"({"type":"disconnect","connection":"c1"})", false);
      }
    }
  }
};

TEST_P(CloudGameLink, ARemotePhoneReachesTheGameThroughTheRelay) {
  const auto root = dir_ / "screen";
  dir_.write("screen/index.html", "<p>screen</p>");
  DaemonOptions options;
  options.games.push_back(
      {.id = "a",
       .script = "autoready\nhello\nwait welcome\nsend {\"type\":\"declare_companion\",\"root\":\"" + root.string() +
                 "\",\"entry\":\"index.html\"}\nwait companion_presence\n"
                 "send {\"type\":\"companion_message\",\"data\":{\"hi\":1}}\nwait companion_message\nhang",
       .framing = Framing::websocket,
       // Ada's linked phone is all she plays with.
       .play_with = "controller_or_phone"});
  cloud_->serve("/v1/lobbies/poll", {.body = R"({"updates":[]})"});
  auto phones = std::make_shared<PhoneCloud>();
  cloud_->serve_websocket("/v1/lobbies/companion", [phones](test_support::WebSocketPeer& peer) { phones->serve(peer); });
  ASSERT_TRUE(start_with_cloud(std::move(options)));
  ASSERT_EQ(post("/api/profiles", R"({"id":"p1","username":"Ada","avatar":"[\"#000001\"]"})").status, 200);
  ASSERT_EQ(post("/api/profiles/p1/join", "{}").status, 200);
  const std::string ada = text_at(json_of(get("/api/profiles/p1/session")), {"player_id"});
  ASSERT_FALSE(ada.empty());
  {
    std::lock_guard lock(phones->mutex);
    phones->player = ada;
  }
  phones->changed.notify_all();

  // The game's greeting reaches the remote phone; the phone's answer and its
  // departure reach the game as its player's.
  auto presence = [&](bool connected) {
    return daemon().await_in_transcript(
        "a",
        [&](const json::Value& m) {
          return text_at(m, {"type"}) == "companion_presence" && at(m, {"connected"}) == json::Value(connected);
        },
        60s);
  };
  auto arrived = presence(true);
  ASSERT_TRUE(arrived);
  EXPECT_EQ(text_at(*arrived, {"player_id"}), ada);
  auto answered = daemon().await_in_transcript("a", "companion_message", 30s);
  ASSERT_TRUE(answered);
  EXPECT_EQ(compact(at(*answered, {"data"})), R"({"yo":2})");
  EXPECT_EQ(text_at(*answered, {"player_id"}), ada);
  EXPECT_TRUE(presence(false));

  std::lock_guard lock(phones->mutex);
  EXPECT_EQ(phones->authorization, "Bearer tok-5ecret");
  ASSERT_GE(phones->frames.size(), 2u);
  const json::Value bundle = parsed(phones->frames[0]);
  EXPECT_EQ(text_at(bundle, {"game"}), "a");
  EXPECT_EQ(text_at(bundle, {"entry"}), "index.html");
  EXPECT_EQ(compact(at(bundle, {"files"})), R"({"index.html":"PHA+c2NyZWVuPC9wPg=="})");
  EXPECT_EQ(text_at(bundle, {"session"}).size(), 36u);
  EXPECT_EQ(phones->frames[1], R"({"connection":"c1","data":{"hi":1}})");
}

}  // namespace
}  // namespace e2e
