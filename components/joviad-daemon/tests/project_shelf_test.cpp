// The project shelf: players' projects as shelf entries, the shelf kept in
// step with the store's lists, and project bases handed over off the
// shared state.
#include <gtest/gtest.h>

#include "host_fixture.hpp"
#include "joviad/daemon/projects/project_shelf.hpp"
#include "joviad/protocol/studio/studio.hpp"
#include "log/capture.hpp"

namespace joviad::daemon {
namespace {

using testing::HostTest;
namespace server = protocol::server;

// The owner is the same in every project, and the project's folder is `folder`/`name`, such as
// /cache/ann/my-game. `name` is used twice, so it is copied, not moved.
store::ShelfProject project(std::string name, std::string title, std::optional<std::string> base = std::nullopt,
                            std::string folder = "/cache/ann") {
  return {"cloud:ann", name, std::move(title), folder + "/" + name, std::move(base)};
}

std::string id_of(const std::string& name) { return protocol::project::game_id("cloud:ann", name); }

// Player counts, phones and play_with are all set, so a test can tell which of them a mod takes
// over. The launch command also gives the shelf its Skiff runtime in the tests that start with
// this game.
protocol::GameMeta racer() {
  protocol::GameMeta meta;
  meta.id = "racer";
  meta.title = "Racer";
  meta.players = "2-4 players";
  meta.min_players = 2;
  meta.max_players = 4;
  meta.best_players = 3;
  meta.min_phones = 1;
  meta.play_with = protocol::PlayWith::Phone;
  meta.launch = protocol::LaunchSpec{.command = "/opt/skiff/Skiff", .cwd = "/games/racer"};
  return meta;
}

TEST(ProjectMeta, TaglinesCountsAndLaunch) {
  struct Case {
    std::optional<std::string> base;
    // Whether project_meta is also given the base game's own entry, here racer's.
    bool base_game;
    std::string tagline;
  };
  // A base entry, when given, decides the tagline, even for a template base. Without one, the
  // prefix "skiff-template-" means made with the Assistant, and it has to match exactly: case and
  // final hyphen count, but nothing need follow it. Any other base, like "gone", reads as no base.
  const Case cases[] = {
      {std::nullopt, false, "A player's own Skiff project"},
      {"racer", true, "A player's mod of Racer"},
      {"skiff-template-racer", true, "A player's mod of Racer"},
      {"skiff-template-blank", false, "A player's own game, made with the Assistant"},
      {"skiff-template-", false, "A player's own game, made with the Assistant"},
      {"skiff-template", false, "A player's own Skiff project"},
      {"Skiff-Template-blank", false, "A player's own Skiff project"},
      {"gone", false, "A player's own Skiff project"},
  };
  for (const auto& c : cases) {
    auto meta = project_meta(project("my-game", "My Game", c.base), "/opt/skiff/Skiff",
                             c.base_game ? std::optional(racer()) : std::nullopt);
    EXPECT_EQ(meta.tagline, c.tagline) << c.base.value_or("none");
    EXPECT_EQ(meta.id, id_of("my-game"));
    EXPECT_EQ(meta.emoji, "\U0001F6E0\uFE0F");
    EXPECT_EQ(meta.players, c.base_game ? std::optional<std::string>("2-4 players") : std::nullopt);
    // A mod takes the base's player counts; a project without a base entry has a minimum of 1 and
    // leaves the rest open.
    EXPECT_EQ(meta.min_players, c.base_game ? 2 : 1);
    EXPECT_EQ(meta.max_players, c.base_game ? std::optional<std::uint8_t>(4) : std::nullopt);
    EXPECT_EQ(meta.best_players, c.base_game ? std::optional<std::uint8_t>(3) : std::nullopt);
    // The base's phone settings are not taken over: racer asks for one phone and phone play, yet
    // its mod has no phone minimum and is played with controllers.
    EXPECT_EQ(meta.min_phones, std::nullopt);
    EXPECT_EQ(meta.play_with, protocol::PlayWith::Controller);
    // The engine gets the project's folder both as its argument and as working folder; the base's
    // own /games/racer is not used.
    EXPECT_EQ(meta.launch, (protocol::LaunchSpec{"/opt/skiff/Skiff", {"/cache/ann/my-game"}, "/cache/ann/my-game", {}}));
  }
}

// The player store as the shelf sees it: the bases it was handed.
struct BasesStore final : PlayerStore {
  void put_settings(const std::string&, const GameId&, const protocol::SettingsMap&) override {}
  void put_data(const std::string&, const GameId&, const core::SavedPlayerData&) override {}
  void sync_with(const std::string&, const std::map<std::string, std::string>&) override {}
  // Keeps one element per call, so a test sees how often bases were handed over as well as which.
  void project_bases(const std::map<std::string, std::filesystem::path>& bases) override { handed.push_back(bases); }
  std::vector<std::map<std::string, std::filesystem::path>> handed;
};

struct ProjectShelfTest : HostTest {
  // The store and job seams go in after start() and before the first list, which already queues a
  // job.
  void start_shelf(std::vector<protocol::GameMeta> library) {
    start(std::move(library));
    shared->store.player_store = store;
    // Jobs are only kept; a test runs them itself, which shows what happens inside the list's
    // handling and what is left for later.
    shared->seams.skiff_jobs = [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
  }
  // `shown` lives as long as the fixture, so each list is compared with what earlier lists put on
  // the shelf.
  void handle(const store::ShelfList& list) { handle_project_list(*shared, shown, list); }
  std::vector<GameId> library() const {
    std::vector<GameId> ids;
    for (const auto& game : shared->night().library) ids.push_back(game.id);
    return ids;
  }
  // The shelf's own lines: message, game id and title.
  std::vector<std::string> logged(const logging::CaptureSink& capture) const {
    std::vector<std::string> out;
    for (const auto& line : capture.lines()) {
      // Other parts of the host may log too, so only messages with "project" in them count. Game
      // id and title are joined without a space, as the expected strings are.
      if (line.message.find("project") == std::string::npos) continue;
      out.push_back(line.message + " " + line.field("game").value_or("") + line.field("title").value_or(""));
    }
    return out;
  }

  std::shared_ptr<BasesStore> store = std::make_shared<BasesStore>();
  std::vector<std::function<void()>> jobs;
  ShownProjects shown;
};

TEST_F(ProjectShelfTest, TheShelfFollowsTheLists) {
  start_shelf({racer()});
  logging::CaptureSink capture("info");
  handle({project("plain", "Plain"), project("mod", "Mod", "racer")});
  EXPECT_EQ(logged(capture), (std::vector<std::string>{"a player's project is on the shelf " + id_of("plain") + "Plain",
                                                       "a player's project is on the shelf " + id_of("mod") + "Mod"}));
  // Projects follow the host's own games, in the order of the list.
  EXPECT_EQ(library(), (std::vector<GameId>{"racer", id_of("plain"), id_of("mod")}));
  EXPECT_EQ(shared->night().library[2].tagline, "A player's mod of Racer");
  // The bases are worked out as a Skiff job, not in this hold.
  ASSERT_EQ(jobs.size(), 1u);
  // Nothing reaches the store until the queued job is run.
  EXPECT_TRUE(store->handed.empty());

  // Moved folders and a new base change launches only; the same list again nothing.
  capture.clear();
  // The first round moves plain to /moved and takes the base from mod; the second repeats that
  // list.
  for (int i = 0; i < 2; ++i) handle({project("plain", "Plain", std::nullopt, "/moved"), project("mod", "Mod")});
  EXPECT_TRUE(logged(capture).empty());
  EXPECT_EQ(shared->processes.launch_specs.at(id_of("plain")).cwd, "/moved/plain");
  // The list no longer gives mod a base, but its entry keeps the tagline it joined with, since its
  // title is the same.
  EXPECT_EQ(shared->night().library[2].tagline, "A player's mod of Racer");

  // A new title replaces the entry in place; a project that left goes.
  handle({project("plain", "Plain 2"), project("mod", "Mod")});
  handle({project("plain", "Plain 2")});
  EXPECT_EQ(logged(capture), (std::vector<std::string>{"a player's project is on the shelf " + id_of("plain") + "Plain 2",
                                                       "a player's project left the shelf " + id_of("mod")}));
  // Plain keeps its place behind racer under its new title.
  EXPECT_EQ(library(), (std::vector<GameId>{"racer", id_of("plain")}));
  EXPECT_EQ(shared->night().library[1].title, "Plain 2");
  // A project that leaves takes its launch entry along, so it can no longer be started.
  EXPECT_FALSE(shared->processes.launch_specs.contains(id_of("mod")));

  // The job hands the store the bases it finds.
  EXPECT_EQ(jobs.size(), 5u);
  jobs.back()();
  EXPECT_EQ(store->handed.size(), 1u);
}

TEST_F(ProjectShelfTest, WithoutARuntimeListsAreOnlyWarnedAbout) {
  start_shelf({testing::game_with_launch("quiz")});
  logging::CaptureSink capture("info");
  // An empty list needs no runtime and gives no warning; the single line comes from the list of
  // two.
  handle({});
  handle({project("a", "A"), project("b", "B")});
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].message, "players' projects need the Skiff runtime (JOVIAD_SKIFF)");
  EXPECT_EQ(capture.lines()[0].field("projects"), "2");
  EXPECT_EQ(library(), (std::vector<GameId>{"quiz"}));
  EXPECT_TRUE(jobs.empty());

  // A Skiff game arrives (an install): the next list uses its runtime.
  shared->processes.launch_specs["kart"] = {.command = "/opt/kart/skiff"};
  // The refused list did not mark "a" as shown, so it now joins like a new project.
  handle({project("a", "A")});
  EXPECT_EQ(library(), (std::vector<GameId>{"quiz", id_of("a")}));
  // The runtime is taken from the launch command of a game already known to the host, here kart's.
  EXPECT_EQ(shared->processes.launch_specs.at(id_of("a")).command, "/opt/kart/skiff");
}

TEST_F(ProjectShelfTest, AProjectBeingPlayedStaysUntilItEnds) {
  start_shelf({});
  // A launch entry without a shelf entry: it supplies the runtime, while the project stays the
  // only game in the library.
  shared->processes.launch_specs["engine"] = {.command = "/opt/skiff/Skiff"};
  handle({project("a", "A")});
  auto web = hello(R"({"type":"hello","role":"overlay"})");
  say(web, R"({"type":"join_party","name":"Ann"})");
  // Ann's joining starts the project, the one game there is; its token is needed for the game's
  // hello below.
  ASSERT_EQ(launcher->spawned.size(), 1u);
  auto game = hello(R"({"type":"hello","role":"game","game":")" + id_of("a") + R"(","token":")" +
                    launcher->token_of(0) + "\"}");
  // The game has to answer with the session from its Prepare message before it becomes the active
  // one.
  say(game, R"({"type":"ready","session":")" + game.outbox->of<server::Prepare>()[0].session.to_string() + "\"}");
  ASSERT_TRUE(shared->night().active);

  logging::CaptureSink capture("info");
  // The list no longer has the project, but it is being played: no line is logged, and its shelf
  // and launch entries stay.
  handle({});
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(library(), (std::vector<GameId>{id_of("a")}));
  EXPECT_TRUE(shared->processes.launch_specs.contains(id_of("a")));
  // It also stays among the shown projects, so the shelf still knows it as one of its own.
  EXPECT_EQ(shown.size(), 1u);
}

}  // namespace
}  // namespace joviad::daemon
