#include "joviad/daemon/startup.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "log/capture.hpp"
#include "temp_dir.hpp"

namespace joviad::daemon {
namespace {

std::expected<void, Error> signal_of(std::string_view bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fds[1]);
  auto result = await_start_signal(fds[0]);
  ::close(fds[0]);
  return result;
}

TEST(StartSignal, OnlyTheByteOneStarts) {
  EXPECT_TRUE(signal_of("\x01"));
  EXPECT_EQ(signal_of(std::string_view("\0", 1)).error().message, "Invalid startup signal");
  EXPECT_EQ(signal_of("1").error().message, "Invalid startup signal");
  auto closed = signal_of("");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, ErrorKind::io);
}

TEST(Prepare, LibraryLobbyAndFallbackNote) {
  testing::TempDir dir;
  auto library = dir.write("library.json", R"([{"id":"quiz","title":"Quiz"}])");
  StartupConfig config;
  config.library = library.string();
  config.no_prewarm = true;
  config.lobby = "lobby";
  config.lobby_fallback = "broken build";
  logging::CaptureSink capture;
  auto prepared = prepare(config);
  ASSERT_TRUE(prepared);
  ASSERT_EQ(prepared->library.size(), 1u);
  EXPECT_EQ(prepared->lobby, "lobby");
  EXPECT_FALSE(prepared->prewarm);
  auto notes = capture.find("saved lobby (or its local build) cannot run; running the packaged lobby");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].field("reason"), "broken build");
  config.library = (dir / "missing.json").string();
  EXPECT_FALSE(prepare(config));
}

}  // namespace
}  // namespace joviad::daemon
