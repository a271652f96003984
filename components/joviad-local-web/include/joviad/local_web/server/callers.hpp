// Who may ask what of the web server: the names a request may give this
// machine (a page of another site whose name was made to resolve here gives
// its own name), and the one rule for every change to the party that comes
// over the network.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "joviad/local_web/server/state.hpp"
#include "json/record.hpp"
#include "net/http_server.hpp"

namespace joviad::local_web {

// Whether a Host header names this server: an IP address literal,
// "localhost", one of the machine's own names (with or without ".local"), or
// the host of `base_url`; a port may follow, letters may be of either case.
bool host_is_ours(std::string_view host, const std::vector<std::string>& own_names, std::string_view base_url);
// The machine's own host name, as the system gives it; none when it cannot.
std::vector<std::string> own_host_names();

inline constexpr std::string_view kUnknownHost = "This server answers only to the TV's own address or name.";

// A layer that answers 421 (kUnknownHost) to a request whose Host does not
// name this server, so a page of another site whose name was made to
// resolve here cannot use it. A request without Host (no browser sends one)
// is let through.
net::HttpLayer known_hosts_only(SharedState state);

// The caller's profile as a body names it: {"profile": id}.
struct CallerProfile {
  std::optional<std::string> profile{};
};
const json::RecordTable& json_record(const CallerProfile*);

inline constexpr std::string_view kShowTheCode =
    "This phone has not shown the room code. Scan the QR code on the TV or type the code shown there.";

// The one check of every route that changes the party: none when the
// request comes from the TV's own machine, or from a phone whose profile
// showed the room code from that address in this run (or that the host
// remembers); otherwise 403 with kShowTheCode.
std::optional<net::HttpResponse> refuse_party_change(const SharedState& state, const net::HttpRequest& request,
                                                     const std::string& profile);

}  // namespace joviad::local_web
