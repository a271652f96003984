// Games that leave the night with an issue are held until the party asks
// for them again.
#include "scenario.hpp"

namespace e2e {
namespace {

using HeldGames = DaemonTest;
E2E_FRAMINGS(HeldGames);

bool has_issue(const json::Value& party, std::string_view game, std::string_view kind) {
  const auto& issues = at(party, {"game_issues"});
  if (!issues.is_array()) return false;
  for (const auto& issue : issues.as_array()) {
    if (text_at(issue, {"game"}) == game && text_at(issue, {"kind"}) == kind) return true;
  }
  return false;
}

// However alpha leaves, the party sees why, and the night's next attempt to
// warm it (after a join) leaves it alone.
TEST_P(HeldGames, AGameThatLeftIsShownAndLeftAlone) {
  struct Case {
    FakeGameEntry alpha;
    std::string logged;
    std::string kind;
    std::size_t starts;
  } cases[] = {
      {{.id = "alpha", .script = "exit 3"},
       R"(game exited before connecting game=alpha status="exit status: 3")", "failed_to_start", 1},
      {{.id = "alpha", .script = "", .command = "/nonexistent/alpha"},
       R"(error="could not start /nonexistent/alpha: No such file or directory")", "failed_to_start", 0},
      // Connected, then gone while its process runs on (until the host ends).
      {{.id = "alpha", .script = "autoready\nhello\nwait start\nclose\nhang"}, "game disconnected game=alpha",
       "disconnected", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    ASSERT_TRUE(start({.games = {c.alpha}}, c.kind + std::to_string(c.starts)));
    auto party = overlay();
    ASSERT_TRUE(party);
    EXPECT_TRUE(daemon().await_log(c.logged));
    await_party(*party, [&](const json::Value& p) { return has_issue(p, "alpha", c.kind); });
    join(*party, "Ann");
    EXPECT_TRUE(daemon().await_log("leaving a game the party closed alone until they ask for it game=alpha"));
    EXPECT_EQ(daemon().starts("alpha").size(), c.starts);
  }
}

// Asking for a held game clears its issue and launches it again.
TEST_P(HeldGames, ThePartyAskingAgainBringsItBack) {
  ASSERT_TRUE(start({.games = {{.id = "alpha",
                                .script = "exit 3",
                                .env = {{"FAKE_GAME_SCRIPT_2", "autoready\nhello\nhang"}}}}}));
  auto party = overlay();
  ASSERT_TRUE(party);
  join(*party, "Ann");
  await_party(*party, [](const json::Value& p) { return has_issue(p, "alpha", "failed_to_start"); });
  party->send(R"({"type":"play_next","game":"alpha"})");
  auto playing = await_party(*party, [](const json::Value& p) {
    return text_at(p, {"active_session", "game"}) == "alpha" && text_at(p, {"active_session", "phase"}) == "running";
  });
  EXPECT_FALSE(has_issue(playing, "alpha", "failed_to_start"));
  EXPECT_EQ(daemon().starts("alpha").size(), 2u);
}

}  // namespace
}  // namespace e2e
