// The host proper on the real runtime and host socket (127.0.0.1, port 0),
// with fake processes; and the program itself, started as a process.
#include "joviad/daemon/runtime/daemon_main.hpp"
#include "joviad/daemon/runtime/host_run.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gmock/gmock.h>

#include "host_fixture.hpp"
#include "joviad/installer/queue.hpp"
#include "log/capture.hpp"
#include "net/client.hpp"
#include "platform/thread.hpp"
#include "temp_dir.hpp"
#include "test_support/daemon_env.hpp"
#include "test_support/eventually.hpp"
#include "test_support/threads.hpp"

extern char** environ;

namespace joviad::daemon {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kWelcomeStart = R"({"type":"welcome","protocol_version":1,"party":{)";

std::string next(net::BlockingClient& client) {
  auto message = client.read();
  if (!message) return "<error: " + message.error().message + ">";
  return message->value_or("<closed>");
}

net::BlockingClient connect(const std::string& addr, net::Framing framing) {
  auto client = net::BlockingClient::connect(addr, framing);
  EXPECT_TRUE(client) << client.error().message;
  return std::move(*client);
}

struct HostRunTest : ::testing::Test {
  std::shared_ptr<testing::FakeLauncher> launcher = std::make_shared<testing::FakeLauncher>();
  Runtime runtime;
  std::unique_ptr<HostRun> host;

  void start(std::vector<protocol::GameMeta> library = {}, std::optional<GameId> lobby = std::nullopt,
             std::optional<channel::Receiver<protocol::InstallStatus>> installs = std::nullopt) {
    auto listener = net::Listener::bind(runtime.io(), "127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error().message;
    HostInputs inputs;
    inputs.install_status = std::move(installs);
    inputs.library = std::move(library);
    inputs.start.lobby = std::move(lobby);
    inputs.seams.launcher = launcher;
    auto started = HostRun::start(runtime, std::move(*listener), std::move(inputs));
    ASSERT_TRUE(started) << started.error().message;
    host = std::move(*started);
  }
  void TearDown() override {
    if (host) {
      host->stop();
      EXPECT_TRUE(host->wait());
    }
  }
};

TEST_F(HostRunTest, OverlaysAreWelcomedOverBothFramingsOnTheBoundPort) {
  logging::CaptureSink capture("info");
  start();
  auto listening = capture.find("joviad daemon listening");
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_EQ(listening[0].field("addr"), host->addr());
  EXPECT_THAT(host->addr(), StartsWith("127.0.0.1:"));
  EXPECT_NE(host->addr(), "127.0.0.1:0");
  for (auto framing : {net::Framing::lines, net::Framing::websocket}) {
    auto overlay = connect(host->addr(), framing);
    ASSERT_TRUE(overlay.write(R"({"type":"hello","role":"overlay"})"));
    EXPECT_THAT(next(overlay), StartsWith(kWelcomeStart));
    ASSERT_TRUE(overlay.write("not json"));
    EXPECT_THAT(next(overlay), StartsWith(R"({"type":"error","message":"bad message: )"));
    ASSERT_TRUE(overlay.write(R"({"type":"pause"})"));  // the connection stayed open
    EXPECT_EQ(next(overlay), R"({"type":"error","message":"nothing running to pause"})");
  }
}

TEST_F(HostRunTest, RefusedHellosAreAnsweredAndClosed) {
  logging::CaptureSink capture("warn");
  start();
  for (auto framing : {net::Framing::lines, net::Framing::websocket}) {
    auto game = connect(host->addr(), framing);
    ASSERT_TRUE(game.write(R"({"type":"hello","role":"game"})"));
    EXPECT_EQ(next(game), R"({"type":"error","message":"game hello requires a game id"})");
    EXPECT_EQ(next(game), "<closed>");
  }
  auto early = connect(host->addr(), net::Framing::lines);
  ASSERT_TRUE(early.write(R"({"type":"pause"})"));
  EXPECT_EQ(next(early), "<closed>");  // nothing is sent before a hello
  std::vector<std::string> errors;
  test_support::eventually([&] {
    errors.clear();
    for (const auto& line : capture.find("connection ended with an error")) errors.push_back(*line.field("error"));
    return errors.size() >= 3;
  });
  EXPECT_THAT(errors, ::testing::UnorderedElementsAre("game hello without game id", "game hello without game id",
                                                      "first message must be hello"));
}

// A client that resets its connection (a web request that gave up, a
// program that ended) has only gone: said at info, not warned of.
TEST_F(HostRunTest, AClientThatResetsItsConnectionIsNoWarning) {
  logging::CaptureSink capture("info");
  start();
  const std::string addr = host->addr();
  const auto colon = addr.rfind(':');
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1))));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &to.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string hello = "{\"type\":\"hello\",\"role\":\"overlay\"}\n";
  ASSERT_EQ(::write(fd, hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
  char first = 0;
  ASSERT_EQ(::read(fd, &first, 1), 1);  // the welcome has come; the rest of it stays unread
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  EXPECT_TRUE(test_support::eventually(
      [&] { return !capture.find("a client went away without closing its connection").empty(); }));
  EXPECT_TRUE(capture.find("connection ended with an error").empty());
}

TEST_F(HostRunTest, GamesGetTheBoundAddressAndStopKillsEveryChild) {
  auto lobby = testing::game_with_launch("lobby");
  lobby.launch->env["JOVIAD_LOBBY_API"] = "1";
  start({lobby}, "lobby");
  auto overlay = connect(host->addr(), net::Framing::lines);
  ASSERT_TRUE(overlay.write(R"({"type":"hello","role":"overlay"})"));
  EXPECT_THAT(next(overlay), StartsWith(kWelcomeStart));  // the night has started
  host->stop();
  ASSERT_TRUE(host->wait());
  host.reset();
  ASSERT_EQ(launcher->spawned.size(), 1u);
  EXPECT_NE(launcher->spawned[0].spec.env.at("JOVIAD_ADDR"), "127.0.0.1:0");
  EXPECT_THAT(launcher->spawned[0].spec.env.at("JOVIAD_ADDR"), StartsWith("127.0.0.1:"));
  EXPECT_TRUE(launcher->spawned[0].state->killed);
}

// Connection tasks and loops may still hold the shared state after the
// night's last kill; nothing they do then may start a game.
TEST_F(HostRunTest, NothingLaunchesOnceTheNightHasEnded) {
  start({testing::game_with_launch("quiz")});
  auto overlay = connect(host->addr(), net::Framing::lines);
  ASSERT_TRUE(overlay.write(R"({"type":"hello","role":"overlay"})"));
  EXPECT_THAT(next(overlay), StartsWith(kWelcomeStart));
  host->stop();
  ASSERT_TRUE(host->wait());
  host.reset();
  // A connection still open after the end has nothing carried out.
  ASSERT_TRUE(overlay.write(R"({"type":"set_playlist","entries":[{"game":"quiz","title":"Quiz"}]})"));
  ASSERT_TRUE(overlay.write(R"({"type":"pause"})"));
  EXPECT_EQ(next(overlay), R"({"type":"error","message":"the night is over"})");
  EXPECT_EQ(next(overlay), R"({"type":"error","message":"the night is over"})");
  // A game started before the end (the shelf's warm game) was killed with it.
  for (const auto& spawned : launcher->spawned) EXPECT_TRUE(spawned.state->killed) << spawned.spec.command;
}

TEST_F(HostRunTest, InstallReportsReachOverlays) {
  auto [reports, receiver] = installer::progress_channel();
  start({}, std::nullopt, std::move(receiver));
  auto overlay = connect(host->addr(), net::Framing::lines);
  ASSERT_TRUE(overlay.write(R"({"type":"hello","role":"overlay"})"));
  EXPECT_THAT(next(overlay), StartsWith(kWelcomeStart));
  reports.send(protocol::InstallStatus{.game = "quiz", .title = "Quiz", .state = protocol::InstallState::Downloading,
                                       .percent = 40, .label = std::nullopt});
  EXPECT_THAT(next(overlay), HasSubstr(R"("game":"quiz","title":"Quiz")"));
}

// --- the program -------------------------------------------------------------

// The daemon program with its output in a pipe.
class Program {
 public:
  // `env`: more environment, or in place of running without a lobby.
  // `args`: the command line after the program's name.
  explicit Program(const testing::TempDir& dir, std::vector<std::string> more_env = {"JOVIAD_NO_LOBBY_WATCH="},
                   std::vector<std::string> args = {"127.0.0.1:0"}) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    auto vars = test_support::daemon_env(dir.path());
    vars.erase("JOVIAD_LIBRARY");         // the built-in demo library
    vars.erase("JOVIAD_NO_LOBBY_WATCH");  // unless `more_env` names it
    for (const auto& entry : more_env) {
      auto equals = entry.find('=');
      vars[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    std::vector<std::string> env;
    for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = std::string(JOVIAD_BIN_DIR) + "/joviad-daemon";
    std::vector<char*> argv{program.data()};
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  // The addr field of the line announcing the listener.
  std::string listening_addr() {
    std::string output;
    char chunk[512];
    while (output.find("joviad daemon listening") == std::string::npos || output.find('\n', output.find("listening")) == std::string::npos) {
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return "";
      output.append(chunk, static_cast<std::size_t>(n));
    }
    auto at = output.find("addr=", output.find("joviad daemon listening"));
    return output.substr(at + 5, output.find_first_of(" \n", at) - at - 5);
  }

  // Everything it writes until it ends, and its exit status.
  std::pair<std::string, int> output_and_status() {
    std::string output;
    char chunk[512];
    for (ssize_t n; (n = ::read(out_, chunk, sizeof chunk)) > 0;) output.append(chunk, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return {output, status};
  }

  // Sends the signal and returns the exit status.
  int end_with(int signal) {
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// Delayed work is timed on the event loop and runs on the blocking pool.
TEST(Runtime, DelayedWorkRunsOnTheBlockingPool) {
  Runtime runtime;
  std::promise<std::string> ran;
  runtime.run_later(std::chrono::milliseconds(20), [&] { ran.set_value(platform::current_thread_name()); });
  auto name = ran.get_future();
  ASSERT_EQ(name.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_NE(name.get(), "joviad-runtime");
}

// Destroying the runtime while blocking work is in flight returns once that
// work is done, drops delayed work not yet due, and leaves no thread.
TEST(Runtime, StoppingJoinsEveryThreadWithBlockingWorkInFlight) {
  const std::size_t before = test_support::thread_count();
  std::atomic<bool> finished = false;
  std::atomic<bool> late_ran = false;
  {
    Runtime runtime;
    std::promise<void> started;
    boost::asio::post(runtime.blocking(), [&] {
      started.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      finished = true;
    });
    runtime.run_later(std::chrono::hours(1), [&] { late_ran = true; });
    started.get_future().wait();
  }
  EXPECT_TRUE(finished);
  EXPECT_FALSE(late_ran);
  EXPECT_EQ(test_support::thread_count_settled_at(before), before);
}

// Signal sets made on two threads at once (the orphan collector on the loop,
// the stop signals on the starting thread) both hear their signals: a
// signal service made twice at once once took the signals' pipe out of the
// loop's poll, and SIGTERM went unheard for the rest of the night.
TEST(Runtime, SignalSetsMadeOnTwoThreadsAtOnceHearTheirSignals) {
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    Runtime runtime;
    std::atomic<int> ready = 0;
    std::optional<boost::asio::signal_set> first, second;
    auto make = [&](std::optional<boost::asio::signal_set>& set, int signal) {
      ++ready;
      while (ready < 2) {
      }
      set.emplace(runtime.io(), signal);
    };
    std::jthread a(make, std::ref(first), SIGUSR1);
    std::jthread b(make, std::ref(second), SIGUSR2);
    a.join();
    b.join();
    auto heard = std::make_shared<std::promise<int>>();
    auto got = heard->get_future();
    first->async_wait([heard](const boost::system::error_code& ec, int signal) { heard->set_value(ec ? 0 : signal); });
    ::raise(SIGUSR1);
    ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(got.get(), SIGUSR1);
  }
}

TEST(DaemonProgram, ListensOnAPortOfItsChoosingAndEndsOnTerm) {
  testing::TempDir dir;
  Program daemon(dir);
  std::string addr = daemon.listening_addr();
  ASSERT_THAT(addr, StartsWith("127.0.0.1:"));
  auto overlay = connect(addr, net::Framing::websocket);
  ASSERT_TRUE(overlay.write(R"({"type":"hello","role":"overlay"})"));
  EXPECT_THAT(next(overlay), StartsWith(kWelcomeStart));
  int status = daemon.end_with(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(next(overlay), "<closed>");
}

// Desktop mode needs a lobby the host can start: without a lobby id, or
// with one that names no game of the library, start-up ends with its error
// before the host listens.
TEST(DaemonProgram, DesktopModeWithoutALobbyEndsStartUp) {
  for (const char* lobby : {"JOVIAD_NO_LOBBY_WATCH=", "JOVIAD_LOBBY_GAME=nowhere"}) {
    testing::TempDir dir;
    Program daemon(dir, {"JOVIAD_EXIT_WITH_LOBBY=", lobby});
    auto [output, status] = daemon.output_and_status();
    EXPECT_TRUE(WIFEXITED(status)) << lobby;
    EXPECT_EQ(WEXITSTATUS(status), 1) << lobby;
    EXPECT_THAT(output, HasSubstr(R"(Error: Custom { kind: Other, error: "Desktop mode requires a lobby" })")) << lobby;
    EXPECT_THAT(output, Not(HasSubstr("listening"))) << lobby;
  }
}

TEST(DaemonProgram, HelpPrintsTheUsageAndEnds) {
  testing::TempDir dir;
  Program daemon(dir, {}, {"--help"});
  auto [output, status] = daemon.output_and_status();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_THAT(output, StartsWith("Usage: joviad-daemon [ADDRESS]\n"));
  for (const char* variable : {"JOVIAD_ADDR", "JOVIAD_LIBRARY", "JOVIAD_WEB", "JOVIAD_CLOUD_URL"}) {
    EXPECT_THAT(output, HasSubstr(variable));
  }
  EXPECT_THAT(output, Not(HasSubstr("listening")));
}

// An address that cannot be listened on ends start-up with what failed and
// what to do, in plain words, before anything else is said.
TEST(DaemonProgram, AnAddressItCannotListenOnIsNamedWithAWayOut) {
  testing::TempDir dir;
  Program first(dir);
  const std::string taken = first.listening_addr();
  ASSERT_THAT(taken, StartsWith("127.0.0.1:"));
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {taken, {"cannot listen on " + taken + ": the address is already in use", "choose another address"}},
      {"nowhere", {"\"nowhere\" is not an address to listen on", "127.0.0.1:7912", "--help"}},
  };
  for (const auto& [addr, said] : cases) {
    testing::TempDir other;
    Program second(other, {"JOVIAD_NO_LOBBY_WATCH="}, {addr});
    auto [output, status] = second.output_and_status();
    EXPECT_TRUE(WIFEXITED(status)) << addr;
    EXPECT_EQ(WEXITSTATUS(status), 1) << addr;
    for (const auto& text : said) EXPECT_THAT(output, HasSubstr(text)) << addr;
    // Said first: nothing of the night is started or logged before it.
    EXPECT_THAT(output, StartsWith("Error: ")) << addr;
    EXPECT_THAT(output, Not(HasSubstr("Os {"))) << addr;
  }
}

}  // namespace
}  // namespace joviad::daemon
