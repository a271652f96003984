// Endpoints: dispatching a read to an endpoint's handler, and the
// self-description an endpoint answers with otherwise.

#include "quillet/db/endpoints.hpp"

#include <fmt/format.h>

#include "base/log_targets.hpp"
#include "quillet/db/db.hpp"
#include "quillet/base/urls.hpp"
#include "quillet/model/serialize.hpp"

namespace quillet {

namespace {

// Returns -1 for anything but a hex digit, which is how form_decode recognises a malformed escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One name or value of a form-encoded query: "+" is a blank, "%XX" a byte.
std::string form_decode(std::string_view text) {
  // Decodes in one pass and never rescans its output, so "%2B" gives a plus sign and not a blank.
  // An escape that is cut short or has a bad digit is copied as it stands: "5%" stays "5%".
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      // For "%41" this is 4 * 16 + 1 = 65, the letter A; the loop's own step then passes the
      // second digit.
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Whether the query holds a pair with this name and a non-empty value.
bool has_parameter(std::optional<std::string_view> query, std::string_view name) {
  // Names and values are decoded only after the split, so an escaped "&" or "=" stays inside its
  // pair. An empty value does not end the search: "a=&a=1" holds a, while "a=" and a bare "a" do
  // not.
  if (!query) return false;
  std::string_view rest = *query;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (form_decode(pair.substr(0, eq)) == name && !form_decode(pair.substr(eq + 1)).empty()) return true;
  }
  return false;
}

}  // namespace

Result<Resource> Endpoint::to_resource(std::string_view subject, Storelike& store) const {
  Resource resource(subject);
  const std::string origin(urls::VOCABULARY_ORIGIN);
  if (auto set = resource.set_string(std::string(urls::DESCRIPTION), description, store); !set)
    return std::unexpected(set.error());
  if (auto set = resource.set_string(std::string(urls::SHORTNAME), shortname, store); !set)
    return std::unexpected(set.error());
  if (auto set = resource.set(std::string(urls::IS_A), Value::from_texts({origin + "/classes/Endpoint"}), store); !set)
    return std::unexpected(set.error());
  if (auto set = resource.set(origin + "/properties/endpoint/parameters", Value::from_texts(parameters), store); !set)
    return std::unexpected(set.error());
  // The property is left out, not set to false, when there is no POST handler.
  if (post_handler) {
    if (auto set = resource.set(origin + "/properties/endpoint/isPost", Value::boolean(true), store); !set)
      return std::unexpected(set.error());
  }
  return resource;
}

Result<ResourceResponse> Endpoint::to_resource_response(std::string_view subject, Storelike& store) const {
  auto resource = to_resource(subject, store);
  if (!resource) return std::unexpected(resource.error());
  return ResourceResponse(std::move(*resource));
}

// Resolves the subject to a URL and picks the first endpoint whose path equals the URL's exactly.
// The GET handler runs only if every query parameter the endpoint lists has a value; otherwise the
// caller gets the endpoint's description of itself, not an error.
Result<ResourceResponse> Db::call_endpoint(std::string_view subject, const ForAgent& for_agent) {
  logging::Span span(detail::db_log(), "call_endpoint");
  const std::string base = server_url_.value_or(std::string(serialize::PLACEHOLDER_BASE));
  auto url = Url::parse(Subject::from_raw(subject).resolve(base));
  if (!url) return fail(url.error().message);
  const std::string_view path = url->path();
  const Endpoint* endpoint = nullptr;
  for (const auto& candidate : endpoints_) {
    if (candidate.path == path) {
      endpoint = &candidate;
      break;
    }
  }
  if (!endpoint) return fail(fmt::format("No endpoint found for {}", subject));

  bool complete = true;
  // An endpoint that lists no query parameters counts as complete, so its handler runs on the bare
  // path.
  for (const auto& name : endpoint->query_parameters) complete = complete && has_parameter(url->query(), name);
  Result<ResourceResponse> answer = std::unexpected(QuilletError());
  if (complete && endpoint->get_handler) {
    answer = (*endpoint->get_handler)(EndpointRequest{*url, *this, for_agent});
    if (!answer) {
      // Copied so that only the message changes and the error's other fields, such as its kind,
      // reach the caller.
      QuilletError error = answer.error();
      error.message = fmt::format("Error handling {} Endpoint: {}", endpoint->shortname, error.message);
      return std::unexpected(std::move(error));
    }
  } else {
    answer = endpoint->to_resource_response(subject, *this);
    if (!answer) return answer;
  }
  // The main resource is renamed to the subject as it was asked for, query included, whatever the
  // handler called it. One whose subject is a DID keeps its own name.
  if (Resource* main = main_resource(*answer); main && !main->subject().is_did()) main->set_subject(subject);
  return answer;
}

}  // namespace quillet
