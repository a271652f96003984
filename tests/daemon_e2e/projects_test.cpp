// Players' projects through the daemon: with a Skiff engine on PATH the
// host has the engine write its templates once per build, off the night,
// and keeps them across restarts.
#include <fstream>

#include "scenario.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Projects = DaemonTest;
// The framing plays no part here: lines only.
INSTANTIATE_TEST_SUITE_P(Lines, Projects, ::testing::Values(Framing::lines), framing_name);

TEST_P(Projects, TemplatesFromTheEngineOnThePath) {
  const fs::path bin = dir_.path() / "bin";
  const fs::path calls = dir_.path() / "calls";
  auto engine = dir_.write("bin/skiff", "#!/bin/sh\necho \"$1\" >> '" + calls.string() + "'\n" +
                                            "case \"$1\" in\n"
                                            "templates) printf 'blank  An empty game\\nplatformer\\n';;\n"
                                            "new) mkdir -p \"$2\" && echo 'id = \"x\"' > \"$2/game.toml\" && "
                                            "echo 'x' > \"$2/main.luau\";;\n"
                                            "esac\n");
  fs::permissions(engine, fs::perms::owner_all);
  const DaemonOptions options{.games = {{.id = "alpha", .script = "hang"}},
                              .env = {{"JOVIAD_SKIFF", "skiff"},
                                      {"PATH", bin.string() + ":" + std::getenv("PATH")}}};
  ASSERT_TRUE(start(options, "night"));
  ASSERT_TRUE(daemon().await_log("Skiff templates ready for new games templates=2"));
  const fs::path templates = dir_.path() / "night" / "data" / "joviad" / "skiff-templates";
  ASSERT_TRUE(fs::is_directory(templates));
  const fs::path build = fs::directory_iterator(templates)->path();
  EXPECT_TRUE(fs::exists(build / "blank" / "main.luau"));
  EXPECT_TRUE(fs::exists(build / "platformer" / "game.toml"));
  EXPECT_EQ(test_support::read_all(calls), "templates\nnew\nnew\n");
  // The night goes on meanwhile and after.
  auto party = overlay();
  ASSERT_TRUE(party);
  join(*party, "Ann");

  // The next night asks for the names again but writes nothing anew.
  ASSERT_TRUE(start(options, "night"));
  ASSERT_TRUE(daemon().await_log("Skiff templates ready for new games templates=2"));
  EXPECT_EQ(test_support::read_all(calls), "templates\nnew\nnew\ntemplates\n");
}

}  // namespace
}  // namespace e2e
