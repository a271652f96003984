/*
 * Turns parts of an HTTP request into checked values, or into the Error a route answers with. A
 * body is checked for its content type first and its syntax second, so a wrong type is refused
 * without parsing. The refuse functions keep the statuses apart: 415 for the type, 400 for syntax
 * or query, 422 for JSON of the wrong shape.
 */
#include "joviad/local_web/server/extract.hpp"

#include <cctype>

#include "json/read.hpp"
#include "url/url.hpp"

namespace joviad::local_web {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for the negative values a plain char can hold.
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
  // "Application/JSON ; charset=utf-8" is cut at the semicolon, trimmed and accepted. Without a
  // semicolon, find gives npos and substr keeps the whole value.
  return iequals(trim(type->substr(0, type->find(';'))), "application/json");
}

Error refuse_content_type() { return Error{415, "Expected request with `Content-Type: application/json`"}; }

Error refuse_syntax(const json::Error& error) {
  return Error{400, "Failed to parse the request body as JSON: " + error.display()};
}

Error refuse_shape(const json::Error& error) {
  return Error{422, "Failed to deserialize the JSON body into the target type: " + error.display()};
}

Error refuse_query(const json::Error& error) {
  return Error{400, "Failed to deserialize query string: " + error.display()};
}

std::expected<void, Error> check_json_body(const net::HttpRequest& request) {
  if (!is_json_request(request)) return std::unexpected(refuse_content_type());
  if (auto parsed = json::parse(request.body); !parsed) return std::unexpected(refuse_syntax(parsed.error()));
  return {};
}

json::Value query_object(std::string_view query) {
  json::Object object;
  // Pairs are appended, so a repeated key gives repeated members, and values stay text: "n=5"
  // gives "5", not a number.
  for (auto& [key, value] : url::parse_form_urlencoded(query)) object.push_back({std::move(key), json::Value(std::move(value))});
  return json::Value(std::move(object));
}

std::expected<protocol::PlayerId, Error> player_param(const net::HttpRequest& request, std::string_view name) {
  auto text = request.param(name);
  // A missing parameter gives a bare 400; one that does not parse gets a text quoting it.
  if (!text) return std::unexpected(Error{400});
  auto id = protocol::PlayerId::parse(*text);
  if (!id) return std::unexpected(Error{400, "Invalid URL: " + std::string(*text) + " is no UUID"});
  return *id;
}

}  // namespace joviad::local_web
