// The onboarding pieces that need no daemon or a scripted one: the status
// file's replacement, the failure texts, and queueing a game.
#include <gtest/gtest.h>

#include "joviad/local_web/onboarding/onboarding.hpp"
#include "json/read.hpp"
#include "scripted_daemon.hpp"
#include "test_support/temp_dir.hpp"

namespace joviad::local_web::onboarding {
namespace {

using namespace test_daemon;

TEST(Onboarding, TheStatusFileIsReplacedWholeThroughItsProcessTemporary) {
  test_support::TempDir dir;
  dir.write("onboarding.json", R"({"complete":false})");
  // A leftover temporary of this process is taken over, not added to.
  const auto temporary = dir.path() / ("onboarding." + std::to_string(::getpid()) + ".tmp");
  dir.write(temporary.filename().string(), std::string(1000, 'x'));
  auto value = json::parse(R"({"complete":false,"error":"e","game":null})");
  ASSERT_TRUE(save(dir.path() / "onboarding.json", *value));
  EXPECT_EQ(test_support::read_all(dir.path() / "onboarding.json"), R"({"complete":false,"error":"e","game":null})");
  EXPECT_FALSE(std::filesystem::exists(temporary));
  // A folder in the way: the old content stays.
  std::filesystem::create_directory(temporary);
  EXPECT_FALSE(save(dir.path() / "onboarding.json", json::Value(json::Object{{"complete", true}})));
  EXPECT_EQ(test_support::read_all(dir.path() / "onboarding.json"), R"({"complete":false,"error":"e","game":null})");
}

TEST(Onboarding, FailureTextsQuoteAtMostEightyCharacters) {
  EXPECT_EQ(requested_failure_message("quiz", 422),
            "quiz is not available on this computer. Add or update the game, then restart Tavelo. Your choice is saved.");
  EXPECT_EQ(requested_failure_message("quiz", 504),
            "Could not prepare quiz. Your choice is saved; try again from the lobby or restart Tavelo.");
  const std::string long_id = std::string(79, 'a') + "\xC3\xA9" + std::string(20, 'b');
  EXPECT_EQ(requested_failure_message(long_id, 502),
            "Could not prepare " + std::string(79, 'a') +
                "\xC3\xA9. Your choice is saved; try again from the lobby or restart Tavelo.");
}

std::string welcome_with(const std::string& warming, bool launch) {
  protocol::server::Welcome message;
  protocol::GameMeta meta;
  meta.id = "quiz";
  meta.title = "Quiz";
  if (launch) {
    meta.launch.emplace();
    meta.launch->command = "/bin/true";
  }
  message.party.library.push_back(meta);
  if (!warming.empty()) message.party.warming = protocol::PlaylistEntry{warming, warming};
  return protocol::ServerMessage(std::move(message)).to_json();
}

std::string state_with(const std::string& warming, bool launch) {
  auto text = welcome_with(warming, launch);
  auto party = protocol::ServerMessage::from_json(text);
  protocol::server::PartyState state{std::get<protocol::server::Welcome>(*party).party};
  return protocol::ServerMessage(std::move(state)).to_json();
}

TEST(Onboarding, QueueingWaitsUntilThePartyPreparesTheGame) {
  struct Case {
    std::vector<std::string> script;
    bool local;
    Queued answer;
  };
  const std::string error = protocol::ServerMessage(protocol::server::Error{"no"}).to_json();
  const Case cases[] = {
      {{welcome_with("", true), state_with("other", true), state_with("quiz", true)}, false, true},
      {{welcome_with("", false), state_with("quiz", false)}, false, false},
      {{welcome_with("", true), error}, false, std::unexpected(Error{409})},
      {{welcome_with("", true), "not json"}, false, std::unexpected(Error{502})},
      {{welcome_with("", true), "close"}, false, std::unexpected(Error{502})},
      // The local form asks nothing of a party that cannot launch the game.
      {{welcome_with("", false), state_with("quiz", false)}, true, std::unexpected(Error{422})},
      {{welcome_with("", true), state_with("quiz", true)}, true, true},
  };
  for (const auto& c : cases) {
    ScriptedDaemon daemon(c.script);
    auto queued = c.local ? daemon.run(queue_local(daemon.addr(), "", "quiz")) : daemon.run(queue(daemon.addr(), "", "quiz"));
    EXPECT_EQ(queued, c.answer) << c.script.back() << (c.local ? " (local)" : "");
    if (c.local && !c.answer && c.answer.error().status == 422) {
      EXPECT_TRUE(daemon.received().empty());
    }
  }
  ScriptedDaemon idle({});
  for (const char* id : {"Quiz", "lobby", "demo-game", "", "a_b"}) {
    EXPECT_EQ(idle.run(queue_local(idle.addr(), "", id)), Queued(std::unexpected(Error{422}))) << id;
  }
  EXPECT_EQ(idle.run(queue_local(idle.addr(), "", std::string(81, 'a'))), Queued(std::unexpected(Error{422})));
}

}  // namespace
}  // namespace joviad::local_web::onboarding
