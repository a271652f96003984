/*
 * Decides which requests the web server takes, by the host name they were sent to and by who sent
 * them. known_hosts_only wraps the handlers and answers 421 when a Host header names neither
 * localhost, an IP address, this machine nor the host in the base URL. refuse_party_change is
 * asked separately by routes that change the party, and gives a 403 unless the caller is on this
 * machine or ServerState allows the profile and peer.
 */
#include "joviad/local_web/server/callers.hpp"

#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include "joviad/local_web/host_lobby/host_lobby.hpp"
#include "url/url.hpp"

namespace joviad::local_web {

namespace {

constexpr json::Field kCallerFields[] = {json::field<&CallerProfile::profile>("profile")};
constexpr json::RecordTable kCallerTable{"CallerProfile", kCallerFields};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The name of a Host value without its port and a final dot, lower case;
// none when the port is not a number or a bracket is not closed.
std::optional<std::string> name_of(std::string_view host) {
  if (host.starts_with('[')) {
    auto end = host.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    auto rest = host.substr(end + 1);
    // Only a colon and digits may follow the bracket, so "[::1]:80" gives "::1" while "[::1]x"
    // gives none. A colon with no digits passes.
    if (!rest.empty() && (rest[0] != ':' || rest.find_first_not_of("0123456789", 1) != std::string_view::npos)) {
      return std::nullopt;
    }
    return lower(host.substr(1, end - 1));
  }
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (host.find(':') != colon) return std::nullopt;  // an IPv6 literal needs its brackets
    if (host.find_first_not_of("0123456789", colon + 1) != std::string_view::npos) return std::nullopt;
    host = host.substr(0, colon);
  }
  if (host.ends_with('.')) host.remove_suffix(1);
  return lower(host);
}

std::string_view without_local(std::string_view name) {
  if (name.ends_with(".local")) name.remove_suffix(6);
  return name;
}

bool is_ip_literal(const std::string& name) {
  boost::system::error_code error;
  boost::asio::ip::make_address(name, error);
  return !error;
}

}  // namespace

const json::RecordTable& json_record(const CallerProfile*) { return kCallerTable; }

bool host_is_ours(std::string_view host, const std::vector<std::string>& own_names, std::string_view base_url) {
  auto name = name_of(host);
  if (!name || name->empty()) return false;
  // Any address literal is accepted, without comparing it with this machine's own addresses.
  if (*name == "localhost" || is_ip_literal(*name)) return true;
  for (const auto& own : own_names) {
    auto ours = lower(own);
    // Both sides lose a trailing ".local", so a machine called "den" answers to "den" and
    // "den.local" alike.
    if (!ours.empty() && without_local(*name) == without_local(ours)) return true;
  }
  auto base = url::Url::parse(base_url);
  if (!base) return false;
  auto base_name = name_of(base->host());
  return base_name && *base_name == *name;
}

std::vector<std::string> own_host_names() {
  char name[256] = {};
  // One byte less than the buffer is offered, so the zero at the end survives even a name that
  // fills the rest.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return {};
  return {std::string(name)};
}

namespace {

// A coroutine of its own, because the layer's lambda is a plain function that passes on an
// awaitable from here or from next.
boost::asio::awaitable<net::HttpResponse> unknown_host() {
  co_return net::HttpResponse::text(421, std::string(kUnknownHost));
}

}  // namespace

net::HttpLayer known_hosts_only(SharedState state) {
  return [state, names = own_host_names()](net::HttpRequest& request,
                                           const net::HttpNext& next) -> boost::asio::awaitable<net::HttpResponse> {
    if (auto host = request.header("host")) {
      // The machine's names are read once, when the layer is built, but the base URL is copied
      // from the state for each request, so a later change to it counts.
      auto base = state.with([](ServerState& s) { return s.base_url; });
      if (!host_is_ours(*host, names, base)) return unknown_host();
    }
    return next(request);
  };
}

std::optional<net::HttpResponse> refuse_party_change(const SharedState& state, const net::HttpRequest& request,
                                                     const std::string& profile) {
  if (host_lobby::on_this_machine(request)) return std::nullopt;
  if (state.with([&](ServerState& s) { return s.may_change_party(profile, request.peer); })) return std::nullopt;
  return net::HttpResponse::text(403, std::string(kShowTheCode));
}

}  // namespace joviad::local_web
