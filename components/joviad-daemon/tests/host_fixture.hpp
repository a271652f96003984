// A host core without sockets or processes: connections are recording
// outboxes, children are fakes whose end a test decides.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "joviad/daemon/host/session.hpp"
#include "joviad/daemon/host/shared.hpp"

namespace joviad::daemon::testing {

// A child process without a process behind it. Its state is shared with the launcher's record, so
// a test can set the exit, or read what happened, after the host has taken ownership of the child
// or destroyed it.
struct FakeChild final : ChildProcess {
  struct State {
    std::optional<ExitStatus> exit;
    bool killed = false;
    bool reaped = false;
    int wait_fd = -1;  // none: the end is only seen by asking
    std::function<void(const ExitStatus&)> ended;  // what reaping was told to call
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  // Gives the same answer however often it is asked: empty while running, then the exit status the
  // test or a kill has set.
  std::expected<std::optional<ExitStatus>, Error> try_wait() override { return state->exit; }
  int wait_fd() const override { return state->wait_fd; }
  void kill() override {
    state->killed = true;
    // The value is a raw wait status, where 9 means ended by SIGKILL. A child that has already
    // ended keeps its earlier status.
    if (!state->exit) state->exit = ExitStatus{9};
  }
};

// Records what the host wanted started and hands out fake children. The list only grows, also
// across several starts in one test, so index 0 is the first child this launcher ever made.
struct FakeLauncher final : ProcessLauncher {
  struct Spawned {
    SpawnSpec spec;
    std::shared_ptr<FakeChild::State> state;
  };
  std::vector<Spawned> spawned;
  // When set, spawning fails with this text and nothing is added to the list.
  std::optional<std::string> fail;

  std::expected<std::unique_ptr<ChildProcess>, Error> spawn(const SpawnSpec& spec) override {
    if (fail) return std::unexpected(Error::other(*fail));
    auto child = std::make_unique<FakeChild>();
    spawned.push_back({spec, child->state});
    return child;
  }
  // Notes that the child was handed back and keeps the callback without calling it; a test that
  // needs it must call it through the state. The child itself is destroyed on return, while its
  // state lives on in the list.
  void reap(std::unique_ptr<ChildProcess> child, std::function<void(const ExitStatus&)> ended) override {
    auto& state = *static_cast<FakeChild&>(*child).state;
    state.reaped = true;
    state.ended = std::move(ended);
  }
  // The token that the host put in the child's environment. Tests paste it into a hello to connect
  // as that process. A wrong index or a child without a token throws.
  const std::string& token_of(std::size_t i) const { return spawned.at(i).spec.env.at("JOVIAD_TOKEN"); }
};

// Host services that record every call; `frontmost` is what frontmost_pid
// answers. Calls may come from delayed work on other threads.
class RecordingServices final : public HostServices {
 public:
  std::optional<int> frontmost;

  std::optional<int> frontmost_pid() override { return frontmost; }
  void restore_frontmost(int pid) override { note("restore " + std::to_string(pid)); }
  void control_music(const std::string& application, protocol::MediaAction action) override {
    // Indexed by the numeric value of the action, so this order must match the order of the
    // enumerators.
    static constexpr const char* kActions[] = {"play_pause", "next_track", "previous_track", "resume"};
    note("music " + application + " " + kActions[static_cast<int>(action)]);
  }
  void resume_last_music() override { note("resume"); }
  std::expected<void, Error> open_recovery() override {
    note("recovery");
    return {};
  }

  // One text per call, e.g. "restore 42", "music Spotify next_track", "resume", "recovery".
  std::vector<std::string> calls() const {
    // Returns a copy made under the lock, so the caller can compare it while other threads still
    // add calls.
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Keeps each pushed message as its raw text, which lets tests compare exact bytes. The typed views
// below parse all texts again on every call and keep their order.
struct RecordingOutbox final : Outbox {
  std::vector<std::string> texts;
  void push(std::string text) override { texts.push_back(std::move(text)); }

  std::vector<protocol::ServerMessage> messages() const {
    std::vector<protocol::ServerMessage> out;
    for (const auto& text : texts) out.push_back(*protocol::ServerMessage::from_json(text));
    return out;
  }
  std::vector<std::string> tags() const {
    std::vector<std::string> out;
    for (const auto& m : messages()) out.emplace_back(m.tag());
    return out;
  }
  // The messages of one type, in order.
  template <class T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (const auto& m : messages()) {
      if (const auto* found = std::get_if<T>(&m)) out.push_back(*found);
    }
    return out;
  }
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& e : of<protocol::server::Error>()) out.push_back(e.message);
    return out;
  }
  void clear() { texts.clear(); }
};

// The id also serves as title and as the end of the command: "quiz" would run /bin/quiz. With the
// fake launcher the command is recorded, not run.
inline protocol::GameMeta game_with_launch(std::string id) {
  protocol::GameMeta meta;
  meta.id = id;
  meta.title = id;
  meta.min_players = 1;
  meta.max_players = 4;
  meta.launch = protocol::LaunchSpec{.command = "/bin/" + id};
  return meta;
}

inline protocol::ClientMessage parse(std::string_view json) {
  auto message = protocol::ClientMessage::from_json(json);
  EXPECT_TRUE(message) << json;
  return *message;
}

// Holds one host together with the fakes it depends on. The host gets a plain pointer to the
// clock, so the clock is declared before it and thus destroyed after it.
struct HostTest : ::testing::Test {
  std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
  platform::ManualClock clock;
  std::unique_ptr<Shared> shared;

  // What the host told the install queue, when started with one.
  std::optional<channel::Receiver<installer::PrewarmSignal>> prewarm_signals;

  // May be called again within a test to replace the host by a fresh one. The launcher and the
  // clock carry over, with their recorded children and advanced time. The signals can be read only
  // after a start that asked for them.
  void start(std::vector<protocol::GameMeta> library, std::string secret = "", bool with_prewarm = false) {
    std::optional<installer::PrewarmHandle> prewarm;
    if (with_prewarm) {
      auto [handle, signals] = installer::prewarm_channel();
      prewarm = std::move(handle);
      prewarm_signals = std::move(signals);
    }
    HostSeams seams;
    seams.launcher = launcher;
    seams.clock = &clock;
    seams.web_secret = std::move(secret);
    shared = std::make_unique<Shared>(std::move(library), "127.0.0.1:7912", std::move(prewarm), std::move(seams));
  }
  // The signals sent to the install queue since the last call, as text:
  // "prioritize {game}" or "players {n}".
  std::vector<std::string> prewarm_told() {
    std::vector<std::string> out;
    while (auto signal = prewarm_signals->try_recv()) {
      if (const auto* p = std::get_if<installer::Prioritize>(&*signal)) {
        out.push_back("prioritize " + p->game);
      } else {
        out.push_back("players " + std::to_string(std::get<installer::SetPlayers>(*signal).players));
      }
    }
    return out;
  }

  // The test's end of one connection. After a hello exactly one of registration and refusal is
  // set.
  struct Client {
    std::shared_ptr<RecordingOutbox> outbox = std::make_shared<RecordingOutbox>();
    std::optional<Registration> registration;
    std::optional<HelloRefusal> refusal;
  };

  Client hello(std::string_view json) {
    Client client;
    auto message = parse(json);
    auto registered = register_hello(*shared, std::get<protocol::client::Hello>(message), client.outbox);
    if (registered) {
      client.registration = *registered;
    } else {
      client.refusal = registered.error();
    }
    return client;
  }
  // Needs a client whose hello was accepted. The message is handled by a direct call on the test's
  // thread, and replies to the client go to its outbox.
  void say(Client& client, std::string_view json) {
    handle_message(*shared, parse(json), *client.registration, client.outbox);
  }
};

}  // namespace joviad::daemon::testing
