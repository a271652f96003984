// Crash safety: a child applying commits in a loop is killed with SIGKILL at
// random points; every reopen succeeds and every commit it reported flushed
// is there.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "db_support.hpp"

namespace quillet::testing {
namespace {

// Runs the child and kills it `delay` after it started, or (with
// `after_first_flush`) `delay` after it first reported flushed commits; gives
// back every complete line it printed.
std::vector<std::string> run_and_kill(const std::string& path, const std::string& key,
                                      std::chrono::milliseconds delay, bool after_first_flush) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  const std::string child = std::string(JOVIAD_BIN_DIR) + "/db_commit_child";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::execl(child.c_str(), child.c_str(), path.c_str(), key.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  using Clock = std::chrono::steady_clock;
  // Waiting for a first flush is bounded, so a child that never gets there
  // fails the trial instead of hanging it.
  auto deadline = Clock::now() + (after_first_flush ? std::chrono::milliseconds(20000) : delay);
  bool killed = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (!killed && left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    pollfd fd{out[0], POLLIN, 0};
    ::poll(&fd, 1, killed ? 1000 : static_cast<int>(left.count()) + 1);
    if (!(fd.revents & (POLLIN | POLLHUP))) continue;
    ssize_t got = ::read(out[0], buffer, sizeof buffer);
    if (got <= 0) break;
    if (after_first_flush && text.empty()) deadline = Clock::now() + delay;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the child ended on its own with status " << status;
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

using DbCrash = DbFixture;

TEST_F(DbCrash, CommitsReportedFlushedSurviveSigkill) {
  constexpr int kTrials = 100;
  // Seeded once here, so that every child opens a ready file.
  db.reset();
  ASSERT_TRUE(open_db());
  Agent agent = Agent::generate("crash");
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pause_ms(0, 150);
  std::vector<std::string> flushed;
  for (int trial = 0; trial < kTrials; ++trial) {
    // Half the kills count from the start (some land while the store opens),
    // half from the child's first flush (they land among commits).
    auto lines = run_and_kill(file(), *agent.private_key, std::chrono::milliseconds(pause_ms(random)), trial % 2);
    if (trial % 2) {
      EXPECT_FALSE(lines.empty()) << "trial " << trial << ": the child never flushed";
    }
    flushed.insert(flushed.end(), lines.begin(), lines.end());
    auto reopened = db::FileKvStore::new_file_with_policy(file(), db::CompactionPolicy{0, 0.3, false});
    ASSERT_TRUE(reopened.has_value()) << "trial " << trial << ": " << reopened.error().message;
    auto store = Db::from_kv(dir.path(), reopened->store, std::nullopt);
    for (const auto& subject : lines) {
      auto read = store->get_resource(Subject::from_raw(subject));
      ASSERT_TRUE(read.has_value()) << "trial " << trial << ": " << subject << " lost";
      EXPECT_TRUE(read->get(urls::GENESIS).has_value());
    }
  }
  // The kills did not all land before the first flush.
  EXPECT_GT(flushed.size(), 0u);
  auto reopened = db::FileKvStore::new_file_with_policy(file(), db::CompactionPolicy{0, 0.3, false});
  ASSERT_TRUE(reopened.has_value());
  auto store = Db::from_kv(dir.path(), reopened->store, std::nullopt);
  for (const auto& subject : flushed) EXPECT_TRUE(store->has_resource_locally(subject)) << subject;
}

}  // namespace
}  // namespace quillet::testing
