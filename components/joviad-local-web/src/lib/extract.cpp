/*
 * Checks and decodes the parts of a request that handlers depend on: content type, JSON body,
 * query string and player ids in the path. Failures become ready HTTP answers, except in
 * query_object, which returns a JSON error that refuse_query can turn into one.
 */
#include "joviad/local_web/extract.hpp"

#include <algorithm>
#include <cctype>

#include "json/read.hpp"

namespace joviad::local_web {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values, so each char goes through unsigned char
    // first.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool is_json_request(const net::HttpRequest& request) {
  auto type = request.header("content-type");
  if (!type) return false;
  // Parameters after the semicolon are ignored: "Application/JSON; charset=utf-8" is cut to
  // "Application/JSON" and matches. Without a semicolon, find gives npos and substr keeps the
  // whole text.
  return iequals(trim(type->substr(0, type->find(';'))), "application/json");
}

net::HttpResponse refuse_content_type() {
  return net::HttpResponse::text(415, "Expected request with `Content-Type: application/json`");
}

net::HttpResponse refuse_syntax(const json::Error& error) {
  return net::HttpResponse::text(400, "Failed to parse the request body as JSON: " + error.display());
}

net::HttpResponse refuse_shape(const json::Error& error) {
  return net::HttpResponse::text(422, "Failed to deserialize the JSON body into the target type: " + error.display());
}

net::HttpResponse refuse_query(const json::Error& error) {
  return net::HttpResponse::text(400, "Failed to deserialize query string: " + error.display());
}

// The content type is checked before the syntax, so a malformed body of the wrong type gets 415,
// not 400. The parsed value is dropped; only success or failure counts here.
std::expected<void, net::HttpResponse> check_json_body(const net::HttpRequest& request) {
  if (!is_json_request(request)) return std::unexpected(refuse_content_type());
  if (auto parsed = json::parse(request.body); !parsed) return std::unexpected(refuse_syntax(parsed.error()));
  return {};
}

std::expected<json::Value, json::Error> query_object(std::string_view query) {
  json::Object object;
  while (!query.empty()) {
    auto piece = query.substr(0, query.find('&'));
    // Steps over the piece and its '&'. The last piece has none, so min stops at the end: for
    // "a=1&b=2" it removes 4 characters, then 3.
    query.remove_prefix(std::min(query.size(), piece.size() + 1));
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string key(piece.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
    // Plus signs become spaces before percent decoding, so an encoded "%2B" survives as a real
    // plus.
    std::replace(key.begin(), key.end(), '+', ' ');
    std::replace(value.begin(), value.end(), '+', ' ');
    auto decoded_key = net::percent_decoded(key);
    auto decoded_value = net::percent_decoded(value);
    if (!decoded_key || !decoded_value) {
      return std::unexpected(json::Error{json::ErrorKind::data, "invalid UTF-8 in the query string"});
    }
    // Values stay strings, even numeric ones, and a repeated key is appended again. A piece
    // without '=' gets an empty value.
    object.push_back({std::move(*decoded_key), json::Value(std::move(*decoded_value))});
  }
  return json::Value(std::move(object));
}

std::expected<protocol::PlayerId, net::HttpResponse> player_param(const net::HttpRequest& request,
                                                                  std::string_view name) {
  auto text = request.param(name);
  if (!text) return std::unexpected(net::HttpResponse::empty(400));
  auto id = protocol::PlayerId::parse(*text);
  if (!id) return std::unexpected(net::HttpResponse::text(400, "Invalid URL: " + std::string(*text) + " is no UUID"));
  return *id;
}

}  // namespace joviad::local_web
