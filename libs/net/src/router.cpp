// Routing: patterns, matching in registration order, layers, and the
// answers the router gives itself (404, 405, 400).
#include <algorithm>
#include <stdexcept>

#include "net/http_server.hpp"
#include "platform/utf8.hpp"

namespace net {

namespace asio = boost::asio;

namespace {

// Folds ASCII letters only, whatever the locale; other bytes must be equal.
bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The first entry wins when a name occurs twice. The view points into the list and is good only
// while that entry stays unchanged.
std::optional<std::string_view> lookup(const HeaderList& list, std::string_view name, bool any_case) {
  for (const auto& [key, value] : list) {
    if (any_case ? same_name(key, name) : key == name) return value;
  }
  return std::nullopt;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" sequences decoded; a "%" not followed by two hex digits stays as it
// is. None when the result is no UTF-8.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    int high = -1;
    int low = -1;
    // Both digits must lie inside the text: in "%41", i + 2 is 2 and the size 3, so it decodes to
    // "A", while "%4" is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      high = hex_digit(text[i + 1]);
      low = hex_digit(text[i + 2]);
    }
    if (high >= 0 && low >= 0) {
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  // Checked on the whole result, as one character may span several escapes: "%C3%A9" becomes two
  // bytes that are valid only together.
  if (!platform::utf8::is_valid(out)) return std::nullopt;
  return out;
}

// The "/"-separated pieces after the leading "/"; "/" itself has none.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> pieces;
  if (path.size() <= 1) return pieces;
  std::size_t start = 1;
  while (true) {
    // Empty pieces are kept: "/a/" gives "a" and "", so it doesn't match the pattern "/a".
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      pieces.push_back(path.substr(start));
      return pieces;
    }
    pieces.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  return lookup(headers, name, true);
}

std::optional<std::string_view> HttpRequest::param(std::string_view name) const {
  return lookup(params, name, false);
}

HttpResponse HttpResponse::empty(int status) { return HttpResponse{.status = status}; }

HttpResponse HttpResponse::with_body(int status, std::string content_type, std::string body) {
  HttpResponse response{.status = status, .headers = {{"Content-Type", std::move(content_type)}}};
  response.body = std::move(body);
  return response;
}

HttpResponse HttpResponse::text(int status, std::string body) {
  return with_body(status, "text/plain; charset=utf-8", std::move(body));
}

HttpResponse HttpResponse::json(int status, std::string body) {
  return with_body(status, "application/json", std::move(body));
}

HttpResponse HttpResponse::websocket(std::function<asio::awaitable<void>(Connection)> run, ServerOptions options) {
  HttpResponse response{.status = 101};
  // The upgrade is held by a shared pointer to const, so copies of the response share one.
  response.upgrade = std::make_shared<const WebSocketUpgrade>(WebSocketUpgrade{std::move(run), std::move(options)});
  return response;
}

// Appends without replacing, so a name given twice stays in the list twice.
HttpResponse& HttpResponse::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// Reads ":name" as one piece and "*name" as the remainder of the path. The route is stored only
// after every check has passed, so a refused pattern throws and leaves the router as it was.
Router& Router::add(std::string method, std::string_view pattern, HttpHandler handler) {
  auto refuse = [&](const char* why) {
    throw std::invalid_argument("route pattern \"" + std::string(pattern) + "\": " + why);
  };
  if (pattern.empty() || pattern.front() != '/') refuse("does not start with /");
  Route route{std::move(method), {}, std::move(handler)};
  auto pieces = split_path(pattern);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    auto piece = pieces[i];
    Segment segment{Segment::Kind::literal, std::string(piece)};
    if (!piece.empty() && (piece.front() == ':' || piece.front() == '*')) {
      segment.kind = piece.front() == ':' ? Segment::Kind::param : Segment::Kind::rest;
      segment.text = std::string(piece.substr(1));
      if (segment.text.empty()) refuse("a parameter without a name");
      // find stops at a rest segment and takes the whole remainder, so segments after it would go
      // unchecked.
      if (segment.kind == Segment::Kind::rest && i + 1 != pieces.size()) refuse("* is not the last segment");
      for (const auto& earlier : route.segments) {
        // param returns the first entry of a name, so a second value under it could not be
        // reached.
        if (earlier.kind != Segment::Kind::literal && earlier.text == segment.text) refuse("a parameter twice");
      }
    }
    route.segments.push_back(std::move(segment));
  }
  routes_.push_back(std::move(route));
  return *this;
}

Router& Router::layer(HttpLayer layer) {
  layers_.push_back(std::move(layer));
  return *this;
}

// The first registered route that fits both path and method wins, so a specific route must be
// added before a general one. Routes that fit only the path leave their methods in `allow`. The
// handler pointer refers into routes_, so adding routes while it is in use could leave it
// dangling.
Router::Found Router::find(std::string_view method, std::string_view path) const {
  Found found;
  auto pieces = split_path(path);
  // Where each piece starts in `path`, for a rest parameter.
  auto rest_from = [&](std::size_t i) { return path.substr(static_cast<std::size_t>(pieces[i].data() - path.data())); };
  for (const auto& route : routes_) {
    std::vector<std::pair<std::string_view, std::string_view>> raw;
    bool matched = true;
    std::size_t i = 0;
    for (const auto& segment : route.segments) {
      if (segment.kind == Segment::Kind::rest) {
        matched = i < pieces.size() && !rest_from(i).empty();
        if (matched) raw.emplace_back(segment.text, rest_from(i));
        i = pieces.size();
        break;
      }
      // Literals are compared with the path before any decoding, and a parameter needs at least
      // one character.
      matched = i < pieces.size() &&
                (segment.kind == Segment::Kind::literal ? pieces[i] == segment.text : !pieces[i].empty());
      if (!matched) break;
      if (segment.kind == Segment::Kind::param) raw.emplace_back(segment.text, pieces[i]);
      ++i;
    }
    // Pieces left over mean that the path is longer than the pattern.
    if (!matched || i != pieces.size()) continue;
    // A GET route also answers HEAD, so a separate HEAD route for the same path must be registered
    // before it to be reached.
    bool takes = route.method == method || (method == "HEAD" && route.method == "GET");
    if (!takes) {
      auto add_allowed = [&](const std::string& m) {
        if (std::ranges::find(found.allow, m) == found.allow.end()) found.allow.push_back(m);
      };
      add_allowed(route.method);
      if (route.method == "GET") add_allowed("HEAD");
      continue;
    }
    for (const auto& [name, value] : raw) {
      // Decoding comes after the split, so "a%2Fb" stays one piece and reaches the handler as
      // "a/b".
      auto decoded = percent_decoded(value);
      // The search ends here, even if a later route would match.
      if (!decoded) return Found{.bad_param = true};
      found.params.emplace_back(std::string(name), std::move(*decoded));
    }
    found.handler = &route.handler;
    found.allow.clear();
    return found;
  }
  return found;
}

asio::awaitable<HttpResponse> Router::handle(HttpRequest& request) const { return through(0, request); }

// With two layers the calls nest as layer 0, layer 1, dispatch. A layer that answers without
// calling `next` keeps the request from the rest, and the router's own 400, 404 and 405 answers
// pass back through the layers too.
asio::awaitable<HttpResponse> Router::through(std::size_t layer, HttpRequest& request) const {
  if (layer == layers_.size()) co_return co_await dispatch(request);
  // `next` lives in this coroutine's frame, so a layer may use it only until its own coroutine has
  // ended.
  HttpNext next = [this, layer](HttpRequest& r) { return through(layer + 1, r); };
  co_return co_await layers_[layer](request, next);
}

asio::awaitable<HttpResponse> Router::dispatch(HttpRequest& request) const {
  // The path and method are read only now, so a change a layer made to them before calling `next`
  // decides the route.
  auto found = find(request.method, request.path);
  if (found.bad_param) co_return HttpResponse::empty(400);
  if (!found.handler) {
    // An empty `allow` means no pattern fitted the path; otherwise only the method was wrong.
    if (found.allow.empty()) co_return HttpResponse::empty(404);
    std::string allow;
    // GET and HEAD become "GET, HEAD", with no separator before the first.
    for (const auto& method : found.allow) allow += (allow.empty() ? "" : ", ") + method;
    co_return HttpResponse::empty(405).header("Allow", std::move(allow));
  }
  // Set just before the handler runs, so a layer finds the route's parameters only after its call
  // to `next`.
  request.params = std::move(found.params);
  co_return co_await (*found.handler)(request);
}

}  // namespace net
