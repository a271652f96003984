// The real joviad-daemon with its lobby connected (fake_game, receiving
// every frame) and eight scripted pads whose sticks move at 60 Hz for 10 s:
// the daemon's CPU time over that time, as a share of one core. The same
// daemon with controller input off and the same lobby, idle for 10 s, is
// the reference. Prints both, their difference and the goal (under 2%),
// and what one thread that only wakes 60 times a second costs on this
// machine: every frame wakes the input thread and one runtime thread.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kPads = 8;
constexpr auto kMeasured = 10s;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// User and system time of a process, in seconds.
double cpu_seconds(pid_t pid) {
  std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One daemon run: its CPU share of one core over kMeasured, while `during`
// runs (it returns after kMeasured).
template <class During>
double measure(const fs::path& folder, bool pads, During during) {
  fs::create_directories(folder);
  const std::string bin = JOVIAD_BIN_DIR;
  std::ofstream(folder / "library.json")
      << fmt::format(R"([{{"id":"lobby","title":"Lobby","min_players":1,"max_players":8,"launch":{{"command":"{}/fake_game","env":{{"JOVIAD_LOBBY_API":"1","FAKE_GAME_SCRIPT":"hello lobby\nwait welcome\nhang","FAKE_GAME_LOG":"/dev/null"}}}}}}])",
                     bin);
  std::ofstream(folder / "pads") << "";
  std::map<std::string, std::string> env{
      {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
      {"HOME", folder.string()},
      {"XDG_DATA_HOME", (folder / "data").string()},
      {"XDG_CONFIG_HOME", (folder / "config").string()},
      {"XDG_CACHE_HOME", (folder / "cache").string()},
      {"NO_COLOR", "1"},
      {"JOVIAD_LIBRARY", (folder / "library.json").string()},
      {"JOVIAD_CATALOG", (folder / "catalog").string()},
      {"JOVIAD_INSTALL_DIR", (folder / "installs").string()},
      {"JOVIAD_STORE", (folder / "store").string()},
      {"JOVIAD_NO_PREWARM", ""},
      {"JOVIAD_NO_MUSIC", ""},
      {"JOVIAD_LOBBY_GAME", "lobby"},
      {"JOVIAD_TEST_GAMEPADS", (folder / "pads").string()},
  };
  if (!pads) env["JOVIAD_TEST_NO_CONTROLLERS"] = "";
  auto log = folder / "daemon.log";
  auto child = platform::Child::spawn({"/bin/sh",
                                       {"-c", R"(exec "$1" "$2" >"$0" 2>&1)", log.string(), bin + "/joviad-daemon",
                                        "127.0.0.1:0"},
                                       std::nullopt,
                                       env});
  if (!child) throw std::runtime_error(child.error().message);
  for (int i = 0; i < 200 && read_file(log).find("game connected game=lobby") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  if (read_file(log).find("game connected game=lobby") == std::string::npos) {
    throw std::runtime_error("the lobby did not connect:\n" + read_file(log));
  }
  std::this_thread::sleep_for(1s);  // start-up settles
  double before = cpu_seconds(child->pid());
  during(folder / "pads");
  double used = cpu_seconds(child->pid()) - before;
  ::kill(child->pid(), SIGTERM);
  (void)child->wait();
  return 100.0 * used / std::chrono::duration<double>(kMeasured).count();
}

// Eight pads whose sticks circle at 60 Hz, with a button now and then.
void move_pads(const fs::path& script) {
  std::ofstream out(script, std::ios::app);
  for (int pad = 0; pad < kPads; ++pad) out << "connect " << pad << "\n";
  out.flush();
  auto start = std::chrono::steady_clock::now();
  auto next = start;
  for (int tick = 0; std::chrono::steady_clock::now() - start < kMeasured; ++tick) {
    double angle = tick * 0.05;
    for (int pad = 0; pad < kPads; ++pad) {
      out << fmt::format("axis {0} left_x {1:.3f}\naxis {0} left_y {2:.3f}\n", pad, std::cos(angle + pad),
                         std::sin(angle + pad));
      if (tick % 30 == pad) out << fmt::format("press {} x\n", pad);
      if (tick % 30 == pad + 5) out << fmt::format("release {} x\n", pad);
    }
    out.flush();
    next += std::chrono::microseconds(16667);
    std::this_thread::sleep_until(next);
  }
}

// The CPU share of one core of a thread that sleeps 16 ms in a loop for
// kMeasured and does nothing else.
double wake_up_floor() {
  auto thread_cpu = [] {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  };
  double before = thread_cpu();
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < kMeasured) std::this_thread::sleep_for(16ms);
  return 100.0 * (thread_cpu() - before) / std::chrono::duration<double>(kMeasured).count();
}

}  // namespace

int main() {
  char pattern[] = "/tmp/pads-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  fs::path folder = pattern;
  try {
    double floor = 0;
    double idle = measure(folder / "idle", false, [&](const fs::path&) { floor = wake_up_floor(); });
    double moving = measure(folder / "pads", true, move_pads);
    fmt::print("daemon CPU, controller input off, idle (reference): {:.2f}% of one core\n", idle);
    fmt::print("daemon CPU, 8 pads at 60 Hz for 10 s:               {:.2f}% of one core\n", moving);
    fmt::print("difference: {:.2f} points; ratio pads/idle: {:.1f}; goal: under 2% -> {}\n", moving - idle,
               idle > 0 ? moving / idle : 0.0, moving < 2.0 ? "met" : "NOT met");
    fmt::print("one thread waking every 16 ms, nothing else, on this machine: {:.2f}% of one core\n", floor);
  } catch (const std::exception& e) {
    fmt::print(stderr, "pads_bench: {}\n", e.what());
    fs::remove_all(folder);
    return 1;
  }
  fs::remove_all(folder);
  return 0;
}
