#pragma once
// Fetching a resource the store does not hold from the server that names it:
// a GET asking for JSON-QD, signed with an agent's key when the request goes
// to that agent's own origin. Also the signed-request format (four headers
// over the text "<url> <milliseconds>"), which drive sync signs alike.
//
// A fetched body is only parsed here, never written; what the store keeps of
// it is decided by cache_fetched.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/client.hpp"
#include "quillet/identity/agents.hpp"
#include "quillet/base/errors.hpp"
#include "quillet/store/resource_response.hpp"

namespace quillet {

class Storelike;

namespace client {

inline constexpr std::string_view kJsonQdMediaType = "application/qd+json";
// A fetched body longer than this is refused: a peer cannot make the store
// hold more for one read.
inline constexpr std::uint64_t kMaxFetchedBody = 32ull * 1024 * 1024;

// The request every fetch starts from: 10 s in all, no redirect followed,
// a connection of its own, the body capped.
http::Request http_client_builder();
// Where a subject is fetched from: a web URL as given; a "quillet:"
// identifier below the store's server.
std::string fetch_url(std::string_view subject, Storelike& store);
// The subject's body, parsed without writing; a body of several resources
// gives the requested one with the others after it.
Result<ResourceResponse> fetch_resource(std::string_view subject, Storelike& store, const Agent* agent);
// The body of a 200 answer as text (invalid UTF-8 replaced).
Result<std::string> fetch_body(std::string_view url, std::string_view media_type, const Agent* agent);
// Stores the requested resource and those included resources that live on
// the fetched URL's own origin; a resource the store already holds is never
// replaced by a fetched copy. Gives the requested resource.
Result<Resource> cache_fetched(Storelike& store, std::string_view url, ResourceResponse response);
// A "quillet:" agent always; a URL agent only for a URL on its own origin.
bool should_sign_request(std::string_view url, const Agent& agent);
// Whether an http(s) URL has the server URL's origin.
bool is_authentication_origin(std::string_view url, std::string_view server_url);
// x-quillet-public-key, x-quillet-signature, x-quillet-timestamp and
// x-quillet-agent, in that order, signing "<subject> <now in ms>".
Result<std::vector<std::pair<std::string, std::string>>> get_authentication_headers(std::string_view subject,
                                                                                   const Agent& agent);

}  // namespace client
}  // namespace quillet
