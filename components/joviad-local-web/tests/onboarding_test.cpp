// The onboarding pieces that need no daemon or a scripted one: the status
// file's replacement, the failure texts, and queueing a game.
#include <mutex>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "joviad/local_web/onboarding/onboarding.hpp"
#include "joviad/local_web/server/state.hpp"
#include "json/read.hpp"
#include "platform/disk_waits.hpp"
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
  // This is far longer than the new content, so appending to it, or writing over it without
  // truncating, would leave x characters in the file compared below.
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

// A run's saves go through the status file's one writer: each is awaited
// until it is on disk, none waits for the disk with the state locked, and
// whoever follows the file is told of every content in order. Before start
// made the writer there is nothing to save with.
TEST(Onboarding, SavesGoThroughTheStatusFilesWriterAndAreTold) {
  namespace asio = boost::asio;
  test_support::TempDir dir;
  dir.write("onboarding.json", R"({"complete":true})");
  auto fresh = ServerState::fresh("127.0.0.1:1", "t");
  // The file and the callback are set before the state is moved into SharedState, so they are in
  // place when start is called.
  fresh.onboarding_setup.file = dir.path() / "onboarding.json";
  std::mutex mutex;
  std::vector<std::string> told;
  fresh.onboarding_setup.saved = [&](std::string_view content) {
    // The callback may run on another thread than the one running io, so the list is guarded here
    // and where the test reads it.
    std::lock_guard lock(mutex);
    told.emplace_back(content);
  };
  SharedState state(std::move(fresh));
  platform::DiskWaitFaults faults;
  asio::io_context io;
  std::vector<bool> saved;
  const auto queued = *json::parse(R"({"complete":false,"game":"quiz"})");
  const auto complete = *json::parse(R"({"complete":true,"game":"quiz"})");
  // The coroutine reaches its captures through this closure, so the closure is kept in a named
  // variable that lives until io.run returns, not passed as a temporary.
  auto saves = [&]() -> asio::awaitable<void> {
    saved.push_back(co_await record(state, queued));
    start(io.get_executor(), state, 7913);
    saved.push_back(co_await record(state, queued));
    // Read right after the await with no further waiting, so record must not resume its caller
    // before the content is in the file.
    EXPECT_EQ(test_support::read_all(dir.path() / "onboarding.json"), R"({"complete":false,"game":"quiz"})");
    saved.push_back(co_await record(state, complete));
    // Ends io.run even if something start put on the executor is still pending.
    io.stop();
  };
  asio::co_spawn(io, saves(), asio::detached);
  io.run();
  EXPECT_EQ(saved, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(test_support::read_all(dir.path() / "onboarding.json"), R"({"complete":true,"game":"quiz"})");
  std::lock_guard lock(mutex);
  // Three calls to record give two entries: the one before start returned false and told nothing.
  EXPECT_EQ(told, (std::vector<std::string>{R"({"complete":false,"game":"quiz"})", R"({"complete":true,"game":"quiz"})"}));
  EXPECT_EQ(faults.count(), 0u);
}

TEST(Onboarding, FailureTextsQuoteAtMostEightyCharacters) {
  // Status 422 selects the text about a missing game; 504 here and 502 below select the one that
  // suggests trying again.
  EXPECT_EQ(requested_failure_message("quiz", 422),
            "quiz is not available on this computer. Add or update the game, then restart Tavelo. Your choice is saved.");
  EXPECT_EQ(requested_failure_message("quiz", 504),
            "Could not prepare quiz. Your choice is saved; try again from the lobby or restart Tavelo.");
  // The two-byte é is the 80th character and ends at byte 81. Counting bytes would cut it in half
  // at 80; counting characters keeps it whole and drops the 20 b's.
  const std::string long_id = std::string(79, 'a') + "\xC3\xA9" + std::string(20, 'b');
  EXPECT_EQ(requested_failure_message(long_id, 502),
            "Could not prepare " + std::string(79, 'a') +
                "\xC3\xA9. Your choice is saved; try again from the lobby or restart Tavelo.");
}

// An empty warming leaves the party preparing nothing. Without launch the game is still in the
// library but has no launch command, which is what the queueing cases below tell apart.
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

// Takes the party out of the matching welcome by reading its JSON back, so both messages describe
// the same party for the same arguments.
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
  // In the first case the party is preparing another game in the second message, which must not
  // count as success; only the third, naming quiz, gives true. In the second case quiz is being
  // prepared but cannot be launched, so the plain form answers false where the local form gives
  // 422. An error message from the daemon becomes 409, and unreadable text 502.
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
    // Each case gets its own daemon, so received() holds only what this one call sent.
    ScriptedDaemon daemon(c.script);
    auto queued = c.local ? daemon.run(queue_local(daemon.addr(), "", "quiz")) : daemon.run(queue(daemon.addr(), "", "quiz"));
    EXPECT_EQ(queued, c.answer) << c.script.back() << (c.local ? " (local)" : "");
    if (c.local && !c.answer && c.answer.error().status == 422) {
      EXPECT_TRUE(daemon.received().empty());
    }
  }
  // The script is empty, so these refusals cannot come from anything in a welcome. The id lobby
  // has the same lowercase form as quiz, so its form alone does not explain why it is refused.
  ScriptedDaemon idle({});
  for (const char* id : {"Quiz", "lobby", "demo-game", "", "a_b"}) {
    EXPECT_EQ(idle.run(queue_local(idle.addr(), "", id)), Queued(std::unexpected(Error{422}))) << id;
  }
  // Only lowercase letters, as in quiz, so the length of 81 is what sets this id apart.
  EXPECT_EQ(idle.run(queue_local(idle.addr(), "", std::string(81, 'a'))), Queued(std::unexpected(Error{422})));
}

}  // namespace
}  // namespace joviad::local_web::onboarding
