// The daemon under hostile peers, measured from outside: its resident
// memory while peers do not read or flood it, its descriptors running out,
// and an upgrade request that never ends.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>

#include "net/client.hpp"
#include "soak_daemon.hpp"
#include "test_support/eventually.hpp"

namespace soak {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::size_t kRssLimit = 200 * kMiB;
constexpr std::string_view kHello = R"({"type":"hello","role":"overlay"})";

bool is_party_state(const std::string& text) { return text.starts_with(R"({"type":"party_state")"); }

// The id of the player with this name in a party_state text (players are
// written with "id" first, then "name").
std::string player_id(const std::string& text, const std::string& name) {
  auto at = text.find(R"(","name":")" + name + '"');
  if (at == std::string::npos || at < 36) return "";
  return text.substr(at - 36, 36);
}

// An overlay that reads everything at once on a thread of its own and keeps
// what it needs of each party_state: a hash of its bytes and whether it
// holds a given marker.
class FastOverlay {
 public:
  explicit FastOverlay(const std::string& addr, net::Framing framing, std::size_t message_limit = net::kMessageLimit) {
    auto client = net::BlockingClient::connect(addr, framing, {.path = "/", .origin = {}, .message_limit = message_limit});
    if (!client) {
      ADD_FAILURE() << client.error().message;
      return;
    }
    client_.emplace(std::move(*client));
    EXPECT_TRUE(client_->write(std::string(kHello)));
    auto welcome = client_->read();
    EXPECT_TRUE(welcome && *welcome && (*welcome)->find(R"("type":"welcome")") != std::string::npos);
    thread_ = std::thread([this] { read_all(); });
  }
  ~FastOverlay() { close(); }

  net::BlockingClient& client() { return *client_; }

  // Waits until a party_state for which `wanted` holds came; its text.
  std::string await(const std::function<bool(const std::string&)>& wanted, std::chrono::milliseconds patience = 20s) {
    std::unique_lock lock(mutex_);
    std::string found;
    changed_.wait_for(lock, patience, [&] {
      for (; checked_ < pending_.size(); ++checked_) {
        if (wanted(pending_[checked_])) {
          found = pending_[checked_];
          pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(checked_) + 1);
          checked_ = 0;
          return true;
        }
      }
      pending_.clear();
      checked_ = 0;
      return closed_;
    });
    return found;
  }

  // The hashes of the party_states seen since the first that held the mark.
  std::vector<std::size_t> hashes_since_mark() {
    std::lock_guard lock(mutex_);
    return {hashes_.begin() + static_cast<std::ptrdiff_t>(std::min(first_marked_, hashes_.size())), hashes_.end()};
  }
  void mark(std::string marker) {
    std::lock_guard lock(mutex_);
    marker_ = std::move(marker);
  }

  void close() {
    if (!client_) return;
    closing_ = true;
    client_->close();
    if (thread_.joinable()) thread_.join();
    client_.reset();
  }

 private:
  void read_all() {
    while (!closing_) {
      auto message = client_->read(60s);
      std::lock_guard lock(mutex_);
      if (!message || !*message) {
        closed_ = true;
        changed_.notify_all();
        return;
      }
      if (!is_party_state(**message)) continue;
      if (!marker_.empty() && first_marked_ == SIZE_MAX && (*message)->find(marker_) != std::string::npos) {
        first_marked_ = hashes_.size();
      }
      hashes_.push_back(std::hash<std::string>{}(**message));
      if (keep_texts_) pending_.push_back(std::move(**message));
      changed_.notify_all();
    }
  }

  std::optional<net::BlockingClient> client_;
  std::thread thread_;
  std::atomic<bool> closing_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> pending_;  // texts not yet looked at by await()
  std::size_t checked_ = 0;
  std::vector<std::size_t> hashes_;
  std::string marker_;
  std::size_t first_marked_ = SIZE_MAX;
  bool closed_ = false;

 public:
  std::atomic<bool> keep_texts_ = false;  // only the commander keeps whole texts
};

// An overlay that says hello and then never reads.
std::unique_ptr<RawPeer> stuck_overlay(const std::string& addr) {
  auto peer = std::make_unique<RawPeer>(addr);
  peer->socket().set_option(boost::asio::socket_base::receive_buffer_size(64 * 1024));
  peer->send(std::string(kHello) + "\n");
  return peer;
}

std::string name_for(int i) { return "n" + std::to_string(i) + "-" + std::string(300, 'x'); }

TEST(Soak, AnOverlayThatNeverReadsCostsLittleWhileFastOnesGetEveryPartyState) {
  Daemon daemon;
  ASSERT_FALSE(daemon.addr().empty());
  FastOverlay commander(daemon.addr(), net::Framing::lines);
  commander.keep_texts_ = true;
  FastOverlay lines(daemon.addr(), net::Framing::lines);
  FastOverlay ws(daemon.addr(), net::Framing::websocket);
  auto stuck = stuck_overlay(daemon.addr());
  std::this_thread::sleep_for(200ms);
  const std::size_t idle = daemon.rss();

  for (auto* overlay : {&commander, &lines, &ws}) overlay->mark(name_for(0));
  ASSERT_TRUE(commander.client().write(R"({"type":"join_party","name":"j"})"));
  std::string id = player_id(commander.await([](const std::string& t) { return !player_id(t, "j").empty(); }), "j");
  ASSERT_FALSE(id.empty());
  // 2,000 renames, each sent once the party shows the one before: a client
  // at an honest pace.
  for (int i = 0; i < 2000; ++i) {
    std::string name = name_for(i);
    ASSERT_TRUE(commander.client().write(R"({"type":"rename_player","player_id":")" + id + R"(","name":")" + name + R"("})"));
    std::string want = R"(","name":")" + name + '"';
    ASSERT_FALSE(commander.await([&](const std::string& t) { return t.find(want) != std::string::npos; }).empty())
        << "no party_state after rename " << i;
  }
  std::size_t peak = daemon.peak_rss();
  EXPECT_LT(peak, kRssLimit) << "idle " << idle / kMiB << " MiB";

  // Every overlay that reads saw the commander's party_states in their
  // order, ending with the last. A reader that falls behind (a busy machine
  // starves its thread) may find older states replaced by newer ones in its
  // queue, so it sees a subsequence: never a state out of order, an unknown
  // one, or not the last.
  auto expected = commander.hashes_since_mark();
  EXPECT_GE(expected.size(), 2000u);
  auto until_complete = [&](FastOverlay& overlay) {
    test_support::eventually([&] {
      auto seen = overlay.hashes_since_mark();
      return !seen.empty() && seen.back() == expected.back();
    });
    return overlay.hashes_since_mark();
  };
  auto in_order = [&](const std::vector<std::size_t>& seen) {
    auto next = expected.begin();
    for (auto hash : seen) {
      next = std::find(next, expected.end(), hash);
      if (next == expected.end()) return false;
      ++next;
    }
    return !seen.empty() && seen.back() == expected.back();
  };
  for (auto* overlay : {&lines, &ws}) {
    auto seen = until_complete(*overlay);
    EXPECT_TRUE(in_order(seen)) << seen.size() << " party_states seen of " << expected.size();
  }

  stuck.reset();
  std::size_t after = daemon.await_rss_at_most(2 * idle, 10s);
  EXPECT_LE(after, 2 * idle) << "idle " << idle / kMiB << " MiB, peak " << peak / kMiB << " MiB";
  EXPECT_TRUE(daemon.running());
}

TEST(Soak, AClientThatFloodsWithoutReadingIsPacedByItsReplies) {
  Daemon daemon;
  ASSERT_FALSE(daemon.addr().empty());
  FastOverlay bystander(daemon.addr(), net::Framing::lines);
  std::this_thread::sleep_for(200ms);
  const std::size_t idle = daemon.rss();

  // Each of these small lines is answered with a long error (the list of
  // every message type).
  auto flooder = stuck_overlay(daemon.addr());
  flooder->socket().non_blocking(true);
  std::string burst;
  for (int i = 0; i < 1000; ++i) burst += R"({"type":"zz"})" "\n";
  std::size_t sent = 0;
  for (auto end = std::chrono::steady_clock::now() + 4s; std::chrono::steady_clock::now() < end;) {
    boost::system::error_code ec;
    std::size_t n = flooder->socket().write_some(boost::asio::buffer(burst.data() + sent % burst.size(), burst.size() - sent % burst.size()), ec);
    if (ec == boost::asio::error::would_block) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    ASSERT_FALSE(ec) << ec.message();
    sent += n;
  }
  std::size_t peak = daemon.peak_rss();
  EXPECT_LT(peak, kRssLimit) << "after " << sent / kMiB << " MiB of commands";
  // The daemon still serves everyone else.
  bystander.keep_texts_ = true;
  ASSERT_TRUE(bystander.client().write(R"({"type":"join_party","name":"b"})"));
  EXPECT_FALSE(bystander.await([](const std::string& t) { return !player_id(t, "b").empty(); }, 10s).empty());

  flooder.reset();
  std::size_t after = daemon.await_rss_at_most(2 * idle, 10s);
  EXPECT_LE(after, 2 * idle) << "idle " << idle / kMiB << " MiB, peak " << peak / kMiB << " MiB";
}

TEST(Soak, AHugePlayerNameKeepsBothBounds) {
  Daemon daemon;
  ASSERT_FALSE(daemon.addr().empty());
  constexpr std::size_t kLimit = 64 * kMiB;
  FastOverlay commander(daemon.addr(), net::Framing::lines, kLimit);
  commander.keep_texts_ = true;
  FastOverlay reader(daemon.addr(), net::Framing::websocket, kLimit);
  reader.keep_texts_ = true;
  auto stuck = stuck_overlay(daemon.addr());
  std::this_thread::sleep_for(200ms);
  const std::size_t idle = daemon.rss();

  std::string huge(15 * kMiB, 'h');
  ASSERT_TRUE(commander.client().write(R"({"type":"join_party","name":")" + huge + R"("})"));

  // Each join makes every party_state some 31 MB long.
  for (int i = 1; i <= 6; ++i) {
    std::string name = "s" + std::to_string(i);
    ASSERT_TRUE(commander.client().write(R"({"type":"join_party","name":")" + name + R"("})"));
    auto party = commander.await([&](const std::string& t) { return !player_id(t, name).empty(); }, 60s);
    ASSERT_FALSE(party.empty()) << "no party_state with " << name;
    EXPECT_GT(party.size(), 30 * kMiB);
  }
  auto last = reader.await([](const std::string& t) { return !player_id(t, "s6").empty(); }, 60s);
  EXPECT_FALSE(last.empty()) << "a reading overlay missed the last party_state";
  // Building one snapshot holds the name several times over (some 240 MiB
  // with no slow peer at all); the overlay that never reads may add no more
  // than its bound of 64 MiB, not a snapshot per change.
  std::size_t peak = daemon.peak_rss();
  EXPECT_LT(peak, 2 * kRssLimit - 50 * kMiB) << "idle " << idle / kMiB << " MiB";
  stuck.reset();
  commander.close();
  reader.close();
  EXPECT_TRUE(daemon.running());
}

TEST(Soak, RunningOutOfDescriptorsPausesAcceptingOnly) {
  Daemon daemon("-n 256");
  ASSERT_FALSE(daemon.addr().empty());
  FastOverlay settled(daemon.addr(), net::Framing::lines);
  settled.keep_texts_ = true;

  auto colon = daemon.addr().rfind(':');
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(daemon.addr().substr(colon + 1))));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> attempts;
  for (int i = 0; i < 400; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);  // EINPROGRESS; some never get through
    attempts.push_back(fd);
  }
  EXPECT_TRUE(daemon.await_log("accepting connections paused", 10s)) << daemon.log();
  EXPECT_TRUE(daemon.running());
  // A connection made before goes on as before.
  ASSERT_TRUE(settled.client().write(R"({"type":"join_party","name":"early"})"));
  EXPECT_FALSE(settled.await([](const std::string& t) { return !player_id(t, "early").empty(); }, 10s).empty());

  for (int fd : attempts) ::close(fd);
  auto late = net::BlockingClient::connect(daemon.addr(), net::Framing::lines);
  ASSERT_TRUE(late) << late.error().message;
  ASSERT_TRUE(late->write(std::string(kHello)));
  auto welcome = late->read(20s);
  ASSERT_TRUE(welcome && *welcome) << (welcome ? "closed" : welcome.error().message);
  EXPECT_THAT(**welcome, HasSubstr(R"("type":"welcome")"));
  EXPECT_TRUE(daemon.running());
}

TEST(Soak, TheOpenFileLimitIsRaisedToTheHardOneAtStart) {
  Daemon daemon("-Sn 256");
  ASSERT_FALSE(daemon.addr().empty());
  std::istringstream line(daemon.limits("Max open files").substr(std::string_view("Max open files").size()));
  std::string soft, hard;
  line >> soft >> hard;
  EXPECT_EQ(soft, hard);
  EXPECT_NE(soft, "256");
}

TEST(Soak, AnUpgradeRequestThatNeverEndsIsCutOff) {
  Daemon daemon;
  ASSERT_FALSE(daemon.addr().empty());
  RawPeer plain(daemon.addr());
  // A plain-line client whose first line happens to start with "GET ".
  plain.send("GET nonsense\n" + std::string(kHello) + "\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(plain.closed_within(20s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 12s);
  EXPECT_TRUE(daemon.await_log("WebSocket handshake: no complete upgrade request within 10000 ms", 5s)) << daemon.log();
}

}  // namespace
}  // namespace soak
