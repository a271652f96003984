#pragma once
// The local room's routes: joining by code, cancelling, the remember and
// main-player switches.

#include "joviad/local_web/server/state.hpp"
#include "net/http_server.hpp"

namespace joviad::local_web::local_room {

void add_routes(net::Router& router, const SharedState& state);

}  // namespace joviad::local_web::local_room
