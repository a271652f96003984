// The signed fetch of a resource from its own server, and what the store
// keeps of the answer.

#include <fmt/format.h>

#include "base/log_targets.hpp"
#include "platform/utf8.hpp"
#include "quillet/jsonqd/client.hpp"
#include "quillet/commits/commits.hpp"
#include "quillet/jsonqd/json_qd_parse.hpp"
#include "quillet/commits/saving.hpp"
#include "quillet/store/storelike.hpp"
#include "quillet/base/utils.hpp"

namespace quillet::client {

namespace {

// The logger is built on first use, so it does not depend on the order in which globals of
// different files are initialised.
const logging::Logger& client_log() {
  static const logging::Logger log{"quillet_lib::client"};
  return log;
}

// The store's base domain, or the loopback placeholder of a store without one.
std::string server_url(Storelike& store) { return store.get_server_url(); }

// Path, query and fragment play no part. The same host under http and https, or on two ports,
// counts as two origins.
bool same_origin(const Url& a, const Url& b) {
  return a.scheme() == b.scheme() && a.has_authority() == b.has_authority() && a.host() == b.host() &&
         a.port() == b.port();
}

bool is_web(const Url& url) { return url.scheme() == "http" || url.scheme() == "https"; }

}  // namespace

// Settings shared by the fetches here: ten seconds for the whole request and a cap on the body
// size. The caller still has to fill in the URL and headers.
http::Request http_client_builder() {
  http::Request request;
  request.limits.total = std::chrono::seconds(10);
  request.max_redirects = 0;
  request.fresh_connection = true;
  request.max_body = kMaxFetchedBody;
  return request;
}

// A subject that is not a DID is its own URL. A DID names no server, so it is appended to the
// store's server URL, whose trailing slashes are cut first so that exactly one separates the two.
std::string fetch_url(std::string_view subject, Storelike& store) {
  if (!Subject::from_raw(subject, store.get_base_domain()).is_did()) return std::string(subject);
  std::string base = server_url(store);
  while (base.ends_with('/')) base.pop_back();
  return base + "/" + std::string(subject);
}

// Fetches the body, parses it without saving, and splits the resources into the requested one and
// those sent along with it. Storing them is left to a step such as cache_fetched.
Result<ResourceResponse> fetch_resource(std::string_view subject, Storelike& store, const Agent* agent) {
  logging::Span span(client_log(), "fetch_resource");
  const Subject parsed = Subject::from_raw(subject, store.get_base_domain());
  const std::string url = fetch_url(subject, store);
  const Agent* signer = agent;
  // should_sign_request accepts a DID agent for any URL, so the limit for such agents is set here:
  // away from the store's own server the fetch still goes ahead, but without a signature.
  if (agent && agent->subject.is_did() && !is_authentication_origin(url, server_url(store))) signer = nullptr;
  auto body = fetch_body(url, kJsonQdMediaType, signer);
  if (!body) return std::unexpected(body.error());
  // Parsed only: what a server sends is not written until the store has
  // decided which of it to keep.
  ParseOpts opts;
  opts.save_mode = SaveMode::ParseOnly;
  auto resources = parse::parse_json_qd_string(*body, store, opts);
  if (!resources) return fail(fmt::format("Error parsing body of {}. {}", subject, resources.error().message));
  // Parsed subjects are compared by pure_id, so a DID must be reduced the same way before
  // comparing. Other subjects are compared as the caller wrote them.
  const std::string wanted = parsed.is_did() ? parsed.pure_id() : std::string(subject);
  std::optional<Resource> found;
  std::vector<Resource> included;
  // Should two resources match, the later one replaces the earlier; the order of the others is
  // kept.
  for (auto& resource : *resources) {
    if (resource.subject().pure_id() == wanted)
      found = std::move(resource);
    else
      included.push_back(std::move(resource));
  }
  if (!found) return fail(fmt::format("Requested subject not found in returned resources: {}", subject));
  if (included.empty()) return ResourceResponse(std::move(*found));
  return ResourceResponse(ResourceWithIncluded{std::move(*found), std::move(included)});
}

// Gets the text at a URL, signed when an agent is given and may sign for that URL. A DID has to go
// through fetch_url first, because this takes nothing but text starting with "http".
Result<std::string> fetch_body(std::string_view url, std::string_view media_type, const Agent* agent) {
  logging::Span span(client_log(), "fetch_body");
  if (!url.starts_with("http")) return fail(fmt::format("Could not fetch url '{}', must start with http.", url));
  http::Request request = http_client_builder();
  request.url = std::string(url);
  request.headers.push_back({"Accept", std::string(media_type)});
  if (agent) {
    // An agent that may not sign here does not stop the fetch: it goes out unsigned with a
    // warning, and the server decides what an unsigned reader gets. A failure to make the
    // signature does stop it.
    if (should_sign_request(url, *agent)) {
      // The signature covers the URL text, so this must be the same text that was put in
      // request.url.
      auto headers = get_authentication_headers(url, *agent);
      if (!headers) return std::unexpected(headers.error());
      for (auto& [name, value] : *headers) request.headers.push_back({std::move(name), std::move(value)});
    } else {
      client_log().warn("Skipping signed auth headers for cross-origin fetch. url={}, agent={}", url,
                        agent->subject.to_string());
    }
  }
  // The head arrives before the first byte of the body: a failure after it
  // is a failure to read the body (a peer that stalls mid-body, a cut).
  bool head_seen = false;
  request.on_head = [&head_seen](const http::Head&) {
    head_seen = true;
    return true;
  };
  auto response = http_client()->perform(request);
  if (!response) {
    // Tested before head_seen so that an overlong body is reported with its limit even when the
    // head has already arrived.
    if (response.error().kind == http::ErrorKind::too_large)
      return fail(fmt::format("Could not parse HTTP response for {}: the body is longer than {} bytes", url,
                              kMaxFetchedBody));
    if (head_seen)
      return fail(fmt::format("Could not parse HTTP response for {}: {}", url, response.error().message));
    return fail(fmt::format("Error when fetching {}: {}", url, response.error().message));
  }
  // Done before the status test because the body also goes into the error text for other statuses.
  // Bytes that are not valid UTF-8 are replaced, not refused.
  std::string body = platform::utf8::lossy(response->body);
  if (response->status != 200)
    return fail(fmt::format("Could not fetch url '{}'. Status: {}. Body: {}", url, response->status, body));
  return body;
}

// Stores a fetched answer and returns the requested resource. The pointer requested refers into
// response, so the resource is moved out only at the very end, after the store has read it.
Result<Resource> cache_fetched(Storelike& store, std::string_view url, ResourceResponse response) {
  Resource* requested = main_resource(response);
  if (!requested) return fail(fmt::format("Fetching {} gave a redirect", url));
  auto keep = [&](const Resource& resource) -> Status {
    // A resource the store already has is left as it is; a fetch never overwrites the stored copy
    // here.
    if (store.has_stored_resource(resource.subject())) return {};
    return store.add_resource_opts(resource, true, true, true);
  };
  // The requested resource goes first, so if it cannot be stored none of the included ones are
  // tried.
  if (auto stored = keep(*requested); !stored) return std::unexpected(stored.error());
  if (auto* with = std::get_if<ResourceWithIncluded>(&response)) {
    auto fetched = Url::parse(url);
    for (const auto& resource : with->included) {
      auto own = Url::parse(resource.subject().to_string());
      // Only what the answering server is the home of; anything else it
      // sends along could claim to be another server's resource.
      if (!fetched || !own || !is_web(*own) || !same_origin(*fetched, *own)) continue;
      // The first failure ends the loop, and nothing here takes back the resources stored before
      // it.
      if (auto stored = keep(resource); !stored) return std::unexpected(stored.error());
    }
  }
  return std::move(*requested);
}

// A URL agent signs only for its own origin, and a URL that does not parse means no. A DID agent
// has no origin to compare, so callers must limit it themselves, as fetch_resource does.
bool should_sign_request(std::string_view url, const Agent& agent) {
  if (agent.subject.is_did()) return true;
  auto target = Url::parse(url);
  auto own = Url::parse(agent.subject.to_string());
  if (!target || !own) return false;
  return same_origin(*target, *own);
}

// Both sides must be http or https, and the server must have an authority; anything that fails to
// parse gives false.
bool is_authentication_origin(std::string_view url, std::string_view server) {
  auto target = Url::parse(url);
  auto base = Url::parse(server);
  if (!target || !base || !is_web(*target) || !is_web(*base) || !base->has_authority()) return false;
  return same_origin(*target, *base);
}

Result<std::vector<std::pair<std::string, std::string>>> get_authentication_headers(std::string_view subject,
                                                                                   const Agent& agent) {
  const std::int64_t timestamp = utils::now();
  // The text signed is the subject, a space and the timestamp, such as "S 1000" for subject S at
  // time 1000. The same timestamp value is sent in a header; reading the clock again there could
  // give a text that no longer matches the signature.
  const std::string signed_text = fmt::format("{} {}", subject, timestamp);
  if (!agent.private_key) return fail("No private key in agent");
  auto signature = commit::sign_message(signed_text, *agent.private_key, agent.public_key);
  if (!signature) return std::unexpected(signature.error());
  return std::vector<std::pair<std::string, std::string>>{{"x-quillet-public-key", agent.public_key},
                                                         {"x-quillet-signature", std::move(*signature)},
                                                         {"x-quillet-timestamp", std::to_string(timestamp)},
                                                         {"x-quillet-agent", agent.subject.to_string()}};
}

}  // namespace quillet::client
