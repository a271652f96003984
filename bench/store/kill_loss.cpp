// What a kill -9 of the host loses of the saves it answered. A child process
// runs the player store task as the daemon does and "answers" saves as the
// daemon does: it hands one player's settings and one game's progress for
// that player to the task every KILL_LOSS_EVERY_MS (default 10) and notes
// the moment it did so, which is when the daemon answers the phone or the
// game. After 1.5 to 3 s of saving, the child is killed with SIGKILL; the
// store is opened again and the newest settings and progress it holds are
// looked up among the answered ones. What was lost is given as a window: the
// time from the answer of the oldest save lost to the kill, so "the saves
// answered in the last N ms" (0 ms: nothing was lost).
//
// KILL_LOSS_KILLS kills (default 10) are made quiet, then as many with
// twice as many busy processes as the machine has cores (KILL_LOSS_LOAD_FACTOR,
// default 2) spinning beside it. One store is used for every kill of a run,
// so the record's history grows as it does over a night. Prints per kill and
// the median and worst of each run, with the load average before and after.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "joviad/store/task.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace store = joviad::store;

constexpr std::size_t kMostSaves = 1 << 16;

// Written by the saving child, read by the parent after the kill.
struct Answers {
  std::atomic<std::uint64_t> last{0};  // the newest save answered
  std::atomic<std::int64_t> at[kMostSaves];  // its answer time, ns of the steady clock
};

long env_number(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtol(text, nullptr, 10) : fallback;
}

std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The child: saves numbered from `first`, answered as they are handed over,
// until it is killed.
[[noreturn]] void save_until_killed(const std::filesystem::path& folder, Answers* answers, std::uint64_t first,
                                    std::chrono::milliseconds every) {
  auto opened = store::Store::open(folder);
  if (!opened) {
    fmt::print(stderr, "kill_loss: {}\n", opened.error().text);
    std::_Exit(2);
  }
  auto handle = store::StoreHandle::start(std::move(*opened), {});
  auto next = Clock::now();
  for (std::uint64_t n = first; n < kMostSaves; ++n) {
    handle.put_settings("ann", "rally", {{"n", joviad::protocol::SettingValue::number(static_cast<std::int64_t>(n))}});
    handle.put_data("ann", "rally", {json::Value(json::Object{{"n", static_cast<std::int64_t>(n)}}), n});
    answers->at[n].store(now_ns());
    answers->last.store(n);
    next += every;
    std::this_thread::sleep_until(next);
  }
  std::_Exit(3);
}

struct Loss {
  double settings_ms;
  double progress_ms;
};

double lost_ms(const Answers& answers, std::uint64_t last, std::uint64_t kept, std::int64_t killed) {
  if (kept >= last) return 0;
  return static_cast<double>(killed - answers.at[kept + 1].load()) / 1e6;
}

// One kill: saves from `first` on; the number of the last answered save is
// left in `first` for the next kill to go on from.
Loss one_kill(const std::filesystem::path& folder, Answers* answers, std::uint64_t& first,
              std::chrono::milliseconds every, std::mt19937& random) {
  answers->last.store(0);
  pid_t child = ::fork();
  if (child == 0) save_until_killed(folder, answers, first, every);
  while (answers->last.load() < first) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(1500, 3000)(random)));
  const std::int64_t killed = now_ns();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  const std::uint64_t last = answers->last.load();
  auto reopened = store::Store::open(folder);
  if (!reopened) {
    fmt::print(stderr, "kill_loss: {}\n", reopened.error().text);
    std::exit(2);
  }
  auto saved = reopened->load();
  std::uint64_t settings = 0, progress = 0;
  if (auto n = saved.settings["ann"]["rally"].find("n"); n != saved.settings["ann"]["rally"].end())
    settings = static_cast<std::uint64_t>(std::get<std::int64_t>(n->second.value));
  if (auto data = saved.data["ann"].find("rally"); data != saved.data["ann"].end()) progress = data->second.revision;
  first = last + 1;
  return {lost_ms(*answers, last, settings, killed), lost_ms(*answers, last, progress, killed)};
}

std::string summary(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const double median = ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
  return fmt::format("median {:.0f} ms, worst {:.0f} ms", median, ms.back());
}

void run(const char* name, int kills, std::chrono::milliseconds every, Answers* answers, std::mt19937& random) {
  test_support::TempDir dir;
  std::uint64_t first = 1;
  std::vector<double> settings, progress;
  const std::string before = load_average();
  for (int i = 0; i < kills; ++i) {
    auto loss = one_kill(dir / "store", answers, first, every, random);
    fmt::print("{} kill {}: settings lost {:.0f} ms, progress lost {:.0f} ms (saves so far {})\n", name, i + 1,
               loss.settings_ms, loss.progress_ms, first - 1);
    settings.push_back(loss.settings_ms);
    progress.push_back(loss.progress_ms);
  }
  fmt::print("{}: load average {} before, {} after; settings: {}; progress: {}\n", name, before, load_average(),
             summary(settings), summary(progress));
}

}  // namespace

int main() {
  const int kills = static_cast<int>(env_number("KILL_LOSS_KILLS", 10));
  const auto every = std::chrono::milliseconds(env_number("KILL_LOSS_EVERY_MS", 10));
  const long busy = env_number("KILL_LOSS_LOAD_FACTOR", 2) * static_cast<long>(std::thread::hardware_concurrency());
  auto* answers = static_cast<Answers*>(
      ::mmap(nullptr, sizeof(Answers), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (answers == MAP_FAILED) return 2;
  std::mt19937 random(std::random_device{}());
  fmt::print("saves every {} ms, {} kills per run\n", every.count(), kills);
  std::fflush(stdout);
  run("quiet", kills, every, answers, random);
  std::fflush(stdout);

  std::vector<pid_t> spinners;
  for (long i = 0; i < busy; ++i) {
    pid_t spinner = ::fork();
    if (spinner == 0) {
      volatile std::uint64_t x = 0;
      for (;;) x = x + 1;
    }
    spinners.push_back(spinner);
  }
  std::this_thread::sleep_for(5s);  // the load average starts to show them
  run(fmt::format("loaded ({} busy processes)", busy).c_str(), kills, every, answers, random);
  for (pid_t spinner : spinners) ::kill(spinner, SIGKILL);
  for (pid_t spinner : spinners) ::waitpid(spinner, nullptr, 0);
  return 0;
}
