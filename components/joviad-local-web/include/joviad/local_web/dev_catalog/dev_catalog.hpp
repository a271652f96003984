// The room the development copy of the catalog pages talks to: the calling
// phone's room in the shape the cloud service gives it, and its choice of
// the next game. Only while JOVIAD_DEV_CATALOG_DIR is set.
#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "joviad/local_web/error.hpp"
#include "joviad/local_web/server/state.hpp"
#include "joviad/protocol/snapshot.hpp"
#include "json/record.hpp"
#include "net/http_server.hpp"

namespace joviad::local_web::dev_catalog {

// The query of the room route and the body of the next route; a missing
// member is the empty text.
struct Request {
  std::string profile{};
  std::string game{};
  std::string request_id{};
};
const json::RecordTable& json_record(const Request*);

// The party from a welcome: 404 outside developer catalog mode, else 502 or
// 504 when the daemon cannot be asked.
boost::asio::awaitable<std::expected<protocol::PartySnapshot, Error>> party(SharedState state);

// GET /api/dev-catalog/room and POST /api/dev-catalog/next.
void add_routes(net::Router& router, const SharedState& state);

}  // namespace joviad::local_web::dev_catalog
