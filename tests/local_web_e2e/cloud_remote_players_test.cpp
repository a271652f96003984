// Remote players reaching the couch through the real daemon's cloud bridge,
// against a loopback HTTPS stand-in for the cloud service: cloud accounts
// taking seats and leaving them, phone seats asked for from afar, pairing
// links for every seat, and the selections of a remote player with the
// receipts and acknowledgements that answer them.
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include "cloud_stand_in.hpp"
#include "json/write.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

std::string compact(const json::Value& value) { return json::to_compact(value); }

std::uint64_t unix_now() { return static_cast<std::uint64_t>(std::time(nullptr)); }

// The seat a poll lists for this player; null when it lists none.
json::Value seat_of(const json::Value& poll, const std::string& player) {
  const json::Value& seats = at(poll, {"seats"});
  if (!seats.is_array()) return json::Value(nullptr);
  for (const auto& seat : seats.as_array()) {
    if (!player.empty() && text_at(seat, {"player"}) == player) return seat;
  }
  return json::Value(nullptr);
}

// One remote player as the cloud reports it.
json::Value update(const json::Value& seat, const std::string& account, const std::string& name) {
  return json::Object{{"seat", seat},
                      {"account", account},
                      {"profile", json::Object{{"display_name", name}, {"skin_color", "#aa8866"}, {"avatar", "f1"}}},
                      {"profile_revision", 1}};
}

// How the stand-in answers a poll, decided from what the couch sent.
using PollAnswer = std::function<json::Object(const json::Value& poll)>;

class CloudRemote : public CloudStandInTest {
 protected:
  void SetUp() override {
    CloudStandInTest::SetUp();
    auto answer = answer_;
    cloud_->serve("/v1/lobbies/poll", {.answer = [answer](const test_support::Request& request,
                                                          test_support::Response& out) {
                    auto poll = json::parse(request.body).value_or(json::Value(nullptr));
                    std::lock_guard lock(answer->mutex);
                    out.body = answer->respond ? compact(answer->respond(poll)) : R"({"updates":[]})";
                  }});
  }
  // Ada on the couch through her local web profile p1; her player's id.
  std::string seat_ada() {
    EXPECT_EQ(post("/api/profiles", R"({"id":"p1","username":"Ada","avatar":"[\"#000001\"]"})").status, 200);
    EXPECT_EQ(post("/api/profiles/p1/join", "{}").status, 200);
    return session("p1").second;
  }

  // Whether the web profile is bound to a player of the party, and which.
  static std::pair<bool, std::string> session(const std::string& profile) {
    auto shown = json_of(get("/api/profiles/" + profile + "/session"));
    return {at(shown, {"linked"}) == json::Value(true), text_at(shown, {"player_id"})};
  }

  void answer_polls(PollAnswer respond) {
    std::lock_guard lock(answer_->mutex);
    answer_->respond = std::move(respond);
  }

  // The first poll after the `from`th one for which `wanted` holds; null
  // when none came within a minute.
  json::Value await_poll(const std::function<bool(const json::Value&)>& wanted, std::size_t from = 0) {
    json::Value found(nullptr);
    eventually(
        [&] {
          auto bodies = polls();
          for (std::size_t i = from; i < bodies.size(); ++i) {
            if (wanted(bodies[i])) {
              found = bodies[i];
              return true;
            }
          }
          return false;
        },
        60s);
    EXPECT_FALSE(found.is_null()) << "no poll showed what the test waited for";
    return found;
  }

  struct Answer {
    std::mutex mutex;
    PollAnswer respond;
  };
  std::shared_ptr<Answer> answer_ = std::make_shared<Answer>();
};
INSTANTIATE_TEST_SUITE_P(Framings, CloudRemote, ::testing::Values(Framing::websocket), framing_name);

TEST_P(CloudRemote, CloudAccountsTakeSeatsAndLeaveThemWhenNoLongerReported) {
  ASSERT_TRUE(start_with_cloud());
  const std::string ada = seat_ada();
  auto overlay_client = overlay();
  ASSERT_TRUE(overlay_client);
  const std::string ann = join(*overlay_client, "Ann");
  ASSERT_FALSE(ada.empty());
  ASSERT_FALSE(ann.empty());
  // acct-7 holds Ann's seat while it is reported; acct-9 names Ada's seat
  // once, which her local profile holds.
  auto reported = std::make_shared<std::atomic<bool>>(true);
  answer_polls([=](const json::Value& poll) {
    json::Array updates;
    if (auto seat = seat_of(poll, ann); *reported && !seat.is_null()) updates.push_back(update(seat, "acct-7", "Remote Ann"));
    if (auto seat = seat_of(poll, ada); at(seat, {"revision"}) == json::Value(0)) {
      updates.push_back(update(seat, "acct-9", "Intruder"));
    }
    return json::Object{{"updates", std::move(updates)}};
  });

  // Ann's player takes acct-7's profile and is bound to it.
  auto claimed = await_party(*overlay_client, [&](const json::Value& p) { return player_id(p, "Remote Ann") == ann; });
  EXPECT_FALSE(claimed.is_null());
  // The party shows the new name before the join that made it is recorded.
  EXPECT_TRUE(eventually([&] { return session("cloud_acct-7") == std::pair(true, ann); }));
  // Ada keeps her player; the seat now reports a new link revision, so the
  // cloud's record of it is stale, and acct-9 is bound to nothing.
  auto later = await_poll([&](const json::Value& poll) { return at(seat_of(poll, ada), {"revision"}) == json::Value(1); });
  EXPECT_EQ(at(seat_of(later, ann), {"revision"}), json::Value(0)) << compact(later);
  EXPECT_EQ(session("p1"), std::pair(true, ada));
  EXPECT_FALSE(session("cloud_acct-9").first);
  EXPECT_TRUE(player_id(overlay_client->last_party(), "Intruder").empty());

  // Once the cloud stops reporting acct-7, Ann's player stays in the party
  // but loses the profile and its look, and her seat's link moves on.
  const std::size_t before = polls().size();
  *reported = false;
  auto left = await_party(*overlay_client, [&](const json::Value& p) {
    return player_id(p, "Remote Ann").empty() && !at(p, {"players"}).is_null();
  });
  bool present = false;
  for (const auto& player : at(left, {"players"}).as_array()) present = present || text_at(player, {"id"}) == ann;
  EXPECT_TRUE(present) << compact(left);
  EXPECT_TRUE(eventually([&] { return !session("cloud_acct-7").first; }));
  await_poll([&](const json::Value& poll) { return at(seat_of(poll, ann), {"revision"}) == json::Value(1); }, before);
}

TEST_P(CloudRemote, RemotePhoneSeatsComeAndGoWithTheirRequests) {
  // The cloud takes Pip's pickup and refuses Quin's.
  cloud_->serve("/v1/lobbies/pickup", {.answer = [](const test_support::Request& request, test_support::Response& out) {
                  if (request.body.find(R"("pending":"r2")") == std::string::npos) return;
                  out.status = 404;
                  out.reason = "Not Found";
                }});
  auto listed = std::make_shared<std::atomic<bool>>(true);
  answer_polls([listed](const json::Value&) {
    auto asking = [](const char* id, json::Value phone_seat, const char* name) {
      return json::Value(json::Object{
          {"id", id}, {"phone_seat", std::move(phone_seat)}, {"profile", json::Object{{"display_name", name}}}});
    };
    // Only a phone seat that is asked for with true is made, and one per id.
    json::Array pending{asking("r3", "true", "Nobody")};
    if (*listed) {
      for (const auto* id : {"r1", "r1"}) pending.push_back(asking(id, true, "Pip"));
      pending.push_back(asking("r2", true, "Quin"));
    }
    return json::Object{{"updates", json::Array{}}, {"pending", std::move(pending)}};
  });
  ASSERT_TRUE(start_with_cloud());
  auto overlay_client = overlay();
  ASSERT_TRUE(overlay_client);

  // Pip's player is seated and the seat handed to the cloud.
  auto seated = await_party(*overlay_client, [](const json::Value& p) { return !player_id(p, "Pip").empty(); });
  const std::string pip = player_id(seated, "Pip");
  ASSERT_FALSE(pip.empty());
  auto pickups_of = [&](const std::string& id) {
    std::vector<test_support::Request> found;
    for (auto& pickup : cloud_->received("/v1/lobbies/pickup")) {
      if (pickup.body.find(R"("pending":")" + id + "\"") != std::string::npos) found.push_back(std::move(pickup));
    }
    return found;
  };
  ASSERT_TRUE(eventually([&] { return !pickups_of("r1").empty() && !pickups_of("r2").empty(); }, 30s));
  const auto taken = pickups_of("r1")[0];
  const json::Value seat = at(json::parse(taken.body).value_or(json::Value(nullptr)), {"seat"});
  EXPECT_EQ(taken.body, R"({"pending":"r1","seat":{"index":)" + compact(at(seat, {"index"})) + R"(,"player":")" + pip +
                            R"(","revision":0}})");
  EXPECT_EQ(taken.header("Authorization"), "Bearer tok-5ecret");

  // Quin leaves after the refused pickup and is not made again; the request
  // that did not ask for a phone seat with true got none.
  await_party(*overlay_client, [](const json::Value& p) { return player_id(p, "Quin").empty(); });
  const std::size_t later = polls().size() + 2;
  ASSERT_TRUE(eventually([&] { return polls().size() >= later; }, 30s));
  EXPECT_EQ(pickups_of("r2").size(), 1u);
  std::optional<json::Value> welcome;
  ASSERT_TRUE(overlay(&welcome));
  std::vector<std::string> names;
  for (const auto& player : at(*welcome, {"party", "players"}).as_array()) names.push_back(text_at(player, {"name"}));
  EXPECT_EQ(names, std::vector<std::string>{"Pip"});
  EXPECT_TRUE(daemon().await_log("linking a phone player"));
  // The host's own room pickup hands a seated player to the cloud as well.
  auto picked = call(http::Method::post, "/api/room-pickup/r9/" + pip, "", "", {{"X-Joviad-Local-Pickup", "1"}});
  EXPECT_EQ(picked.status, 200);
  ASSERT_EQ(pickups_of("r9").size(), 1u);
  EXPECT_EQ(pickups_of("r9")[0].body, R"({"pending":"r9","seat":)" + compact(seat) + "}");

  // Once the cloud no longer lists Pip's request, her player leaves.
  *listed = false;
  auto gone = await_party(*overlay_client, [](const json::Value& p) { return player_id(p, "Pip").empty(); });
  EXPECT_FALSE(gone.is_null());
}

// Three phone seats the cloud asks for at once are picked up side by side:
// each pickup the cloud is asked for is held until all three have come in
// (or 8 s pass), and every one of the first three saw the other two come,
// which a poll that picked them up one after another never shows.
TEST_P(CloudRemote, PhoneSeatsAskedForTogetherArePickedUpSideBySide) {
  auto* server = cloud_.get();
  auto together = std::make_shared<std::vector<bool>>();
  auto together_mutex = std::make_shared<std::mutex>();
  cloud_->serve("/v1/lobbies/pickup", {.body = "{}", .hold = [server, together, together_mutex] {
                  const auto until = std::chrono::steady_clock::now() + 8s;
                  while (server->requests("/v1/lobbies/pickup") < 3 && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(20ms);
                  }
                  std::lock_guard lock(*together_mutex);
                  together->push_back(server->requests("/v1/lobbies/pickup") >= 3);
                }});
  answer_polls([](const json::Value&) {
    json::Array pending;
    for (auto [id, name] : {std::pair{"r1", "Pip"}, {"r2", "Quin"}, {"r3", "Rex"}}) {
      pending.push_back(json::Object{{"id", id}, {"phone_seat", true}, {"profile", json::Object{{"display_name", name}}}});
    }
    return json::Object{{"updates", json::Array{}}, {"pending", std::move(pending)}};
  });
  ASSERT_TRUE(start_with_cloud());
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(*together_mutex);
        return together->size() >= 3;
      },
      60s));
  std::lock_guard lock(*together_mutex);
  EXPECT_EQ(std::vector<bool>(together->begin(), together->begin() + 3), std::vector<bool>(3, true));
}

// The cloud keeps listing a phone seat it has taken, as a slow cloud does,
// and soon reports the account that took the seat. The couch picks the
// entry up once per cycle, the cycle keeps its three seconds, and the
// account keeps its player: a pickup refused for the binding would send
// the player away.
TEST_P(CloudRemote, APhoneSeatTheCloudIsSlowToDropIsPickedUpOncePerCycleAndKeepsItsAccount) {
  auto taken = std::make_shared<std::atomic<bool>>(false);
  cloud_->serve("/v1/lobbies/pickup", {.answer = [taken](const test_support::Request&, test_support::Response& out) {
                  out.body = "{}";
                  taken->store(true);
                }});
  auto pip = std::make_shared<std::string>();
  auto pip_mutex = std::make_shared<std::mutex>();
  answer_polls([=](const json::Value& poll) {
    json::Array pending{json::Object{{"id", "r1"}, {"phone_seat", true}, {"profile", json::Object{{"display_name", "Pip"}}}}};
    json::Array updates;
    std::lock_guard lock(*pip_mutex);
    if (auto seat = seat_of(poll, *pip); *taken && !seat.is_null()) updates.push_back(update(seat, "acct-1", "Pip"));
    return json::Object{{"updates", std::move(updates)}, {"pending", std::move(pending)}};
  });
  ASSERT_TRUE(start_with_cloud());
  auto overlay_client = overlay();
  ASSERT_TRUE(overlay_client);
  auto seated = await_party(*overlay_client, [](const json::Value& p) { return !player_id(p, "Pip").empty(); });
  {
    std::lock_guard lock(*pip_mutex);
    *pip = player_id(seated, "Pip");
  }
  ASSERT_FALSE(pip->empty());
  ASSERT_TRUE(eventually([&] { return session("cloud_acct-1") == std::pair(true, *pip); }, 30s));

  // Twelve seconds of a cloud that still lists the entry: four cycles, give
  // or take one.
  const int polls_before = cloud_->requests("/v1/lobbies/poll");
  const int pickups_before = cloud_->requests("/v1/lobbies/pickup");
  std::this_thread::sleep_for(12s);
  const int polled = cloud_->requests("/v1/lobbies/poll") - polls_before;
  const int picked = cloud_->requests("/v1/lobbies/pickup") - pickups_before;
  EXPECT_GE(polled, 2);
  EXPECT_LE(polled, 6);
  EXPECT_LE(picked, polled);
  EXPECT_EQ(session("cloud_acct-1"), std::pair(true, *pip));
  std::optional<json::Value> welcome;
  ASSERT_TRUE(overlay(&welcome));
  EXPECT_EQ(player_id(at(*welcome, {"party"}), "Pip"), *pip);
}

TEST_P(CloudRemote, EverySeatHasAFreshPairingLinkAndThePhonePageSendsThere) {
  auto issued = std::make_shared<std::atomic<int>>(0);
  cloud_->serve("/v1/lobbies/ticket", {.answer = [issued](const test_support::Request&, test_support::Response& out) {
                  out.status = 201;
                  out.body = R"({"ticket":"T-)" + std::to_string(++*issued) + R"("})";
                }});
  auto claim = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(start_with_cloud());
  const std::string ada = seat_ada();
  ASSERT_FALSE(ada.empty());
  // A cloud account names Ada's seat once asked to; her local profile holds
  // it, so her link revision moves on.
  answer_polls([=](const json::Value& poll) {
    json::Array updates;
    if (auto seat = seat_of(poll, ada); *claim && at(seat, {"revision"}) == json::Value(0)) {
      updates.push_back(update(seat, "acct-9", "Intruder"));
    }
    return json::Object{{"updates", std::move(updates)}};
  });
  auto link_of = [&](const std::string& player) { return text_at(json_of(get("/api/player-links")), {"pairing_urls", player}); };
  const std::string origin = cloud_->url("");
  ASSERT_TRUE(eventually([&] { return !link_of(ada).empty(); }, 30s));
  EXPECT_EQ(link_of(ada), origin + "/studio#pair=T-1");
  auto asked = cloud_->received("/v1/lobbies/ticket");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].header("Authorization"), "Bearer tok-5ecret");
  const std::string index = compact(at(seat_of(polls().back(), ada), {"index"}));
  EXPECT_EQ(asked[0].body, R"({"index":)" + index + "}");

  // The phone page sends a phone that names the seat, by number or by
  // player, to the cached link; other pages are served as they are.
  struct Case {
    std::string path;
    int status;
  };
  for (const Case& c : std::vector<Case>{{"/mobile?seat=" + index, 303},
                                         {"/?claim=" + ada, 303},
                                         {"/studio?seat=%2B" + index + "&claim=nobody", 303},
                                         {"/mobile?seat=7&claim=" + ada, 200},
                                         {"/mobile", 200}}) {
    auto page = get(c.path);
    EXPECT_EQ(page.status, c.status) << c.path;
    EXPECT_EQ(page.header("Location"), c.status == 303 ? std::optional(origin + "/studio#pair=T-1") : std::nullopt)
        << c.path;
  }
  EXPECT_EQ(cloud_->requests("/v1/lobbies/ticket"), 1);

  // A changed link revision gets the seat a fresh link.
  *claim = true;
  ASSERT_TRUE(eventually([&] { return link_of(ada) == origin + "/studio#pair=T-2"; }, 30s)) << link_of(ada);
  EXPECT_EQ(get("/?claim=" + ada).header("Location"), origin + "/studio#pair=T-2");
  EXPECT_EQ(cloud_->requests("/v1/lobbies/ticket"), 2);
}

// A game that remote players may act on: declares a setting and that it
// takes console commands, and answers two. Every game here may be played from a phone, as Ann does.
FakeGameEntry commanded_game(std::string id) {
  return {.id = std::move(id),
          .script = "autoready\nhello\n"
                    R"(declare [{"key":"rounds","label":"Rounds","kind":"number","default":3,"min":1,"max":9}])"
                    "\n"
                    R"(send {"type":"declare_commands","description":"Console"})"
                    "\nwait game_command\n"
                    R"(send {"type":"command_result","game":"$game","id":"c1","ok":true,"message":"jumped"})"
                    "\nwait game_command\n"
                    R"(send {"type":"command_result","game":"$game","id":"c2","ok":false,"message":"no such command"})"
                    "\nhang",
          .framing = Framing::websocket,
          .play_with = "controller_or_phone"};
}

TEST_P(CloudRemote, RemoteSelectionsAreCarriedOutOnceAndAnsweredInThePolls) {
  DaemonOptions options;
  options.games.push_back(commanded_game("alpha"));
  options.games.push_back(commanded_game("beta"));
  options.games.push_back({.id = "gamma",
                           .script = "autoready\nhello\nhang",
                           .framing = Framing::websocket,
                           .play_with = "controller_or_phone"});
  ASSERT_TRUE(start_with_cloud(std::move(options)));
  const std::string ada = seat_ada();
  auto overlay_client = overlay();
  ASSERT_TRUE(overlay_client);
  const std::string ann = join(*overlay_client, "Ann");
  ASSERT_FALSE(ann.empty());
  // One of alpha and beta plays, the other waits next; gamma is only on the
  // playlist, behind the waiting one.
  auto running = await_party(*overlay_client, [](const json::Value& p) {
    return !text_at(p, {"active_session", "game"}).empty() && !text_at(p, {"warm_session", "game"}).empty();
  });
  const std::string playing = text_at(running, {"active_session", "game"});
  const std::string waiting = text_at(running, {"warm_session", "game"});
  ASSERT_FALSE(playing.empty());
  const json::Value kept = json::Object{{"game", waiting}, {"title", waiting}};
  ASSERT_TRUE(overlay_client->send_json(json::Object{
      {"type", "set_playlist"}, {"entries", json::Array{kept, json::Object{{"game", "gamma"}, {"title", "Gamma"}}}}}));

  // The selections of acct-7 on Ann's seat, one after another: each is
  // handed over until a poll shows its answer. The answers are kept.
  struct Case {
    std::string id;
    std::function<json::Object(const json::Value& poll)> selection;  // members beyond id, seat and expiry
    std::string answer;  // the receipt's message and whether it is ok, or "acknowledged"
  };
  auto command = [playing](std::string action, std::uint64_t revision, json::Object values) {
    return [=](const json::Value& poll) {
      const json::Value& controls = at(poll, {"discovery", "controls"});
      return json::Object{{"game", playing},
                          {"command", json::Object{{"action", action},
                                                   {"instance", at(controls, {"instance"})},
                                                   {"expected_revision", revision},
                                                   {"values", values}}}};
    };
  };
  auto console = [](std::string game, std::string text) {
    return [=](const json::Value&) {
      return json::Object{{"game", game}, {"game_command", json::Object{{"text", text}}}};
    };
  };
  auto removal = [playing](std::uint64_t from) {
    return [=](const json::Value& poll) {
      return json::Object{
          {"game", playing},
          {"edit", json::Object{{"expected", at(poll, {"discovery", "playlist"})}, {"from", from}, {"remove", true}}}};
    };
  };
  const std::string accepted = "Host accepted the settings. They take effect at the time specified by the game.";
  const std::vector<Case> cases = {
      {"s1", command("set", 0, {{"rounds", 5}}), "true " + accepted},
      {"s2", command("set", 0, {{"rounds", 6}}), "false Settings changed; read the current revision and retry"},
      {"s3", command("undo", 1, {}), "true " + accepted},
      {"s4-expired", command("keep", 2, {}), "false Request expired"},
      {"s5-ada", command("keep", 2, {}), "false Player is no longer linked to this room"},
      {"c1", console(playing, "jump"), "true jumped"},
      {"c2", console(playing, "fly"), "false no such command"},
      {"c3", console("gamma", "hi"), "false That game is no longer running"},
      {"e1", removal(1), "acknowledged"},
      {"g1", [](const json::Value&) { return json::Object{{"game", "gamma"}}; }, "acknowledged"},
  };
  struct Progress {
    std::mutex mutex;
    std::size_t at = 0;
    std::map<std::string, std::string> answers;
  };
  auto progress = std::make_shared<Progress>();
  // Waits until the controls show the game's settings: the first case reads them.
  await_poll([](const json::Value& poll) { return !at(poll, {"discovery", "controls"}).is_null(); });
  answer_polls([=](const json::Value& poll) {
    const json::Value seat = seat_of(poll, ann);
    if (seat.is_null()) return json::Object{{"updates", json::Array{}}};
    json::Object answer{{"updates", json::Array{update(seat, "acct-7", "Remote Ann")}}};
    std::lock_guard lock(progress->mutex);
    const json::Value& receipt = at(poll, {"discovery", "agent_receipt"});
    while (progress->at < cases.size()) {
      const Case& c = cases[progress->at];
      if (text_at(poll, {"discovery", "acknowledged"}) == c.id) {
        progress->answers[c.id] = "acknowledged";
      } else if (text_at(receipt, {"id"}) == c.id) {
        progress->answers[c.id] = compact(at(receipt, {"ok"})) + " " + text_at(receipt, {"message"});
      } else {
        break;
      }
      ++progress->at;
    }
    if (progress->at == cases.size()) return answer;
    const Case& c = cases[progress->at];
    json::Object selection = c.selection(poll);
    selection.push_back({"id", c.id});
    selection.push_back({"seat", c.id == "s5-ada" ? seat_of(poll, ada) : seat});
    selection.push_back({"expires", c.id == "s4-expired" ? unix_now() - 1 : unix_now() + 120});
    answer.push_back({"selection", std::move(selection)});
    return answer;
  });

  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(progress->mutex);
        return progress->at == cases.size();
      },
      180s));
  for (const Case& c : cases) EXPECT_EQ(progress->answers[c.id], c.answer) << c.id;

  // Each console command reached the game once, though the cloud handed it
  // over until its receipt came back.
  std::map<std::string, int> commands;
  for (const auto& message : daemon().transcript(playing)) {
    if (text_at(message, {"type"}) == "game_command") ++commands[text_at(message, {"id"})];
  }
  EXPECT_EQ(commands, (std::map<std::string, int>{{"c1", 1}, {"c2", 1}}));
  // The edit took the entry put in as "Gamma" off the playlist (the night
  // may add games of its own behind it); the game choice then made gamma
  // the next game.
  const json::Value edited = await_poll([](const json::Value& poll) { return text_at(poll, {"discovery", "acknowledged"}) == "e1"; });
  const json::Value& entries = at(edited, {"discovery", "playlist", "entries"});
  ASSERT_TRUE(entries.is_array()) << compact(edited);
  EXPECT_EQ(compact(entries.as_array().front()), compact(kept));
  EXPECT_EQ(compact(entries).find("Gamma"), std::string::npos) << compact(entries);
  auto next = await_party(*overlay_client, [](const json::Value& p) {
    return text_at(p, {"warming", "game"}) == "gamma" || text_at(p, {"warm_session", "game"}) == "gamma";
  });
  EXPECT_FALSE(next.is_null());
  // The settings took the change, then its undo.
  auto answered = [&](const char* id) {
    return await_poll([&](const json::Value& poll) { return text_at(poll, {"discovery", "agent_receipt", "id"}) == id; });
  };
  EXPECT_EQ(at(answered("s1"), {"discovery", "controls", "settings", "rounds", "value"}), json::Value(5));
  EXPECT_EQ(at(answered("s3"), {"discovery", "controls", "settings", "rounds", "value"}), json::Value(3));
}

// The cloud hands over the same playlist move with every poll until it
// stops; the couch moves the entry once and acknowledges it from then on.
TEST_P(CloudRemote, ARemotePlaylistMoveHandedOverAgainIsCarriedOutOnce) {
  DaemonOptions options;
  for (const char* id : {"a", "b", "c"}) options.games.push_back({.id = id, .script = "hang"});
  ASSERT_TRUE(start_with_cloud(std::move(options)));
  auto overlay_client = overlay();
  ASSERT_TRUE(overlay_client);
  auto games_of = [](const json::Value& playlist, std::initializer_list<std::string_view> member = {"game"}) {
    std::string order;
    const json::Value& entries = at(playlist, {"entries"});
    if (entries.is_array()) {
      for (const auto& entry : entries.as_array()) order += text_at(entry, member);
    }
    return order;
  };
  ASSERT_TRUE(overlay_client->send(R"({"type":"set_playlist","entries":[{"game":"a","title":"A"},)"
                                   R"({"game":"b","title":"B"},{"game":"c","title":"C"}]})"));
  ASSERT_FALSE(
      // Told apart from the night's own playlist of the same games by its titles.
      await_party(*overlay_client, [&](const json::Value& p) { return games_of(at(p, {"playlist"}), {"title"}) == "ABC"; })
          .is_null());
  const std::string ann = join(*overlay_client, "Ann");
  ASSERT_FALSE(ann.empty());
  // The first entry to the end, against the playlist each poll shows: an
  // edit carried out twice would leave "cab".
  answer_polls([ann](const json::Value& poll) {
    const json::Value seat = seat_of(poll, ann);
    if (seat.is_null()) return json::Object{{"updates", json::Array{}}};
    json::Object edit{{"expected", at(poll, {"discovery", "playlist"})}, {"from", 0}, {"to", 2}};
    return json::Object{{"updates", json::Array{update(seat, "acct-7", "Remote Ann")}},
                        {"selection", json::Object{{"id", "e1"},
                                                   {"game", "a"},
                                                   {"seat", seat},
                                                   {"expires", unix_now() + 120},
                                                   {"edit", std::move(edit)}}}};
  });
  std::size_t first = 0;
  ASSERT_TRUE(eventually(
      [&] {
        auto bodies = polls();
        for (first = 0; first < bodies.size(); ++first) {
          if (text_at(bodies[first], {"discovery", "acknowledged"}) == "e1") break;
        }
        return first + 2 < bodies.size();
      },
      60s));
  auto bodies = polls();
  ASSERT_GT(first, 0u);
  EXPECT_EQ(games_of(at(bodies[first - 1], {"discovery", "playlist"})), "abc");
  for (std::size_t i = first; i < bodies.size(); ++i) {
    EXPECT_EQ(text_at(bodies[i], {"discovery", "acknowledged"}), "e1") << i;
    EXPECT_EQ(games_of(at(bodies[i], {"discovery", "playlist"})), "bca") << i;
  }
}

}  // namespace
}  // namespace e2e
