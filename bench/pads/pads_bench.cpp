// The real joviad-daemon with its lobby connected (fake_game, receiving
// every frame) and eight scripted pads whose sticks move at 60 Hz for 10 s:
// the daemon's CPU time over that time (its threads' time on a CPU, in
// nanoseconds), as a share of one core. The same daemon with controller
// input off and the same lobby, idle for 10 s, is the reference. Prints both, their difference and the goal (under 2%),
// the idle daemon's wake-ups (context switches of all its threads; goal: at
// most 5 a second), without and with the web server for phones (the normal
// night; in a network namespace of its own where one can be made, since its
// port is fixed), the same with controller input on and no pad,
// what one thread that only wakes 60 times a second costs on this machine
// (every frame wakes the input thread and one runtime thread to write it),
// and both daemons' CPU by thread, with their context switches.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "platform/process.hpp"
#include "test_support/daemon_env.hpp"
#include "test_support/daemon_log.hpp"
#include "test_support/eventually.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kPads = 8;
constexpr auto kMeasured = 10s;

using test_support::read_all;

// The time a thread has spent on a CPU, in seconds, from its schedstat
// file: kept in nanoseconds, where the user and system times of its stat
// file only count the clock ticks it was caught running in, too coarse for
// a thread that runs for microseconds at a time.
double cpu_seconds(const fs::path& task) {
  std::istringstream fields(read_all(task / "schedstat"));
  double nanoseconds = 0;
  fields >> nanoseconds;
  return nanoseconds / 1e9;
}

// CPU seconds and context switches of a process's threads, summed by name.
struct ThreadUse {
  double seconds = 0;
  double switches = 0;
};
using ByThread = std::map<std::string, ThreadUse>;

ByThread by_thread(pid_t pid) {
  ByThread out;
  std::error_code error;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), error)) {
    std::string name = read_all(task.path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    auto& use = out[name];
    use.seconds += cpu_seconds(task.path());
    std::istringstream status(read_all(task.path() / "status"));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        use.switches += std::stod(line.substr(line.find(':') + 1));
      }
    }
  }
  return out;
}

// One daemon run: its share of one core, and each thread's share and
// context switches a second.
struct Use {
  double percent = 0;
  ByThread threads;
};

// One daemon run over kMeasured, while `during` runs (it returns after
// kMeasured).
// Whether this machine makes network namespaces for an unprivileged user.
bool own_network() {
  auto probe = platform::Child::spawn({"unshare", {"--net", "--map-root-user", "true"}, std::nullopt,
                                       {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}}});
  if (!probe) return false;
  auto status = probe->wait();
  return status && status->success();
}

struct Settings {
  bool pads = false;
  bool web = false;
};

template <class During>
Use measure(const fs::path& folder, Settings settings, During during) {
  fs::create_directories(folder);
  const std::string bin = JOVIAD_BIN_DIR;
  std::ofstream(folder / "library.json")
      << fmt::format(R"([{{"id":"lobby","title":"Lobby","min_players":1,"max_players":8,"launch":{{"command":"{}/fake_game","env":{{"JOVIAD_LOBBY_API":"1","FAKE_GAME_SCRIPT":"hello lobby\nwait welcome\nhang","FAKE_GAME_LOG":"/dev/null"}}}}}}])",
                     bin);
  std::ofstream(folder / "pads") << "";
  auto env = test_support::daemon_env(folder);
  env.erase("JOVIAD_NO_LOBBY_WATCH");
  env["JOVIAD_LOBBY_GAME"] = "lobby";
  env["JOVIAD_TEST_GAMEPADS"] = (folder / "pads").string();
  if (settings.pads) env.erase("JOVIAD_TEST_NO_CONTROLLERS");
  auto log = folder / "daemon.log";
  std::string command = "/bin/sh";
  std::vector<std::string> args{"-c", R"(exec "$1" "$2" >"$0" 2>&1)", log.string(), bin + "/joviad-daemon",
                                "127.0.0.1:0"};
  if (settings.web) {
    env["JOVIAD_WEB"] = "";
    if (own_network()) {
      // unshare and sh exec in turn, so the pid is the daemon's.
      command = "unshare";
      args[1] = R"(ip link set lo up; exec "$1" "$2" >"$0" 2>&1)";
      args.insert(args.begin(), {"--net", "--map-root-user", "sh"});
      env["PATH"] += ":/usr/sbin:/sbin";
    }
  }
  auto child = platform::Child::spawn({command, args, std::nullopt, env});
  if (!child) throw std::runtime_error(child.error().message);
  if (!test_support::eventually([&] { return read_all(log).find("game connected game=lobby") != std::string::npos; },
                                10s, 50ms)) {
    throw std::runtime_error("the lobby did not connect:\n" + read_all(log));
  }
  std::this_thread::sleep_for(1s);  // start-up settles
  const double span = std::chrono::duration<double>(kMeasured).count();
  auto threads_before = by_thread(child->pid());
  during(folder / "pads");
  auto threads = by_thread(child->pid());
  double used = 0;
  for (const auto& [name, use] : threads) used += use.seconds - threads_before[name].seconds;
  ::kill(child->pid(), SIGTERM);
  (void)child->wait();
  for (auto& [name, use] : threads) {
    use.seconds = 100.0 * (use.seconds - threads_before[name].seconds) / span;
    use.switches = (use.switches - threads_before[name].switches) / span;
  }
  return {100.0 * used / span, std::move(threads)};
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
    auto idle_use = measure(folder / "idle", {}, [&](const fs::path&) { floor = wake_up_floor(); });
    auto idle_web_use =
        measure(folder / "idle-web", {.web = true}, [](const fs::path&) { std::this_thread::sleep_for(kMeasured); });
    auto no_pads_use =
        measure(folder / "no-pads", {.pads = true}, [](const fs::path&) { std::this_thread::sleep_for(kMeasured); });
    auto moving_use = measure(folder / "pads", {.pads = true}, move_pads);
    auto wakes = [](const ByThread& threads) {
      double total = 0;
      for (const auto& [name, use] : threads) total += use.switches;
      return total;
    };
    double idle = idle_use.percent;
    double moving = moving_use.percent;
    fmt::print("daemon CPU, controller input off, idle (reference): {:.2f}% of one core\n", idle);
    fmt::print("daemon CPU, 8 pads at 60 Hz for 10 s:               {:.2f}% of one core\n", moving);
    fmt::print("difference: {:.2f} points; ratio pads/idle: {:.1f}; goal: under 2% -> {}\n", moving - idle,
               idle > 0 ? moving / idle : 0.0, moving < 2.0 ? "met" : "NOT met");
    fmt::print("one thread waking every 16 ms, nothing else, on this machine: {:.2f}% of one core\n", floor);
    auto goal = [&](const Use& use) { return wakes(use.threads) <= 5.0 ? "met" : "NOT met"; };
    fmt::print("idle wake-ups, context switches of all daemon threads a second (goal: at most 5): {:.1f} with "
               "controller input off -> {}; {:.1f} with the web server on too -> {}; {:.1f} with controller input on "
               "and no pad (sampling every 16 ms)\n",
               wakes(idle_use.threads), goal(idle_use), wakes(idle_web_use.threads), goal(idle_web_use),
               wakes(no_pads_use.threads));
    fmt::print("by thread (name: % of one core, context switches a second), idle | idle, web on | no pad | pads:\n");
    std::map<std::string, bool> names;
    for (const auto* use : {&idle_use, &idle_web_use, &no_pads_use, &moving_use}) {
      for (const auto& [name, thread] : use->threads) names[name] |= thread.seconds != 0 || thread.switches != 0;
    }
    for (const auto& [name, shown] : names) {
      if (!shown) continue;
      fmt::print("  {:<16}", name);
      for (auto* use : {&idle_use, &idle_web_use, &no_pads_use, &moving_use}) {
        const auto& thread = use->threads[name];
        fmt::print(" {:5.2f}% {:6.1f}/s{}", thread.seconds, thread.switches, use == &moving_use ? "\n" : " |");
      }
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "pads_bench: {}\n", e.what());
    fs::remove_all(folder);
    return 1;
  }
  fs::remove_all(folder);
  return 0;
}
