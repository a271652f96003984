// Profiles, the remembered players and the local room over real HTTP against
// the real daemon's web server.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>

#include <fmt/core.h>

#include "json/write.hpp"
#include "web_client.hpp"

namespace e2e {
namespace {

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

class Profiles : public DaemonTest {
 protected:
  std::filesystem::path players() { return dir_ / "players.json"; }
  bool start_web() {
    DaemonOptions options;
    options.env["JOVIAD_WEB"] = "";
    options.env["JOVIAD_PLAYER_MEMORY"] = players().string();
    if (!start(std::move(options))) return false;
    return daemon().await_log("Tavelo Web Server & Studio bound to 0.0.0.0:7913");
  }
  std::string room_code() { return text_at(json_of(get("/api/player-links")), {"room", "room_code"}); }
};
INSTANTIATE_TEST_SUITE_P(Framings, Profiles, ::testing::Values(Framing::websocket), framing_name);

TEST_P(Profiles, StoresProfilesAndRefusesBadBodies) {
  ASSERT_TRUE(start_web());
  // The first start made the remembered players' file, readable by its owner only.
  auto text = test_support::read_all(players());
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\{"device":"[0-9a-f]{64}","profiles":\{\},)"
                                                R"("main_profile":null,"main_initialized":false\})")))
      << text;
  struct stat st {};
  ASSERT_EQ(::stat(players().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600);

  auto wrong_type = call(http::Method::post, "/api/profiles", "{}", "text/plain");
  EXPECT_EQ(wrong_type.status, 415);
  EXPECT_EQ(wrong_type.body, "Expected request with `Content-Type: application/json`");
  auto not_json = post("/api/profiles", "{");
  EXPECT_EQ(not_json.status, 400);
  EXPECT_TRUE(not_json.body.starts_with("Failed to parse the request body as JSON: ")) << not_json.body;
  auto no_face = post("/api/profiles", R"({"id":"p1","username":"Ada"})");
  EXPECT_EQ(no_face.status, 422);
  EXPECT_TRUE(no_face.body.starts_with("Failed to deserialize the JSON body into the target type: missing field `avatar`"))
      << no_face.body;
  auto too_big = post("/api/profiles", R"({"id":"p1","username":"Ada","avatar":")" + std::string(70'000, 'x') + "\"}");
  EXPECT_EQ(too_big.status, 413);

  // Stored as sent, the default skin colour filled in and no null colour.
  auto saved = post("/api/profiles", R"({"avatar":"[\"#000001\"]","username":"Ada","id":"p1","preferred_color":null,"x":1})");
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.header("content-type"), "application/json");
  const std::string ada = R"({"id":"p1","username":"Ada","skin_color":"#f5e9be","avatar":"[\"#000001\"]"})";
  EXPECT_EQ(saved.body, ada);
  EXPECT_EQ(get("/api/profiles/p1").body, ada);
  const std::string odd = R"({"id":"a b","username":")" + std::string(3000, 'n') +
                          R"(","skin_color":"blue","preferred_color":"#zz","avatar":""})";
  EXPECT_EQ(post("/api/profiles", odd).body, odd);
  // A face is the face editor's drawing, at most as long as its largest.
  auto face = [](int side, std::string_view between) {
    std::string cells;
    for (int i = 0; i < side * side; ++i) cells += std::string(i ? between : "") + R"(\"#ffffff\")";
    return fmt::format(R"({{"id":"f","username":"F","avatar":"{{\"v\":1,\"w\":{0},\"h\":{0},\"px\":[{1}]}}"}})", side,
                       cells);
  };
  EXPECT_EQ(post("/api/profiles", face(48, ",")).status, 200);
  for (const auto& refused : {face(49, ","), face(48, ", "), std::string(R"({"id":"f","username":"F","avatar":"not a face"})")}) {
    auto answer = post("/api/profiles", refused);
    EXPECT_EQ(answer.status, 422) << refused.substr(0, 80);
    EXPECT_EQ(answer.body, "the avatar is not a face of the face editor");
  }
  // No route reaches a profile under the empty id: it is not stored.
  auto no_id = post("/api/profiles", R"({"id":"","username":"Ada","avatar":""})");
  EXPECT_EQ(no_id.status, 422);
  EXPECT_EQ(no_id.body, "the profile id is empty");
  EXPECT_EQ(get("/api/profiles/a%20b").body, odd);
  EXPECT_EQ(get("/api/profiles/nobody").status, 404);
  // A profile that is not remembered never reaches the file.
  EXPECT_EQ(test_support::read_all(players()), text);
}

TEST_P(Profiles, JoiningTheRoomByCode) {
  ASSERT_TRUE(start_web());
  auto links = get("/api/player-links");
  EXPECT_EQ(links.status, 200);
  auto fresh = json_of(links);
  const std::string code = text_at(fresh, {"room", "room_code"});
  ASSERT_EQ(code.size(), 6u);
  EXPECT_TRUE(links.body.starts_with(R"({"cloud":false,"linked":[],"names":[],"pairing_urls":{},"revisions":{},"room":{"join_url":")"))
      << links.body;
  EXPECT_EQ(text_at(fresh, {"room", "join_url"}).substr(text_at(fresh, {"room", "join_url"}).size() - 10),
            "/?r=" + code);
  EXPECT_TRUE(at(fresh, {"room", "pending"}).as_array().empty());
  EXPECT_TRUE(text_at(fresh, {"room", "qr_svg"}).starts_with("<?xml"));

  ASSERT_EQ(post("/api/profiles", R"({"id":"p1","username":"Ada","preferred_color":"#ff0000","avatar":"[\"#000001\"]"})").status,
            200);
  int attempts = 0;
  auto join = [&](std::string body) {
    ++attempts;
    return post("/api/local-room/join", std::move(body)).status;
  };
  EXPECT_EQ(join(R"({"code":"  )" + lower(code) + R"( ","profile":"p1"})"), 204);
  auto listed = json_of(get("/api/player-links"));
  const auto& pending = at(listed, {"room", "pending"});
  ASSERT_EQ(pending.as_array().size(), 1u);
  EXPECT_EQ(json::to_compact(at(pending, {"0", "profile"})),
            R"({"avatar":"[\"#000001\"]","display_name":"Ada","id":"p1","preferred_color":"#ff0000","skin_color":"#f5e9be"})");
  EXPECT_EQ(text_at(pending, {"0", "id"}).size(), 36u);
  // Joining again keeps the pending id.
  EXPECT_EQ(join(R"([")" + code + R"(","p1"])"), 204);
  EXPECT_EQ(text_at(json_of(get("/api/player-links")), {"room", "pending", "0", "id"}), text_at(pending, {"0", "id"}));
  // The first profile joined on this host became its main player.
  auto memory = json::parse(test_support::read_all(players()));
  ASSERT_TRUE(memory);
  EXPECT_EQ(text_at(*memory, {"main_profile"}), "p1");
  EXPECT_EQ(at(*memory, {"main_initialized"}), json::Value(true));
  EXPECT_EQ(json::to_compact(at(*memory, {"profiles", "p1"})),
            R"({"id":"p1","username":"Ada","skin_color":"#f5e9be","preferred_color":"#ff0000","avatar":"[\"#000001\"]"})");

  // The waiting profile's switches; an unknown one is not in the room.
  EXPECT_EQ(post("/api/profiles/p1/remember", R"({"remember":false})").status, 204);
  EXPECT_EQ(text_at(*json::parse(test_support::read_all(players())), {"main_profile"}), "");
  EXPECT_EQ(post("/api/profiles/p1/main-player", "[true]").status, 204);
  EXPECT_EQ(text_at(*json::parse(test_support::read_all(players())), {"main_profile"}), "p1");
  EXPECT_EQ(post("/api/profiles/nobody/remember", R"({"remember":true})").status, 403);
  EXPECT_EQ(post("/api/profiles/p1/remember", R"({"remember":null})").status, 422);

  EXPECT_EQ(join(R"({"code":"ZZZZZZ","profile":"p1"})"), code == "ZZZZZZ" ? 204 : 404);
  EXPECT_EQ(join(R"({"code":")" + code + R"(","profile":"nobody"})"), 404);
  EXPECT_EQ(post("/api/local-room/cancel/p1", "{}").status, 204);
  EXPECT_TRUE(at(json_of(get("/api/player-links")), {"room", "pending"}).as_array().empty());
  while (attempts < 20) EXPECT_EQ(join(R"({"code":"nope","profile":"p1"})"), 404);
  // The 21st attempt in the window is refused, the right code too.
  EXPECT_EQ(join(R"({"code":")" + code + R"(","profile":"p1"})"), 429);
}


TEST_P(Profiles, JoiningClaimingUnlinkingAndPickingUp) {
  ASSERT_TRUE(start_web());
  ASSERT_EQ(post("/api/profiles", R"({"id":"p1","username":"Ada","avatar":"[\"#000001\"]"})").status, 200);
  ASSERT_EQ(post("/api/profiles", R"({"id":"p2","username":"Bo","preferred_color":"#00ff00","avatar":"[\"#000002\"]"})").status,
            200);
  // A profile the server does not hold (perhaps no longer): a text the
  // phone page knows, on which it sends its profile again.
  const std::string unknown = "The TV does not know this phone's player. Send it again.";
  auto gone = post("/api/profiles/nobody/join", "{}");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, unknown);
  auto gone_room = post("/api/local-room/join", R"({"code":")" + room_code() + R"(","profile":"nobody"})");
  EXPECT_EQ(gone_room.status, 404);
  EXPECT_EQ(gone_room.body, unknown);

  auto joined = post("/api/profiles/p1/join", "{}");
  ASSERT_EQ(joined.status, 200) << joined.body;
  auto answer = json_of(joined);
  const std::string ada = text_at(answer, {"player_id"});
  EXPECT_EQ(joined.body, R"({"claimed":null,"player":"Ada","player_id":")" + ada + R"(","seat":null,"status":"joined"})");
  auto session = get("/api/profiles/p1/session");
  EXPECT_EQ(session.status, 200);
  EXPECT_EQ(session.body, R"({"current":null,"link_revision":0,"linked":true,"main_player":true,"next":null,"player_id":")" +
                              ada + R"(","player_name":"Ada","players":1,"remembered":true,"seat":0,"waiting":false})");
  // Joining again takes the profile's own player, never a second one.
  auto again = post("/api/profiles/p1/join", "{}");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(text_at(json_of(again), {"player_id"}), ada);
  EXPECT_EQ(at(json_of(get("/api/profiles/p1/session")), {"players"}), json::Value(1));

  // Claims: a stale revision, a player not in the party, a second seat.
  EXPECT_EQ(json_of(post("/api/profiles/p2/join", R"({"claim":")" + ada + R"(","link_revision":3})"))
                .find("status")->as_string(), "unlinked");
  EXPECT_EQ(post("/api/profiles/p2/join", R"({"claim":"0b7d2a2c-8f52-4a4e-9c1d-3f1e6b2a9d10"})").status, 404);
  auto seat = json_of(post("/api/profiles/p2/join", R"({"seat":9})"));
  EXPECT_EQ(text_at(seat, {"status"}), "no_such_seat");
  EXPECT_EQ(at(seat, {"seat"}), json::Value(9));
  EXPECT_EQ(post("/api/profiles/p2/join", R"({"claim":5})").status, 422);

  // Unlinking strips the player and raises its revision.
  EXPECT_EQ(post("/api/player-links/" + ada + "/unlink", "{}").status, 204);
  auto links = json_of(get("/api/player-links"));
  EXPECT_TRUE(at(links, {"linked"}).as_array().empty());
  EXPECT_EQ(at(links, {"revisions", ada}), json::Value(1));
  auto party = overlay();
  ASSERT_TRUE(party);
  auto stripped = await_party(*party, [&](const json::Value& p) {
    const auto& players = at(p, {"players"});
    return players.is_array() && !players.as_array().empty() && text_at(players, {"0", "name"}) != "Ada";
  });
  const auto& player = at(stripped, {"players", "0"});
  EXPECT_NE(text_at(player, {"name"}), "Ada");
  EXPECT_EQ(text_at(player, {"avatar"}), "");
  EXPECT_EQ(text_at(player, {"skin_color"}), "#f5e9be");
  EXPECT_EQ(post("/api/player-links/abc/unlink", "{}").status, 400);

  // The lobby picks a waiting profile up onto the player, from this machine only.
  const std::string code = room_code();
  ASSERT_EQ(post("/api/local-room/join", R"({"code":")" + code + R"(","profile":"p2"})").status, 204);
  const std::string pending = text_at(json_of(get("/api/player-links")), {"room", "pending", "0", "id"});
  const std::string pickup = "/api/room-pickup/" + pending + "/" + ada;
  EXPECT_EQ(post(pickup, "").status, 403);
  http::Request with_header{.method = http::Method::post, .url = std::string(kWebOrigin) + pickup};
  with_header.headers.push_back({"X-Joviad-Local-Pickup", "1"});
  static const http::Client client;
  auto picked = client.perform(with_header);
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->status, 204);
  EXPECT_EQ(text_at(json_of(get("/api/profiles/p2/session")), {"player_name"}), "Bo");
  // Again: the player is taken now.
  EXPECT_EQ(client.perform(with_header)->status, 409);

  // A phone seat of its own for another waiting profile.
  ASSERT_EQ(post("/api/profiles", R"({"id":"p3","username":"Cy","avatar":"[\"#000003\"]"})").status, 200);
  ASSERT_EQ(post("/api/local-room/join", R"({"code":")" + code + R"(","profile":"p3"})").status, 204);
  EXPECT_EQ(post("/api/local-room/phone-seat", R"({"profile":"p3"})").status, 204);
  EXPECT_EQ(json_of(get("/api/profiles/p3/session")).find("linked")->as_bool(), true);
  EXPECT_EQ(post("/api/local-room/phone-seat", R"({"profile":"p3"})").status, 410);

}

// The lobby's pickup on this machine: the header must be exactly "1"; a
// player linked to another profile is taken only with the swap header, which
// unlinks it and raises its revision whatever the pickup's outcome.
TEST_P(Profiles, APickupSwapsALinkedPlayerOnlyWhenAsked) {
  ASSERT_TRUE(start_web());
  ASSERT_EQ(post("/api/profiles", R"({"id":"p1","username":"Ada","avatar":"[\"#000001\"]"})").status, 200);
  ASSERT_EQ(post("/api/profiles", R"({"id":"p2","username":"Bo","avatar":"[\"#000002\"]"})").status, 200);
  auto joined = post("/api/profiles/p1/join", "{}");
  ASSERT_EQ(joined.status, 200) << joined.body;
  const std::string ada = text_at(json_of(joined), {"player_id"});
  ASSERT_EQ(post("/api/local-room/join", R"({"code":")" + room_code() + R"(","profile":"p2"})").status, 204);
  const std::string pending = text_at(json_of(get("/api/player-links")), {"room", "pending", "0", "id"});

  static const http::Client client;
  auto pickup = [&](std::string pending_id, std::string local, std::optional<std::string> swap) {
    http::Request request{.method = http::Method::post,
                          .url = std::string(kWebOrigin) + "/api/room-pickup/" + pending_id + "/" + ada};
    request.headers.push_back({"x-joviad-local-pickup", std::move(local)});
    if (swap) request.headers.push_back({"X-Joviad-Swap", *swap});
    auto response = client.perform(request);
    EXPECT_TRUE(response);
    return response ? response->status : 0;
  };
  auto revision = [&] { return at(json_of(get("/api/player-links")), {"revisions", ada}); };
  EXPECT_EQ(pickup(pending, "true", "1"), 403);
  EXPECT_EQ(pickup(pending, "11", "1"), 403);
  EXPECT_EQ(pickup(pending, "1", std::nullopt), 409);  // Ada is p1's
  EXPECT_EQ(pickup(pending, "1", "yes"), 409);
  EXPECT_TRUE(revision().is_null());

  // A swap for a pending join that does not exist still unlinks.
  EXPECT_EQ(pickup("no-such-pending", "1", "1"), 410);
  EXPECT_EQ(revision(), json::Value(1));
  EXPECT_EQ(json_of(get("/api/profiles/p1/session")).find("linked")->as_bool(), false);

  EXPECT_EQ(pickup(pending, "1", "1"), 204);
  EXPECT_EQ(revision(), json::Value(2));
  // The binding is the server's at once; the player's new name reaches its
  // copy of the party with the daemon's next party_state.
  json::Value bo;
  EXPECT_TRUE(eventually([&] {
    bo = json_of(get("/api/profiles/p2/session"));
    return bo.find("player_name") && bo.find("player_name")->is_string() && bo.find("player_name")->as_string() == "Bo";
  }));
  EXPECT_EQ(text_at(bo, {"player_id"}), ada);
  EXPECT_EQ(text_at(bo, {"player_name"}), "Bo");
  EXPECT_EQ(at(bo, {"link_revision"}), json::Value(2));
  EXPECT_TRUE(at(json_of(get("/api/player-links")), {"room", "pending"}).as_array().empty());
}

// The room keeps four pending joins: a fifth profile's join evicts the one
// that arrived first, and a repeated join neither evicts nor moves anyone.
TEST_P(Profiles, TheRoomEvictsTheEarliestOfFivePendingJoins) {
  ASSERT_TRUE(start_web());
  const std::string code = room_code();
  for (int i = 1; i <= 5; ++i) {
    ASSERT_EQ(post("/api/profiles", fmt::format(R"({{"id":"p{0}","username":"P{0}","avatar":"[\"#00000f\"]"}})", i)).status, 200);
  }
  auto join = [&](int i) {
    return post("/api/local-room/join", fmt::format(R"({{"code":"{}","profile":"p{}","remember":false}})", code, i))
        .status;
  };
  auto waiting = [&] {
    std::set<std::string> names;
    auto links = json_of(get("/api/player-links"));
    for (const auto& entry : at(links, {"room", "pending"}).as_array()) {
      names.insert(text_at(entry, {"profile", "display_name"}));
    }
    return names;
  };
  for (int i = 1; i <= 4; ++i) ASSERT_EQ(join(i), 204);
  EXPECT_EQ(join(1), 204);
  EXPECT_EQ(waiting(), (std::set<std::string>{"P1", "P2", "P3", "P4"}));
  EXPECT_EQ(join(5), 204);
  EXPECT_EQ(waiting(), (std::set<std::string>{"P2", "P3", "P4", "P5"}));
  EXPECT_EQ(json_of(get("/api/profiles/p1/session")).find("waiting")->as_bool(), false);
  EXPECT_EQ(post("/api/profiles/p1/remember", R"({"remember":true})").status, 403);  // no longer in the room
}

// A remembered-players file that cannot be written: the switches and a join
// answer 500, and the players the host remembers stay as they were.
// A players file flooded with remembered profiles (from before they were
// bounded) is cut down at start-up, and only a few of them wait at their
// door: the links the lobby polls every second stay small.
TEST_P(Profiles, ManyRememberedPlayersKeepTheLobbysAnswerSmall) {
  std::string flood = R"({"device":")" + std::string(64, 'a') + R"(","profiles":{)";
  for (int i = 0; i < 3000; ++i) {
    const std::string id = "r" + std::to_string(i);
    flood += (i ? "," : "") + std::string(R"(")") + id + R"(":{"id":")" + id + R"(","username":"R","avatar":""})";
  }
  flood += R"(},"main_profile":"r7","main_initialized":true})";
  std::ofstream(players()) << flood;
  ASSERT_TRUE(start_web());
  auto links = get("/api/player-links");
  ASSERT_EQ(links.status, 200);
  const auto& pending = at(json_of(links), {"room", "pending"});
  ASSERT_TRUE(pending.is_array()) << links.body.substr(0, 200);
  EXPECT_EQ(pending.as_array().size(), 8u);
  EXPECT_LT(links.body.size(), 64u * 1024) << "the lobby's answer";
  auto kept = json::parse(test_support::read_all(players()));
  ASSERT_TRUE(kept);
  EXPECT_EQ(at(*kept, {"profiles"}).as_object().size(), 64u);
  EXPECT_TRUE(at(*kept, {"profiles", "r7"}).is_object()) << "the main player is kept";
}

TEST_P(Profiles, AFailedSaveOfTheRememberedPlayersChangesNothing) {
  ASSERT_TRUE(start_web());
  ASSERT_EQ(post("/api/profiles", R"({"id":"p1","username":"Ada","avatar":"[\"#000001\"]"})").status, 200);
  ASSERT_EQ(post("/api/local-room/join", R"({"code":")" + room_code() + R"(","profile":"p1"})").status, 204);
  // When each profile was last seen moves on with the clock; the rest of the
  // file must come back byte for byte.
  const auto without_seen = [](std::string text) {
    const auto at = text.find(R"(,"seen":{)");
    if (at != std::string::npos) text.erase(at, text.find('}', at) + 1 - at);
    return text;
  };
  const std::string before = without_seen(test_support::read_all(players()));
  ASSERT_NE(before.find(R"("main_profile":"p1")"), std::string::npos) << before;

  // A folder where the file was: the new file cannot take its place.
  std::filesystem::remove(players());
  std::filesystem::create_directory(players());
  EXPECT_EQ(post("/api/profiles/p1/remember", R"({"remember":false})").status, 500);
  EXPECT_EQ(post("/api/profiles/p1/main-player", R"({"enabled":false})").status, 500);
  // A join that would remember its profile is refused as well, and leaves it not waiting.
  ASSERT_EQ(post("/api/profiles", R"({"id":"p2","username":"Bo","avatar":"[\"#000002\"]"})").status, 200);
  EXPECT_EQ(post("/api/local-room/join", R"({"code":")" + room_code() + R"(","profile":"p2","remember":true})").status,
            500);
  EXPECT_EQ(json_of(get("/api/profiles/p2/session")).find("waiting")->as_bool(), false);
  std::filesystem::remove(players());

  // The next save writes the memory as it was: p1 still the main player.
  EXPECT_EQ(post("/api/profiles/p1/main-player", R"({"enabled":true})").status, 204);
  EXPECT_EQ(without_seen(test_support::read_all(players())), before);
  for (const auto& entry : std::filesystem::directory_iterator(players().parent_path())) {
    EXPECT_NE(entry.path().filename(), "players.tmp");
  }
}

// A phone seat lives while its phone is linked: once the phone's link is
// gone for ten seconds, the phone's player leaves the party.
TEST_P(Profiles, APhoneSeatWhosePhoneLeavesLeavesTheParty) {
  ASSERT_TRUE(start_web());
  ASSERT_EQ(post("/api/profiles", R"({"id":"p3","username":"Cy","avatar":"[\"#000003\"]"})").status, 200);
  ASSERT_EQ(post("/api/local-room/join", R"({"code":")" + room_code() + R"(","profile":"p3"})").status, 204);
  ASSERT_EQ(post("/api/local-room/phone-seat", R"({"profile":"p3"})").status, 204);
  const std::string cy = text_at(json_of(get("/api/profiles/p3/session")), {"player_id"});
  ASSERT_FALSE(cy.empty());

  auto party = overlay();
  ASSERT_TRUE(party);
  auto phones = [](const json::Value& p) {
    std::vector<std::string> ids;
    if (const auto* listed = p.find("phones"); listed && listed->is_array()) {
      for (const auto& id : listed->as_array()) ids.push_back(id.as_string());
    }
    return ids;
  };
  auto seen = await_party(*party, [&](const json::Value& p) { return phones(p) == std::vector<std::string>{cy}; });
  EXPECT_EQ(player_id(seen, "Cy"), cy);

  // The phone unlinks; its player stays for ten seconds, then leaves.
  ASSERT_EQ(post("/api/player-links/" + cy + "/unlink", "{}").status, 204);
  auto unlinked = std::chrono::steady_clock::now();
  auto gone = await_party(*party, [&](const json::Value& p) {
    for (const auto& player : at(p, {"players"}).as_array()) {
      if (text_at(player, {"id"}) == cy) return false;
    }
    return true;
  });
  ASSERT_FALSE(gone.is_null());
  EXPECT_GE(std::chrono::steady_clock::now() - unlinked, std::chrono::seconds(9));
  EXPECT_TRUE(phones(gone).empty());
}

}  // namespace
}  // namespace e2e
