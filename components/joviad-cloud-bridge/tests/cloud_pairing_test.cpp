// The bridge's cloud requests and pairing links against a loopback HTTPS
// stand-in for the cloud service.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "joviad/cloud_bridge/bridge.hpp"
#include "test_support/eventually.hpp"
#include "test_support/https_server.hpp"

namespace joviad::local_web::cloud {
namespace {

namespace asio = boost::asio;

using test_support::eventually;

class CloudStandIn : public test_support::HttpsSuite {
 protected:
  void SetUp() override {
    HttpsSuite::SetUp();
    std::string origin = server_->url("");
    bridge_ = Bridge::configured(
        [origin](const char* name) -> std::optional<std::string> {
          if (std::string_view(name) == "JOVIAD_CLOUD_URL") return origin;
          return std::nullopt;
        },
        blocking_.get_executor(), {.ca_file = ca_->ca_file().string()});
    ASSERT_TRUE(bridge_);
    bridge_->resume_session("secret-token");
    bridge_->set_seats({Seat{2, "aaaa", 0}, Seat{5, "bbbb", 1}});
    worker_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    worker_.join();
    HttpsSuite::TearDown();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(asio::make_strand(io_), std::move(task), asio::use_future).get();
  }
  std::optional<std::string> link(std::map<std::string, std::string> query,
                                  std::chrono::milliseconds wait = kRequestLimit) {
    return run(bridge_->pairing_url(std::move(query), wait));
  }
  void ticket(int status, std::string body) {
    server_->serve("/v1/lobbies/ticket", {.status = status, .body = std::move(body)});
  }
  int tickets() { return server_->requests("/v1/lobbies/ticket"); }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread worker_;
  asio::thread_pool blocking_{2};
  std::optional<Bridge> bridge_;
};

TEST_F(CloudStandIn, APairingLinkIsTheTicketUnderTheStudioPage) {
  ticket(201, R"({"ticket":"T-1"})");
  const int before = tickets();
  const std::string expected = bridge_->origin() + "/studio#pair=T-1";
  EXPECT_EQ(link({{"seat", "+2"}}), expected);
  // Cached for the same seat: no second request, by seat or by claim.
  EXPECT_EQ(link({{"seat", "02"}}), expected);
  EXPECT_EQ(link({{"claim", "aaaa"}}), expected);
  EXPECT_EQ(tickets(), before + 1);
  auto sent = server_->received("/v1/lobbies/ticket").back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.body, R"({"index":2})");
  EXPECT_EQ(sent.header("Authorization"), "Bearer secret-token");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(bridge_->pairing_urls(), (std::map<std::string, std::string>{{"aaaa", expected}}));
  // A seat whose revision changed is no longer listed and asks again.
  bridge_->set_seats({Seat{2, "aaaa", 1}});
  EXPECT_TRUE(bridge_->pairing_urls().empty());
  EXPECT_EQ(link({{"claim", "aaaa"}}), expected);
  EXPECT_EQ(tickets(), before + 2);
}

TEST_F(CloudStandIn, NoLinkWithoutASeatATokenOrAGoodTicket) {
  ticket(200, R"({"ticket":"T-2"})");
  const int before = tickets();
  EXPECT_EQ(link({{"seat", "7"}, {"claim", "aaaa"}}), std::nullopt);  // the seat decides
  EXPECT_EQ(link({{"claim", "AAAA"}}), std::nullopt);                 // exact text
  EXPECT_EQ(link({{"seat", "256"}, {"claim", "bbbb"}}), bridge_->origin() + "/studio#pair=T-2");
  EXPECT_EQ(tickets(), before + 1);

  struct Case {
    int status;
    std::string body;
  };
  const Case refused[] = {
      {302, R"({"ticket":"T-3"})"},
      {409, R"({"ticket":"T-3"})"},
      {200, R"({"other":"T-3"})"},
      {200, R"({"ticket":"T-3\r\nSet-Cookie: x=1"})"},  // would not stand as a header value
  };
  for (const auto& c : refused) {
    bridge_->clear_pairings();  // also forgets the failure before
    ticket(c.status, c.body);
    const int sent = tickets();
    EXPECT_EQ(link({{"claim", "aaaa"}}), std::nullopt) << c.status << " " << c.body;
    EXPECT_EQ(tickets(), sent + 1) << c.status << " " << c.body;
  }
  EXPECT_TRUE(bridge_->pairing_urls().empty());
  bridge_->resume_session(std::nullopt);
  ticket(200, R"({"ticket":"T-4"})");
  const int asked = tickets();
  EXPECT_EQ(link({{"claim", "aaaa"}}), std::nullopt);
  EXPECT_EQ(tickets(), asked);
}

TEST_F(CloudStandIn, AFailedTicketHoldsTheNextOneBackUntilANewSession) {
  ticket(500, "{}");
  EXPECT_EQ(link({{"claim", "aaaa"}}), std::nullopt);
  ticket(201, R"({"ticket":"T-5"})");
  const int asked = tickets();
  // Neither this seat nor another is asked for while the failure is fresh.
  EXPECT_EQ(link({{"claim", "aaaa"}}), std::nullopt);
  EXPECT_EQ(link({{"claim", "bbbb"}}), std::nullopt);
  EXPECT_EQ(tickets(), asked);
  bridge_->clear_pairings();
  EXPECT_EQ(link({{"claim", "bbbb"}}), bridge_->origin() + "/studio#pair=T-5");
  EXPECT_EQ(tickets(), asked + 1);
}

// A request of the old session that fails after the session changed: an
// endpoint that failed holds the next request back all the same, a refusal
// of the old token does not.
TEST_F(CloudStandIn, AFailureOfTheOldSessionHoldsBackUnlessItsTokenWasRefused) {
  struct Case {
    int status;
    int more;  // requests made by the next ask
  };
  for (const Case& c : {Case{500, 0}, Case{401, 1}}) {
    bridge_->clear_pairings();
    std::promise<void> release;
    auto released = release.get_future().share();
    server_->serve("/v1/lobbies/ticket", {.status = c.status, .body = "{}", .hold = [released] { released.wait(); }});
    const int before = tickets();
    EXPECT_EQ(link({{"claim", "aaaa"}}, std::chrono::milliseconds(100)), std::nullopt);
    ASSERT_TRUE(eventually([&] { return tickets() == before + 1; }));
    bridge_->clear_pairings();
    release.set_value();
    // Joins the request in flight, if it has not ended yet, then asks or not.
    EXPECT_EQ(link({{"claim", "bbbb"}}), std::nullopt) << c.status;
    EXPECT_EQ(tickets(), before + 1 + c.more) << c.status;
  }
}

TEST_F(CloudStandIn, AWaitForASlowTicketEndsWithoutTheRequestWhichCachesItsLink) {
  std::promise<void> release;
  auto released = release.get_future().share();
  server_->serve("/v1/lobbies/ticket", {.body = R"({"ticket":"T-6"})", .hold = [released] { released.wait(); }});
  const int before = tickets();
  // A short wait gives up; a second caller, for another seat, joins the
  // request in flight instead of making one of its own.
  EXPECT_EQ(link({{"claim", "aaaa"}}, std::chrono::milliseconds(100)), std::nullopt);
  EXPECT_EQ(link({{"claim", "bbbb"}}, std::chrono::milliseconds(100)), std::nullopt);
  ASSERT_TRUE(eventually([&] { return tickets() == before + 1; }));
  release.set_value();
  // The request ends on its own and caches the link of the seat it was for.
  const std::string expected = bridge_->origin() + "/studio#pair=T-6";
  ASSERT_TRUE(eventually([&] { return bridge_->pairing_urls().contains("aaaa"); }));
  EXPECT_EQ(link({{"claim", "aaaa"}}, std::chrono::milliseconds(0)), expected);
  EXPECT_EQ(tickets(), before + 1);
}

TEST_F(CloudStandIn, ASlowCloudIsCutOffAndItsWaitCanBeAbandoned) {
  std::promise<void> release;
  auto released = release.get_future().share();
  server_->serve("/v1/lobbies/slow", {.body = "{}", .hold = [released] { released.wait(); }});
  // A wake-up ends the wait at once although the cloud has not answered.
  bridge_->wake();
  EXPECT_TRUE(run(bridge_->wait_for_wake(std::chrono::seconds(30))));
  EXPECT_FALSE(run(bridge_->wait_for_wake(std::chrono::milliseconds(50))));
  const auto start = std::chrono::steady_clock::now();
  auto answer = run(bridge_->post("/v1/lobbies/slow", "{}", "secret-token", std::chrono::milliseconds(500)));
  release.set_value();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, http::ErrorKind::timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace joviad::local_web::cloud
