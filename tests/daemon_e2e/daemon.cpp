/*
 * Starts a real daemon through /bin/sh with its output in daemon.log, and drives it from outside
 * through files, signals and connections. The constructor writes library.json, prepares the
 * environment, spawns, then polls the log for the bound address. Transcripts and the log are read
 * afresh from the folder at each poll, so the waiting methods see whatever the files hold by then.
 * stop() ends the daemon first and only then looks for games left behind.
 */
#include "daemon.hpp"
#include "test_support/daemon_env.hpp"
#include "test_support/daemon_log.hpp"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "json/read.hpp"
#include "json/write.hpp"

namespace e2e {

namespace fs = std::filesystem;

namespace {

using test_support::listening_addr;
using test_support::read_all;

// A fake_game process that still runs (a zombie has ended).
bool fake_game_alive(pid_t pid) {
  // A pid may have been reused by another program, so the command line must also name fake_game.
  return process_runs(pid) &&
         read_all(fs::path("/proc") / std::to_string(pid) / "cmdline").find("fake_game") != std::string::npos;
}

}  // namespace

bool process_runs(pid_t pid) {
  auto stat = read_all(fs::path("/proc") / std::to_string(pid) / "stat");
  // The program name stands in parentheses and may itself hold ") ", so the last one counts: in
  // "12 (a) b) Z 1" the state is Z, a process that has ended. Text without it, such as an empty
  // read, means no running process.
  auto state = stat.rfind(") ");
  return state != std::string::npos && stat[state + 2] != 'Z';
}

fs::path built_program(const std::string& name) { return fs::path(JOVIAD_BIN_DIR) / name; }

Daemon::Daemon(DaemonOptions options, fs::path folder) : folder_(std::move(folder)) {
  auto env = test_support::daemon_env(folder_);
  fs::create_directories(folder_ / "games");
  write_library(options);

  env["SPDLOG_LEVEL"] = "debug";
  env["FAKE_GAME_PIDS"] = (folder_ / "pids").string();
  if (options.lobby) {
    env.erase("JOVIAD_NO_LOBBY_WATCH");
    env["JOVIAD_LOBBY_GAME"] = *options.lobby;
  }
  if (options.prewarm) env.erase("JOVIAD_NO_PREWARM");
  // The order decides which setting wins: the test's env overrides the values above, and unset
  // removes a variable even if env has just set it.
  for (const auto& [name, value] : options.env) env[name] = value;
  for (const auto& name : options.unset) env.erase(name);

  auto log = folder_ / "daemon.log";
  fs::remove(log);  // an earlier daemon's, with its address
  // $0 is the log, $1 the program and $2 the address, whose port 0 lets the system choose. exec
  // puts the daemon in the shell's place, so the child's pid is the daemon's and SIGTERM reaches
  // it rather than a shell.
  std::string script = R"(exec "$1" "$2" >"$0" 2>&1)";
  // The limit is set in the shell before exec, so the daemon inherits it; if ulimit fails, &&
  // keeps the daemon from starting.
  if (options.open_files) script = "ulimit -n " + std::to_string(*options.open_files) + " && " + script;
  auto child = platform::Child::spawn({"/bin/sh",
                                       {"-c", script, log.string(),
                                        built_program("joviad-daemon").string(), "127.0.0.1:0"},
                                       std::nullopt,
                                       env});
  if (!child) {
    ADD_FAILURE() << child.error().message;
    return;
  }
  process_ = std::move(*child);
  std::optional<std::string> addr;
  bool up = eventually([&] {
    addr = listening_addr(this->log());
    // An early exit ends the wait too, so a daemon that dies at start fails the test without using
    // up the patience.
    return addr || process_->try_wait().value_or(std::nullopt);
  });
  if (!up || !addr) {
    ADD_FAILURE() << "the daemon did not report its address; its log:\n" << this->log();
    return;
  }
  addr_ = *addr;
}

Daemon::~Daemon() { stop(); }

void Daemon::write_library(const DaemonOptions& options) const {
  json::Array games;
  for (const auto& game : options.games) {
    // game_log() reads this same log path, so the id also serves as a file name.
    json::Object env{{"FAKE_GAME_SCRIPT", game.script},
                     {"FAKE_GAME_LOG", (folder_ / "games" / (game.id + ".log")).string()},
                     {"FAKE_GAME_FRAMING", game.framing == Framing::websocket ? "ws" : "lines"}};
    for (const auto& [name, value] : game.env) env.push_back({name, value});
    json::Object entry{{"id", game.id},
                       {"title", game.id},
                       {"min_players", game.min_players},
                       {"max_players", game.max_players},
                       {"launch", json::Object{{"command", game.command.value_or(built_program("fake_game").string())},
                                               {"env", std::move(env)}}}};
    if (game.play_with) entry.push_back({"play_with", *game.play_with});
    games.push_back(std::move(entry));
  }
  std::ofstream(folder_ / "library.json") << json::to_compact(games);
}

std::unique_ptr<Client> Daemon::connect(Framing framing) {
  std::string error;
  auto client = Client::connect(addr_, framing, &error);
  if (!client) ADD_FAILURE() << error;
  return client;
}

std::unique_ptr<Client> Daemon::overlay(Framing framing, std::optional<json::Value>* welcome) {
  auto client = connect(framing);
  if (!client) return nullptr;
  client->send(R"({"type":"hello","role":"overlay"})");
  auto answer = client->next();
  EXPECT_TRUE(answer && type_of(*answer) == "welcome") << (answer ? json::to_compact(*answer) : "nothing");
  // EXPECT does not leave the function, so without an answer `welcome` becomes empty and the
  // caller still gets the client.
  if (welcome) *welcome = std::move(answer);
  return client;
}

std::vector<json::Value> Daemon::game_log(const std::string& game, bool starts) const {
  std::vector<json::Value> records;
  std::istringstream lines(read_all(folder_ / "games" / (game + ".log")));
  for (std::string line; std::getline(lines, line);) {
    auto record = json::parse(line);
    // A line still being written may not parse and is skipped; a later poll reads the file again.
    // `starts` picks either the start records or everything else.
    if (record && (type_of(*record) == "fake_game.started") == starts) records.push_back(std::move(*record));
  }
  return records;
}

std::vector<json::Value> Daemon::transcript(const std::string& game) const { return game_log(game, false); }

std::vector<json::Value> Daemon::starts(const std::string& game) const { return game_log(game, true); }

std::optional<json::Value> Daemon::await_in_transcript(const std::string& game,
                                                       const std::function<bool(const json::Value&)>& wanted,
                                                       std::chrono::milliseconds patience) const {
  std::optional<json::Value> found;
  eventually(
      [&] {
        // The whole transcript is searched on each poll, so a message received before the call
        // also counts.
        for (auto& message : transcript(game)) {
          if (wanted(message)) {
            found = std::move(message);
            return true;
          }
        }
        return false;
      },
      patience);
  return found;
}

std::optional<json::Value> Daemon::await_in_transcript(const std::string& game, std::string_view type,
                                                       std::chrono::milliseconds patience) const {
  return await_in_transcript(game, [&](const json::Value& message) { return type_of(message) == type; }, patience);
}

std::string Daemon::log() const { return read_all(folder_ / "daemon.log"); }

bool Daemon::await_log(std::string_view text, std::chrono::milliseconds patience) const {
  return eventually([&] { return log().find(text) != std::string::npos; }, patience);
}

std::optional<platform::WaitStatus> Daemon::exited_within(std::chrono::milliseconds patience) {
  if (!process_) return std::nullopt;
  eventually(
      [&] {
        // A failed try_wait counts as still running. The status is kept so that stop() sends no
        // signal to a daemon already seen to end.
        status_ = process_->try_wait().value_or(std::nullopt);
        return status_.has_value();
      },
      patience);
  return status_;
}

std::chrono::milliseconds Daemon::time_to_stop(std::chrono::milliseconds bound) {
  if (!process_) return bound;
  const auto start = std::chrono::steady_clock::now();
  ::kill(process_->pid(), SIGTERM);
  // A miss returns the bound itself: with a bound of 60 s, a check for less than 8 s then fails.
  if (!exited_within(bound)) return bound;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

std::vector<pid_t> Daemon::game_pids() const {
  std::vector<pid_t> pids;
  std::istringstream lines(read_all(folder_ / "pids"));
  for (pid_t pid; lines >> pid;) pids.push_back(pid);
  return pids;
}

namespace {

// Where each thread of a daemon that does not end waits: a debugger's
// stacks when one is installed and may attach, else the kernel's.
void show_where_it_waits(pid_t pid) {
  const std::string stacks = "gdb -batch -p " + std::to_string(pid) +
                             " -ex 'thread apply all bt' 2>/dev/null | grep -E '^(Thread|#)' >&2";
  const std::string proc = "/proc/" + std::to_string(pid);
  // Which signals are pending, blocked, caught; which descriptors are open.
  (void)std::system(("grep -H '^Sig\\|^ShdPnd' " + proc + "/status " + proc + "/task/*/status >&2; ls -l " + proc +
                     "/fd >&2; for f in " + proc + "/fd/*; do case $(readlink $f) in *eventpoll*) cat " + proc +
                     "/fdinfo/${f##*/} >&2;; esac; done")
                        .c_str());
  // The pipeline's status is grep's: when gdb is absent no line matches, grep fails, and the
  // kernel's stacks are shown instead.
  if (std::system(("timeout 60 " + stacks).c_str()) == 0) return;
  (void)std::system(("for t in " + proc + "/task/*; do echo \"$t $(cat $t/comm)\"; cat $t/stack; done >&2").c_str());
}

}  // namespace

void Daemon::stop() {
  // A second call, such as the destructor's after a test's own stop(), ends here.
  if (!process_) return;
  if (!status_) {
    ::kill(process_->pid(), SIGTERM);
    if (!exited_within(kPatience)) {
      ADD_FAILURE() << "the daemon did not end on SIGTERM";
      show_where_it_waits(process_->pid());
      process_->kill();
    }
  }
  process_.reset();  // waits for it
  if (::testing::Test::HasFailure()) {
    // The daemon's view of a failed test, without the long party texts.
    std::istringstream lines(log());
    std::string shown;
    for (std::string line; std::getline(lines, line);) shown += line.substr(0, 300) + "\n";
    std::cerr << "daemon log:\n" << shown;
  }
  // The pids are read only now, after the daemon's end; each game listed gets up to 5 s to go
  // before it counts as left behind.
  for (pid_t pid : game_pids()) {
    if (eventually([&] { return !fake_game_alive(pid); }, std::chrono::seconds(5))) continue;
    ADD_FAILURE() << "fake_game " << pid << " outlived the daemon";
    ::kill(pid, SIGKILL);
  }
}

}  // namespace e2e
