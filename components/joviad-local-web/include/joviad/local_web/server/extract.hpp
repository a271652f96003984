// Reading a request before its handler runs: a JSON body as a record, a
// path parameter as a player id. A refusal's answer() is sent as it is.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "joviad/local_web/error.hpp"
#include "joviad/protocol/ids.hpp"
#include "json/error.hpp"
#include "json/record.hpp"
#include "net/http_server.hpp"

namespace joviad::local_web {

// Whether the request's Content-Type names application/json (parameters
// such as a charset allowed).
bool is_json_request(const net::HttpRequest& request);

// The refusals with their texts.
Error refuse_content_type();                    // 415
Error refuse_syntax(const json::Error& error);  // 400
Error refuse_shape(const json::Error& error);   // 422
Error refuse_query(const json::Error& error);   // 400

// Checks the content type and that the body is JSON at all (415, 400).
std::expected<void, Error> check_json_body(const net::HttpRequest& request);

// The body as a T: by member name (unknown members ignored) or as an array
// in declaration order; errors name the path of the offending member.
template <class T>
std::expected<T, Error> json_body(const net::HttpRequest& request) {
  if (auto checked = check_json_body(request); !checked) return std::unexpected(std::move(checked.error()));
  auto value = json::from_text<T>(request.body, {.track_path = true});
  if (!value) return std::unexpected(refuse_shape(value.error()));
  return std::move(*value);
}

// The query string as an object of text members in their order, repeats
// kept (read as a form: "+" is a space, "%XX" decoded, ill-formed UTF-8
// replaced).
json::Value query_object(std::string_view query);

// The query string as a T (whose fields are texts): unknown keys ignored,
// a missing or repeated key refused (400).
template <class T>
std::expected<T, Error> query(const net::HttpRequest& request) {
  auto value = json::from_value<T>(query_object(request.query), json::Flavor::content);
  if (!value) return std::unexpected(refuse_query(value.error()));
  return std::move(*value);
}

// A path parameter that must be a player id; 400 otherwise.
std::expected<protocol::PlayerId, Error> player_param(const net::HttpRequest& request, std::string_view name);

}  // namespace joviad::local_web
