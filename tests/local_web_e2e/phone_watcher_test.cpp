// The phone watcher against a real daemon: linked phones are reported, and a
// phone-seat player whose phone is gone leaves the party after 10 s.
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "joviad/local_web/companion/hub.hpp"
#include "joviad/local_web/phones/phones.hpp"
#include "scenario.hpp"

namespace e2e {
namespace {

namespace asio = boost::asio;
using joviad::local_web::ServerState;
using joviad::local_web::SharedState;
using joviad::protocol::PlayerId;

// Runs the phone code inside the test process, on its own io_context thread, against a separate
// daemon. Tests can therefore edit the server state directly and see the effect in the daemon's
// party.
class PhoneWatcher : public DaemonTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start({}));
    state_.emplace(ServerState::fresh(daemon().addr(), ""));
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // Stopping comes before joining: the work guard keeps run() from returning by itself, so the
    // join would otherwise wait forever.
    io_.stop();
    thread_.join();
    DaemonTest::TearDown();
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    // Blocks the test thread until the coroutine has finished on thread_, and rethrows what it
    // threw. Calling this from a coroutine on io_ would deadlock, since that one thread would wait
    // for itself.
    return asio::co_spawn(asio::make_strand(io_), std::move(task), asio::use_future).get();
  }
  void start_watching() {
    auto hub = state_->with([](ServerState& s) { return s.hub; });
    // Both coroutines are detached, so nothing waits for their end. They make no further progress
    // once TearDown stops io_.
    asio::co_spawn(asio::make_strand(io_), joviad::local_web::companion::run(hub, daemon().addr(), ""), asio::detached);
    asio::co_spawn(asio::make_strand(io_), joviad::local_web::phones::watch(*state_), asio::detached);
  }

  asio::io_context io_;
  // The thread starts before any coroutine is spawned. Without this guard run() would find no work
  // and return at once.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::optional<SharedState> state_;
};
INSTANTIATE_TEST_SUITE_P(Framings, PhoneWatcher, ::testing::Values(Framing::websocket), framing_name);

// A party with no phones array gives an empty list, the same as one with no phones linked, so a
// waiting predicate simply goes on waiting.
std::vector<std::string> phones_of(const json::Value& party) {
  std::vector<std::string> ids;
  if (const auto* phones = party.find("phones"); phones && phones->is_array()) {
    for (const auto& id : phones->as_array()) ids.push_back(id.as_string());
  }
  return ids;
}

TEST_P(PhoneWatcher, AnAbandonedPhoneSeatLeavesThePartyAfterTenSeconds) {
  auto created = run(joviad::local_web::phones::create(
      *state_, json::Object{{"display_name", "Ada"}, {"preferred_color", ""}, {"avatar", ""}}));
  ASSERT_TRUE(created) << created.error().status;
  auto other = run(joviad::local_web::phones::create(*state_, json::Object{}));
  ASSERT_TRUE(other) << other.error().status;
  const std::string ada = created->to_string();
  auto party = overlay();
  ASSERT_TRUE(party);
  // Waits for the player created second, so that Ada, created first, can be looked up in the same
  // party.
  auto seen = await_party(*party, [&](const json::Value& p) { return !player_id(p, "Player").empty(); });
  EXPECT_EQ(player_id(seen, "Ada"), ada);

  // Ada is seated for a phone and bound twice; the other player never gets a
  // binding, and is never removed.
  state_->with([&](ServerState& s) {
    s.phone_seats[*created] = false;
    s.phone_seats[*other] = false;
    // Two bindings to one player must be reported as one phone: the wait below accepts a list of
    // exactly one id, not Ada's id twice.
    s.bindings["p1"] = *created;
    s.bindings["p2"] = *created;
  });
  // The watcher starts once seats and bindings are in place, so it never finds Ada's seat without
  // a phone before the test unbinds it.
  start_watching();
  await_party(*party, [&](const json::Value& p) { return phones_of(p) == std::vector<std::string>{ada}; });

  // Both bindings go together, as either one left behind would still link a phone to Ada. The wait
  // above has made sure her phone was reported first.
  state_->with([&](ServerState& s) { s.bindings.clear(); });
  auto unbound = std::chrono::steady_clock::now();
  auto after = await_party(*party, [&](const json::Value& p) { return player_id(p, "Ada").empty(); });
  auto waited = std::chrono::steady_clock::now() - unbound;
  ASSERT_FALSE(after.is_null());
  // The bound is 9 s rather than 10 to leave a second of slack, as the clock is read only after
  // the bindings are cleared.
  EXPECT_GE(waited, std::chrono::seconds(9));
  EXPECT_TRUE(phones_of(after).empty());
  // This player had a phone seat without a binding all along, so a missing phone alone must not
  // remove a player.
  EXPECT_FALSE(player_id(after, "Player").empty());
  // The seat entry must be gone from the server state as well, not just the player from the
  // daemon's party.
  state_->with([&](ServerState& s) { EXPECT_FALSE(s.phone_seats.contains(*created)); });
}

}  // namespace
}  // namespace e2e
