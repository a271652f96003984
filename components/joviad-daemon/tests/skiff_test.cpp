// The Skiff engine as the host uses it: the runtime, game folders and
// declared ids, and templates written by a fake engine program, cached per
// runtime build and never waited for past the time limit.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "joviad/daemon/projects/skiff.hpp"
#include "log/capture.hpp"
#include "temp_dir.hpp"

namespace joviad::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_all;
using testing::TempDir;

// A fake engine: a shell script that notes its arguments in `calls` and
// answers "templates" with `listing` (exit `status`); "new" writes a game
// folder unless `broken`.
fs::path fake_engine(const TempDir& dir, const std::string& listing, int status = 0, bool broken = false) {
  const std::string calls = (dir / "calls").string();
  auto script = dir.write("bin/skiff", "#!/bin/sh\necho \"$@\" >> '" + calls + "'\n" +
                                           "case \"$1\" in\n"
                                           "templates) printf '" + listing + "'; exit " + std::to_string(status) + ";;\n" +
                                           "new) " + (broken ? "echo 'no disk' >&2; exit 1" :
                                                               "mkdir -p \"$2\" && echo 'id = \"x\"' > \"$2/game.toml\" && "
                                                               "echo 'x' > \"$2/main.luau\"") +
                                           ";;\nesac\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

std::string calls(const TempDir& dir) { return read_all(dir / "calls"); }

// The templates folder of the engine's current build.
fs::path build_folder(const TempDir& dir, const fs::path& engine) {
  struct stat info {};
  ::stat(engine.c_str(), &info);
  return dir / "templates" / skiff_build_stamp(engine.string(), info.st_mtim);
}

void game_folder(const TempDir& dir, const std::string& name, const std::string& toml = "id = \"x\"\n") {
  dir.write(name + "/game.toml", toml);
  dir.write(name + "/main.luau", "x");
}

TEST(Skiff, TheRuntimeAndGameFolders) {
  const auto env = [](std::optional<std::string> value) {
    return [value](const char* name) { return std::string_view(name) == "JOVIAD_SKIFF" ? value : std::nullopt; };
  };
  LaunchSpecs specs{{"racer", {.command = "/opt/skiff/Skiff"}}, {"quiz", {.command = "/opt/skiffy"}}};
  EXPECT_EQ(skiff_runtime(specs, env(std::nullopt)), "/opt/skiff/Skiff");
  EXPECT_EQ(skiff_runtime(specs, env("")), "");
  EXPECT_EQ(skiff_runtime(specs, env("\xff")), "/opt/skiff/Skiff");
  EXPECT_EQ(skiff_runtime({{"quiz", {.command = "/opt/skiffy"}}}, env(std::nullopt)), std::nullopt);
  for (std::string_view command : {"skiff", "/a/SKIFF", "/a/skiff.exe"}) EXPECT_TRUE(is_skiff_command(command)) << command;
  for (std::string_view command : {"skiffy", "/a/skiff/run", ""}) EXPECT_FALSE(is_skiff_command(command)) << command;

  TempDir dir;
  game_folder(dir, "racer/game", "[game]\nid = \"racer-classic\" \nid = \"other\"\n");
  dir.write("racer/game.toml", "id = \"racer\"\n");  // no main.luau: not a game folder
  game_folder(dir, "racer/levels");
  const std::string cwd = (dir / "racer").string();
  EXPECT_EQ(skiff_game_dir({.command = "/opt/skiff/Skiff", .cwd = cwd}), dir / "racer" / "game");
  // An argument is tried first, joined with the working folder.
  EXPECT_EQ(skiff_game_dir({.command = "/opt/skiff/Skiff", .args = {"levels"}, .cwd = cwd}), dir / "racer" / "levels");
  EXPECT_EQ(skiff_game_dir({.command = (dir / "racer" / "skiff").string()}), dir / "racer" / "game");
  EXPECT_EQ(skiff_game_dir({.command = "/opt/skiff/Skiff", .args = {"levels"}}), std::nullopt);

  // Game ids replace, declared ids only fill free keys; projects are no bases.
  game_folder(dir, "kart", "id = \"racer\"\n");
  LaunchSpecs games{{"a-kart", {.command = "/opt/skiff/Skiff", .cwd = (dir / "kart").string()}},
                    {"racer", {.command = "/opt/skiff/Skiff", .cwd = cwd}},
                    {"project-x-1", {.command = "/opt/skiff/Skiff", .cwd = cwd}},
                    {"quiz", {.command = "/bin/quiz", .cwd = cwd}}};
  EXPECT_EQ(moddable_skiff_games(games).size(), 2u);
  EXPECT_EQ(project_bases(moddable_skiff_games(games), std::nullopt, std::nullopt),
            (BaseFolders{{"a-kart", dir / "kart"}, {"racer", dir / "racer" / "game"},
                         {"racer-classic", dir / "racer" / "game"}}));
}

TEST(Skiff, TemplatesAreWrittenOncePerRuntimeBuild) {
  TempDir dir;
  auto engine = fake_engine(dir, "blank  A blank game\\nplatformer\\nTemplates:\\nfoo.bar thing\\n\\n");
  logging::CaptureSink capture;
  auto bases = project_bases({}, engine.string(), dir / "templates");
  const fs::path folder = build_folder(dir, engine);
  EXPECT_EQ(bases, (BaseFolders{{"skiff-template-blank", folder / "blank"},
                                {"skiff-template-platformer", folder / "platformer"}}));
  EXPECT_EQ(calls(dir), "templates\nnew " + (folder / "blank").string() + " --title My Game\nnew " +
                            (folder / "platformer").string() + " --title My Game --template platformer\n");
  ASSERT_EQ(capture.find("Skiff templates ready for new games").size(), 1u);
  EXPECT_EQ(capture.find("Skiff templates ready for new games")[0].field("templates"), "2");

  // The same build again: nothing runs, nothing is logged.
  fs::remove(dir / "calls");
  capture.clear();
  EXPECT_EQ(skiff_templates(engine.string(), dir / "templates"), bases);
  EXPECT_EQ(calls(dir), "");
  EXPECT_TRUE(capture.lines().empty());

  // A touched runtime is a new build: a fresh folder, written anew.
  fs::last_write_time(engine, fs::last_write_time(engine) + 1s);
  auto fresh = skiff_templates(engine.string(), dir / "templates");
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_NE(fresh.at("skiff-template-blank"), folder / "blank");
  EXPECT_NE(calls(dir).find("templates\n"), std::string::npos);
  // A game folder keeps a key that is also a template key.
  game_folder(dir, "own");
  auto mine = project_bases({{"skiff-template-blank", {.command = engine.string(), .cwd = (dir / "own").string()}}},
                            engine.string(), dir / "templates");
  EXPECT_EQ(mine.at("skiff-template-blank"), dir / "own");
}

TEST(Skiff, EngineFailuresLeaveTemplatesOut) {
  struct Case {
    std::string name;
    int status;
    bool broken;
    std::vector<std::string> warnings;
    std::size_t templates;
  };
  const Case cases[] = {
      {"templates fails", 3, false, {"`skiff templates` failed (an older skiff?)"}, 1},
      {"new fails", 0, true, {"`skiff new` failed", "`skiff new` failed", "the Skiff runtime wrote no templates; new games need a newer skiff"}, 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto engine = fake_engine(dir, "platformer\\n", c.status, c.broken);
    logging::CaptureSink capture("warn");
    auto templates = skiff_templates(engine.string(), dir / "templates");
    EXPECT_EQ(templates.size(), c.templates) << c.name;
    std::vector<std::string> warned;
    for (const auto& line : capture.lines()) warned.push_back(line.message);
    EXPECT_EQ(warned, c.warnings) << c.name;
    if (c.broken) {
      EXPECT_EQ(capture.find("`skiff new` failed")[1].field("template"), "platformer");
      EXPECT_EQ(capture.find("`skiff new` failed")[1].field("stderr"), "no disk\n");
    } else {
      // Only blank is made, with exactly four arguments.
      EXPECT_EQ(calls(dir), "templates\nnew " + (build_folder(dir, engine) / "blank").string() + " --title My Game\n");
    }
  }

  // A runtime that is not there, and a templates folder that cannot be made.
  TempDir dir;
  logging::CaptureSink capture("warn");
  EXPECT_TRUE(skiff_templates((dir / "missing").string(), dir / "templates").empty());
  std::vector<std::string> warned;
  for (const auto& line : capture.lines()) warned.push_back(line.message);
  EXPECT_EQ(warned, (std::vector<std::string>{"could not run `skiff templates`", "could not run `skiff new`",
                                              "the Skiff runtime wrote no templates; new games need a newer skiff"}));
  capture.clear();
  EXPECT_TRUE(skiff_templates((dir / "missing").string(), dir / "templates").empty());
  EXPECT_TRUE(capture.lines().empty());

  auto engine = fake_engine(dir, "");
  dir.write("file", "");
  EXPECT_TRUE(skiff_templates(engine.string(), dir / "file" / "templates").empty());
  EXPECT_EQ(capture.find("could not make the Skiff templates folder").size(), 1u);
}

// An engine that hangs is killed at the time limit and counted as one that
// could not run; the caller is never held longer.
TEST(Skiff, AHangingEngineIsKilledAtTheLimit) {
  TempDir dir;
  auto engine = dir.write("bin/skiff", "#!/bin/sh\nexec sleep 600\n");
  fs::permissions(engine, fs::perms::owner_all);
  logging::CaptureSink capture("warn");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(write_skiff_templates(engine.string(), dir / "templates", 300ms).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  ASSERT_EQ(capture.find("could not run `skiff templates`").size(), 1u);
  EXPECT_NE(capture.find("could not run `skiff templates`")[0].field("error")->find("timed out"), std::string::npos);
  EXPECT_EQ(capture.find("could not run `skiff new`").size(), 1u);
}

}  // namespace
}  // namespace joviad::daemon
