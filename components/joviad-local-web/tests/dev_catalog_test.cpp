// The developer catalog's room routes when they cannot reach the daemon:
// outside developer mode they do not try.
#include <gtest/gtest.h>

#include "joviad/local_web/dev_catalog/dev_catalog.hpp"
#include "route_call.hpp"
#include "scripted_daemon.hpp"

namespace joviad::local_web {
namespace {

// Both routes must answer with the bare status and an empty body, so each is checked for the two.
TEST(DevCatalogRoutes, AnswerNotFoundOutsideDeveloperModeAndBadGatewayWithoutADaemon) {
  std::string gone_addr;
  {
    test_daemon::ScriptedDaemon gone({});
    gone_addr = gone.addr();
  }
  // This second daemon only supplies a running io context for the calls; the server state points
  // at the address that is gone.
  test_daemon::ScriptedDaemon loop({});
  // State and router are built anew in each pass, since the mode is set before the state is
  // shared. A catalog path is enough to switch it on, even one that does not exist.
  for (bool developer : {false, true}) {
    auto server = ServerState::fresh(gone_addr, "");
    if (developer) server.dev.catalog = "/nonexistent/catalog";
    SharedState state(std::move(server));
    net::Router router;
    dev_catalog::add_routes(router, state);
    auto room = test_route::call(loop.io(), router, "GET", "/api/dev-catalog/room?profile=p1").get();
    auto next = test_route::call(loop.io(), router, "POST", "/api/dev-catalog/next", R"({"profile":"p1","game":"b"})").get();
    const int status = developer ? 502 : 404;
    EXPECT_EQ(room.status, status);
    EXPECT_EQ(room.body, "");
    EXPECT_EQ(next.status, status);
    EXPECT_EQ(next.body, "");
  }
}

}  // namespace
}  // namespace joviad::local_web
