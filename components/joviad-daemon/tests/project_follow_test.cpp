// Players' projects through the host proper: the real runtime, host socket,
// player store task and project shelf, a Skiff engine faked by a script.
// A folder the projects file lists is saved into its linked owner's drive,
// written out into the cache, put on the shelf, and edits made in the
// cache are saved back.
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_fixture.hpp"
#include "joviad/daemon/runtime/host_run.hpp"
#include "joviad/protocol/studio/studio.hpp"
#include "joviad/store/store.hpp"
#include "log/capture.hpp"
#include "net/client.hpp"
#include "quillet/base/urls.hpp"
#include "temp_dir.hpp"
#include "test_support/eventually.hpp"

namespace joviad::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits up to a minute for a line with this message; its fields, or none.
std::optional<logging::CapturedLine> await_line(const logging::CaptureSink& capture, std::string_view message,
                                                std::size_t count = 1) {
  std::optional<logging::CapturedLine> found;
  test_support::eventually(
      [&] {
        auto lines = capture.find(message);
        if (lines.size() >= count) found = lines[count - 1];
        return found.has_value();
      },
      60s);
  return found;
}

TEST(ProjectFollow, AWatchedFolderReachesTheShelfAndEditsComeBack) {
  testing::TempDir dir;
  // The variables this test sets are put back when it ends, so later tests
  // of the same program see the environment they were started with.
  struct Restore {
    std::string name;
    std::optional<std::string> was;
    explicit Restore(std::string n) : name(std::move(n)) {
      if (const char* value = std::getenv(name.c_str())) was = value;
    }
    ~Restore() {
      if (was) ::setenv(name.c_str(), was->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  } restore_data("XDG_DATA_HOME"), restore_skiff("JOVIAD_SKIFF");
  const fs::path data = dir / "data";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  auto engine = dir.write("bin/skiff", "#!/bin/sh\nexit 0\n");
  fs::permissions(engine, fs::perms::owner_all);
  ::setenv("JOVIAD_SKIFF", engine.c_str(), 1);
  dir.write("home/racer/game.toml", "id = \"racer\"\ntitle = \"Racer\"\n");
  dir.write("home/racer/main.luau", "go()");
  dir.write("data/joviad/projects.json",
            R"([{"dir":")" + (dir / "home" / "racer").string() + R"(","profile":"cloud:ann"}])");
  // Ann's drive, linked on an earlier night.
  std::string drive;
  {
    auto store = store::Store::open(dir / "store");
    ASSERT_TRUE(store);
    auto made = store->db->create_resource(::quillet::urls::DRIVE_CLASS, store->drive, "ann's");
    ASSERT_TRUE(made);
    drive = *made;
    store->linked["cloud:ann"] = drive;
    ASSERT_TRUE(store->save_links());
  }

  logging::CaptureSink capture("info");
  Runtime runtime;
  auto listener = net::Listener::bind(runtime.io(), "127.0.0.1:0");
  ASSERT_TRUE(listener);
  HostInputs inputs;
  inputs.seams.launcher = std::make_shared<testing::FakeLauncher>();
  inputs.seams.web_secret = "this-run";
  // Skiff jobs on threads of the test's, joined before it ends.
  std::mutex jobs_mutex;
  std::vector<std::jthread> jobs;
  inputs.seams.skiff_jobs = [&](std::function<void()> job) {
    std::lock_guard lock(jobs_mutex);
    jobs.emplace_back(std::move(job));
  };
  inputs.store = open_player_store({.dir = dir / "store", .old_settings = std::nullopt});
  ASSERT_TRUE(inputs.store);
  const auto opened = inputs.store;
  auto started = HostRun::start(runtime, std::move(*listener), std::move(inputs));
  ASSERT_TRUE(started);
  auto host = std::move(*started);

  // The web server hands over ann's drive (twice, as it does while the
  // cloud keeps listing it): the folder is saved at the next tick, and the
  // list after that puts it on the shelf.
  auto web = net::BlockingClient::connect(host->addr(), net::Framing::lines);
  ASSERT_TRUE(web);
  ASSERT_TRUE(web->write(R"({"type":"hello","role":"overlay","token":"this-run"})"));
  const std::string drives =
      R"({"type":"player_store_drives","url":"wss://hub.invalid/sync","drives":{"cloud:ann":")" + drive + "\"}}";
  ASSERT_TRUE(web->write(drives));
  auto saved = await_line(capture, "project saved to the player's drive");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->field("project"), "racer");
  ASSERT_TRUE(web->write(drives));
  auto shelved = await_line(capture, "a player's project is on the shelf");
  ASSERT_TRUE(shelved);
  EXPECT_EQ(shelved->field("game"), protocol::project::game_id("cloud:ann", "racer"));
  EXPECT_EQ(shelved->field("title"), "Racer");

  const fs::path cache = data / "joviad" / "project-cache" / store::projects::owner_folder("cloud:ann") / "racer";
  EXPECT_EQ(testing::read_all(cache / "main.luau"), "go()");
  std::ofstream(cache / "main.luau") << "go(fast)";
  auto edited = await_line(capture, "changes to a running project saved");
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->field("changed"), "1");

  host->stop();
  EXPECT_TRUE(host->wait());
  host.reset();
  ASSERT_TRUE(opened->task);
  EXPECT_EQ(opened->task->ended().wait_for(60s), std::future_status::ready);
  std::lock_guard lock(jobs_mutex);
  jobs.clear();
}

}  // namespace
}  // namespace joviad::daemon
