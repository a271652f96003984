// The cloud phone relay: the bundle of a game's phone screen, and relaying
// both ways between a TLS stand-in for the cloud and the companion hub.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "joviad/cloud_bridge/phone_relay.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "net/queue.hpp"
#include "test_support/https_server.hpp"
#include "test_support/temp_dir.hpp"

namespace joviad::local_web::cloud::companion {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds the screen of game "g1" with `root` as its bundle folder. Passing std::nullopt for
// `entry` gives a screen without a web page, which `bundle` refuses.
protocol::CompanionScreen screen_at(const fs::path& root, std::optional<std::string> entry = "index.html") {
  return {.game = "g1", .entry = std::move(entry), .root = root.string()};
}

// Turns the outcome into one comparable string: the error text, or "" when the bundle was made. A
// table row expecting "" is therefore a case that must be accepted.
std::string bundle_error(const protocol::CompanionScreen& screen) {
  auto made = bundle(screen, "s", "t");
  return made ? "" : made.error().text;
}

TEST(PhoneBundle, CarriesThePageFilesOnly) {
  test_support::TempDir dir;
  dir.write("index.html", "abc");
  dir.write("img/a-b_c.PNG", "x");  // upper-case extension: left out
  dir.write("notes.txt", "x");      // unlisted extension: left out
  // Exactly kMaxBundleFile bytes is still accepted; the refusal table below tries the same limit
  // plus one byte, so the two tests pin both sides of it.
  dir.write("img/logo.png", std::string(kMaxBundleFile, 'p'));
  auto made = bundle(screen_at(dir.path()), "0000-session", "Game One");
  ASSERT_TRUE(made) << made.error().text;
  const auto& files = made->find("files")->as_object();
  ASSERT_EQ(files.size(), 2u);
  // Keys are full relative paths with forward slashes. "img/logo.png" comes ahead of "index.html"
  // because 'm' sorts before 'n'.
  EXPECT_EQ(files[0].key, "img/logo.png");
  EXPECT_EQ(files[1].key, "index.html");
  // The contents travel as base64: the three bytes "abc" become the four characters "YWJj", with
  // no padding.
  EXPECT_EQ(files[1].value.as_string(), "YWJj");
  // Drops the large logo, the first entry, so that the rest can be compared as one literal. That
  // comparison also pins the order of the top-level keys.
  made->find("files")->as_object().erase(made->find("files")->as_object().begin());
  EXPECT_EQ(json::to_compact(*made),
            R"({"game":"g1","session":"0000-session","title":"Game One","entry":"index.html","files":{"index.html":"YWJj"}})");
}

TEST(PhoneBundle, RefusesWhatItCannotSendWhole) {
  struct Row {
    std::string name;
    std::function<void(const test_support::TempDir&)> make;
    std::string failure;
    // Rows that leave this out ask for index.html, which the loop writes for each of them; the
    // last two rows override it.
    std::optional<std::string> entry = "index.html";
  };
  std::string deep = "a/b/c/d/e/f/g/h/i/j/k/l";  // 12 folder levels
  const std::vector<Row> rows = {
      {"file one byte too large", [](auto& d) { d.write("big.js", std::string(kMaxBundleFile + 1, 'x')); },
       "Phone bundle file too large"},
      {"space in a name", [](auto& d) { d.write("a b.js", "x"); }, "Invalid bundle filename"},
      {"12 levels", [&](auto& d) { d.write(deep + "/x.js", "x"); }, ""},
      {"13 levels", [&](auto& d) { d.write(deep + "/m/x.js", "x"); }, "Phone bundle nesting too deep"},
      {"symbolic link", [](auto& d) { fs::create_symlink(d / "index.html", d / "sub" / "link.txt"); },
       "Phone bundles cannot contain symlinks"},
      {"more than 2 MiB of base64",
       [](auto& d) {
         // Six files, each exactly at the per-file limit, so none is refused for its own size and
         // the refusal has to come from the total. Base64 adds a third: every 3 bytes take 4
         // characters.
         for (char c : std::string("abcdef")) d.write(std::string(1, c) + ".js", std::string(kMaxBundleFile, 'x'));
       },
       "Phone bundle too large"},
      {"129 files",
       [](auto& d) {
         // These 128 files and the index.html that the loop below has already written make 129.
         for (int i = 0; i < 128; ++i) d.write("f" + std::to_string(i) + ".js", "x");
       },
       "Phone bundle too large"},
      {"entry not among the files", [](auto&) {}, "Phone bundle entry is missing", "missing.html"},
      {"no entry", [](auto&) {}, "No web phone screen declared", std::nullopt},
  };
  for (const auto& row : rows) {
    test_support::TempDir dir;
    dir.write("index.html", "<p>");
    // The symlink row needs this folder, since create_symlink does not create parent folders. The
    // link there ends in .txt, an extension that would be left out as a plain file, so links are
    // refused whatever their extension.
    fs::create_directories(dir / "sub");
    row.make(dir);
    EXPECT_EQ(bundle_error(screen_at(dir.path(), row.entry)), row.failure) << row.name;
  }
  test_support::TempDir dir;
  // An empty root gets its own message instead of being reported as a relative path.
  EXPECT_EQ(bundle_error({.game = "g1", .entry = "index.html"}), "No phone bundle root");
  EXPECT_EQ(bundle_error(screen_at("relative/root")), "Phone bundle root must be absolute");
  EXPECT_EQ(bundle_error(screen_at(dir / "gone")), "Cannot resolve phone bundle");
}

TEST(PhoneBundle, RelayAddressFollowsTheOriginsScheme) {
  EXPECT_EQ(relay_url("https://cloud.example:8443"), "wss://cloud.example:8443/v1/lobbies/companion");
  EXPECT_EQ(relay_url("http://127.0.0.1:9"), "ws://127.0.0.1:9/v1/lobbies/companion");
}

// ---------------------------------------------------------------------------
// Relaying.

// The cloud's end: each connection's thread takes the test's steps one at a
// time, so the test speaks for the cloud.
class CloudEnd {
 public:
  // Shared by the test's thread, which queues steps, and the connection's thread in `serve`, which
  // runs them. `mutex` guards `steps` and `ended`; `authorization` is set before the link is
  // published and not changed afterwards, so it is read without the lock.
  struct Link {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void(test_support::WebSocketPeer&)>> steps;
    bool ended = false;
    std::string authorization;

    // Runs `step` on the connection's thread and waits for it.
    template <class T>
    T on(std::function<T(test_support::WebSocketPeer&)> step) {
      // Held by shared_ptr for two reasons: std::function needs a copyable callable and a promise
      // can only be moved, and a step that runs after the wait below has timed out still needs a
      // live promise to fill.
      auto done = std::make_shared<std::promise<T>>();
      auto result = done->get_future();
      {
        std::lock_guard lock(mutex);
        steps.push_back([step, done](test_support::WebSocketPeer& peer) { done->set_value(step(peer)); });
      }
      wake.notify_all();
      if (result.wait_for(15s) != std::future_status::ready) {
        // The recorded failure matters because T{} looks like a real answer: for `receive` it is
        // an empty optional, the same as a connection that ended.
        ADD_FAILURE() << "the cloud's end did not finish its step";
        return T{};
      }
      return result.get();
    }
    bool send(const std::string& text) {
      return on<bool>([text](test_support::WebSocketPeer& peer) { return peer.send(text, false); });
    }
    // The next frame the relay sends; none once it ended the connection.
    std::optional<std::string> receive() {
      return on<std::optional<std::string>>([](test_support::WebSocketPeer& peer) -> std::optional<std::string> {
        auto message = peer.receive();
        if (!message) return std::nullopt;
        return message->payload;
      });
    }
  };

  // Runs on the connection's own thread and keeps the connection in use until `end_all`. The link
  // is shared, so a test may go on holding it after this returns.
  void serve(test_support::WebSocketPeer& peer) {
    auto link = std::make_shared<Link>();
    link->authorization = peer.request().header("authorization").value_or("");
    {
      std::lock_guard lock(mutex_);
      links_.push_back(link);
    }
    changed_.notify_all();
    for (;;) {
      std::function<void(test_support::WebSocketPeer&)> step;
      {
        std::unique_lock lock(link->mutex);
        link->wake.wait(lock, [&] { return link->ended || !link->steps.empty(); });
        // The wait ends with an empty queue only when `ended` is set. Steps queued before the end
        // are still run first, so a caller waiting in `on` gets its result.
        if (link->steps.empty()) return;
        step = std::move(link->steps.front());
        link->steps.pop_front();
      }
      // Runs with the link's mutex released: a step may block in peer.receive(), and `end_all` and
      // `on` must be able to take the mutex meanwhile.
      step(peer);
    }
  }

  // The n-th connection (from 0), once it is open.
  std::shared_ptr<Link> connection(std::size_t n) {
    // Links are appended and not removed, so an index keeps naming the same connection even after
    // it has ended. A null result means that 20 seconds passed without it.
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 20s, [&] { return links_.size() > n; })) return nullptr;
    return links_[n];
  }
  std::size_t connections() {
    std::lock_guard lock(mutex_);
    return links_.size();
  }
  void end_all() {
    std::lock_guard lock(mutex_);
    for (auto& link : links_) {
      {
        std::lock_guard inner(link->mutex);
        // Set under the link's mutex so that the change cannot fall between the check and the
        // sleep in `serve`, where the wake-up would be lost.
        link->ended = true;
      }
      link->wake.notify_all();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Link>> links_;
};

// Repeats one hex digit eight times: player('a') is aaaaaaaa-0000-4000-8000-000000000000, the same
// id that the frames below spell out. The parse result is dereferenced unchecked, so `c` must give
// a valid id.
protocol::PlayerId player(char c) { return *protocol::PlayerId::parse(std::string(8, c) + "-0000-4000-8000-000000000000"); }

class PhoneRelay : public test_support::HttpsSuite {
 protected:
  void SetUp() override {
    HttpsSuite::SetUp();
    cloud_ = std::make_shared<CloudEnd>();
    // The handler captures its own shared_ptr, so the CloudEnd lives as long as the handler does,
    // independently of the fixture's member.
    server_->serve_websocket("/v1/lobbies/companion", [cloud = cloud_](test_support::WebSocketPeer& peer) {
      cloud->serve(peer);
    });
    // Only players a and b are bound; the tests use player c as one the relay must not accept.
    state_.with([](ServerState& s) { s.bindings = {{"cloud_a", player('a')}, {"local_b", player('b')}}; });
    // What the hub sends the daemon, in order.
    auto strand = asio::make_strand(io_);
    // The queue and the coroutine that drains it share one strand, because two threads run the
    // io_context and could otherwise resume them side by side.
    daemon_ = std::make_shared<net::OutgoingQueue>(strand);
    hub().set_daemon(daemon_);
    asio::co_spawn(strand, drain(), asio::detached);
    CloudLink link{.origin = server_->url(""), .token = [] { return std::optional<std::string>("tok"); },
                   .pause = 300ms};
    // As the poll loop starts it: on the io_context itself, served by two threads.
    asio::co_spawn(io_, run_link(std::move(link), state_), asio::detached);
    // Started last, so the route, the bindings and the daemon queue are in place before any
    // coroutine runs.
    threads_[0] = std::thread([this] { io_.run(); });
    threads_[1] = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // Comes first so that `serve` returns and the server's connection threads are free before the
    // base class shuts down. Stopping the io_context then lets run() return although the
    // coroutines have not finished, and the joins end all use of the members.
    cloud_->end_all();
    io_.stop();
    for (auto& thread : threads_) thread.join();
    HttpsSuite::TearDown();
  }

  // Returns a Hub by value. The fixture relies on such copies acting on the same underlying hub:
  // what set_daemon does through one temporary must be seen by later calls.
  local_web::companion::Hub hub() { return state_.with([](ServerState& s) { return s.hub; }); }

  // The party running `game`, whose screen lies in the sandbox.
  void run_game(const std::string& game, std::optional<std::string> entry = "index.html") {
    std::error_code ignored;
    fs::create_directories(sandbox_ / game, ignored);
    // The temporary stream closes at the end of this statement, so the page is completely written
    // before update_party announces it.
    std::ofstream(sandbox_ / game / "index.html") << "<p>" << game;
    protocol::PartySnapshot party;
    protocol::SessionInfo session;
    // The last character of the name must be a hex digit: "g1" gives a session id starting
    // 11111111 and "g2" one starting 22222222. Running the same game again keeps its session id.
    session.id = *protocol::SessionId::parse(std::string(8, game.back()) + "-1111-4000-8000-000000000000");
    session.game = game;
    party.active_session = session;
    party.companions.push_back({.game = game, .entry = std::move(entry), .root = (sandbox_ / game).string()});
    hub().update_party(std::move(party));
  }

  // The daemon's messages that arrived so far, from the `from`-th on.
  std::vector<json::Value> to_daemon(std::size_t count, std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    // On a timeout the result is simply shorter. Everything after `from` is returned, even beyond
    // `count`, so the callers' exact size checks notice missing messages and also extra ones that
    // have already arrived.
    changed_.wait_for(lock, 15s, [&] { return sent_.size() >= from + count; });
    std::vector<json::Value> out;
    for (std::size_t i = from; i < sent_.size(); ++i) out.push_back(*json::parse(sent_[i]));
    return out;
  }
  std::size_t daemon_count() {
    std::lock_guard lock(mutex_);
    return sent_.size();
  }

  asio::awaitable<void> drain() {
    for (;;) {
      const auto* batch = co_await daemon_->take();
      if (!batch) co_return;
      {
        // The lock's scope closes before the next co_await. The coroutine may resume on the other
        // thread, and a std::mutex must be unlocked by the thread that locked it.
        std::lock_guard lock(mutex_);
        for (const auto& text : *batch) sent_.push_back(*text);
      }
      changed_.notify_all();
    }
  }

  asio::io_context io_;
  std::thread threads_[2];
  SharedState state_{ServerState::fresh("127.0.0.1:1", "")};
  std::shared_ptr<CloudEnd> cloud_;
  std::shared_ptr<net::OutgoingQueue> daemon_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_ and only appended to, so the positions the test passes as `from` stay valid.
  std::vector<std::string> sent_;
};

// `rest` is pasted in unescaped before the closing brace and must bring its own leading comma:
// frame("message", "c1", R"(,"data":3)") gives {"type":"message","connection":"c1","data":3}.
std::string frame(std::string_view type, std::string_view connection, std::string_view rest = "") {
  return R"({"type":")" + std::string(type) + R"(","connection":")" + std::string(connection) + "\"" +
         std::string(rest) + "}";
}

TEST_F(PhoneRelay, RelaysBothWaysAndBoundsThePhones) {
  // A screen for a native app only: nothing to relay.
  run_game("g1", std::nullopt);
  // Longer than three of the link's 300 ms pauses, so the relay has had several chances to connect
  // wrongly.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(cloud_->connections(), 0u);

  run_game("g1");
  auto link = cloud_->connection(0);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->authorization, "Bearer tok");
  auto first = json::parse(link->receive().value_or(""));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->find("game")->as_string(), "g1");
  // The decoded text is "<p>g1", which `run_game` wrote.
  EXPECT_EQ(json::to_compact(*first->find("files")), R"({"index.html":"PHA+ZzE="})");

  const std::string a = R"(,"player":"aaaaaaaa-0000-4000-8000-000000000000")";
  // Ignored: an unbound player, a malformed player, an over-long id.
  ASSERT_TRUE(link->send(frame("connect", "x1", R"(,"player":"cccccccc-0000-4000-8000-000000000000")")));
  ASSERT_TRUE(link->send(frame("connect", "x2", R"(,"player":"not-a-uuid")")));
  ASSERT_TRUE(link->send(frame("connect", std::string(65, 'x'), a)));
  ASSERT_TRUE(link->send("not json"));
  ASSERT_TRUE(link->send(frame("connect", "c1", a)));
  auto presence = to_daemon(1);
  ASSERT_EQ(presence.size(), 1u);
  EXPECT_EQ(presence[0].find("type")->as_string(), "companion_presence");

  // A phone's message reaches the daemon as its player's.
  ASSERT_TRUE(link->send(frame("message", "c1", R"(,"data":{"tap":1})")));
  // x1 was never registered, so this leaves no trace: the two messages read below are both from
  // c1, the second with null because its frame has no data.
  ASSERT_TRUE(link->send(frame("message", "x1", R"(,"data":2)")));
  ASSERT_TRUE(link->send(frame("message", "c1")));
  auto relayed = to_daemon(2, 1);
  ASSERT_EQ(relayed.size(), 2u);
  EXPECT_EQ(json::to_compact(*relayed[0].find("data")), R"({"tap":1})");
  EXPECT_EQ(relayed[0].find("player_id")->as_string(), "aaaaaaaa-0000-4000-8000-000000000000");
  EXPECT_EQ(relayed[0].find("game")->as_string(), "g1");
  EXPECT_TRUE(relayed[1].find("data")->is_null());

  // At most 32 phones; a repeated id is no new phone. The game's message to
  // every phone of the game comes back once per phone.
  for (int i = 1; i <= 33; ++i) ASSERT_TRUE(link->send(frame("connect", "c" + std::to_string(i), a)));
  // One presence and two messages had arrived before the loop. c1 is a repeat and c33 is over the
  // limit, so c2 to c32 add 31: 3 + 31 = 34, that is 32 presences and 2 messages.
  EXPECT_EQ(to_daemon(32 + 2).size(), 34u);
  hub().deliver("g1", std::nullopt, json::Value(json::Object{{"n", 1}}));
  // A set, because the order among phones is not checked; 32 distinct ids from 32 frames show that
  // no phone was served twice.
  std::set<std::string> reached;
  for (int i = 0; i < 32; ++i) {
    auto sent = json::parse(link->receive().value_or(""));
    ASSERT_TRUE(sent);
    EXPECT_EQ(json::to_compact(*sent->find("data")), R"({"n":1})");
    reached.insert(sent->find("connection")->as_string());
  }
  EXPECT_EQ(reached.size(), 32u);
  EXPECT_FALSE(reached.contains("c33"));

  // A departure unregisters its phone; an unknown one does nothing.
  ASSERT_TRUE(link->send(frame("disconnect", "zz")));
  ASSERT_TRUE(link->send(frame("disconnect", "c32")));
  // Positions 0 to 33 are taken by the 34 messages above, so c32's departure is number 34.
  auto left = to_daemon(1, 34);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(json::to_compact(*left[0].find("connected")), "false");

  // An unbound player's phone stays but its messages are dropped (frames are
  // taken in order: the next message, once bound again, is the first to pass).
  state_.with([](ServerState& s) { s.bindings.erase("cloud_a"); });
  ASSERT_TRUE(link->send(frame("message", "c1", R"(,"data":3)")));
  hub().deliver("g1", player('a'), json::Value(7));
  // 31 phones remain after c32 left. All belong to player a, and reaching each of them shows that
  // losing the binding did not unregister them.
  for (int i = 0; i < 31; ++i) {
    auto still = json::parse(link->receive().value_or(""));
    ASSERT_TRUE(still);
    EXPECT_EQ(json::to_compact(*still->find("data")), "7");
  }
  // A departure sent after the dropped message shows the relay has taken that
  // message before the player is bound again.
  ASSERT_TRUE(link->send(frame("disconnect", "c31")));
  // Had the message with data 3 been relayed, it would stand at position 35 in place of this
  // departure.
  auto taken = to_daemon(1, 35);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(json::to_compact(*taken[0].find("connected")), "false");
  state_.with([](ServerState& s) { s.bindings["cloud_a"] = player('a'); });
  ASSERT_TRUE(link->send(frame("message", "c2", R"(,"data":4)")));
  auto after = to_daemon(1, 36);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(json::to_compact(*after[0].find("data")), "4");

  // Another game: the connection ends, every phone is unregistered, and the
  // new game's screen gets a connection of its own.
  run_game("g2");
  // An empty result here means the relay closed the connection; a mere timeout would have recorded
  // a failure inside `on`.
  EXPECT_FALSE(link->receive());
  // Index 1, as the ended first link still holds index 0.
  auto second = cloud_->connection(1);
  ASSERT_TRUE(second);
  auto bundle2 = json::parse(second->receive().value_or(""));
  ASSERT_TRUE(bundle2);
  EXPECT_EQ(bundle2->find("game")->as_string(), "g2");
}

}  // namespace
}  // namespace joviad::local_web::cloud::companion
