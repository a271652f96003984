// The cloud bridge's handle: its configuration, the members its copies
// share, the cloud requests it runs on the process's pool for blocking
// work, the wake-up signal and the pairing links.
#include "joviad/cloud_bridge/bridge.hpp"

#include <algorithm>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "joviad/local_web/server/web_log.hpp"
#include "joviad/local_web/server/state.hpp"
#include "perform_on_pool.hpp"
#include "json/write.hpp"
#include "platform/utf8.hpp"
#include "url/url.hpp"

namespace joviad::local_web::cloud {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Cloud answers larger than this are refused: a poll answer with its
// playtests is far smaller.
constexpr std::uint64_t kMaxAnswer = 16 * 1024 * 1024;
// After a ticket request failed, no other is made for this long: a cloud
// that does not answer costs one request in flight, not one per seat and poll.
constexpr std::chrono::seconds kTicketBackoff{30};
constexpr std::string_view kUnreadableAnswer = "unreadable answer";

// A waiter parked on a timer that another thread ends by cancelling it.
struct Waiter {
  explicit Waiter(asio::any_io_executor executor, Clock::duration limit) : timer(executor, limit) {}
  asio::steady_timer timer;
  bool done = false;  // woken, or handed the lock
};

void end_wait(const std::shared_ptr<Waiter>& waiter) {
  waiter->done = true;
  asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
}

// The seat number of a query: decimal digits with at most one leading "+".
std::optional<std::uint8_t> seat_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 8) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

// Whether the link may stand as a header value (the phone page redirects to
// it): no control characters, so a ticket cannot smuggle in a header.
bool fits_a_header(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

bool usable(const CachedPairing& entry, const Seat& seat, Clock::time_point now) {
  return entry.seat == seat && now - entry.created < kPairingLifetime;
}

// A POST of JSON to the cloud: no redirect followed, the whole exchange
// within `limit`, the answer's size capped.
http::Request cloud_request(const std::string& origin, std::string path, std::string body,
                            const std::optional<std::string>& token, std::chrono::milliseconds limit) {
  http::Request request{.method = http::Method::post,
                        .url = origin + path,
                        .headers = {{"Content-Type", "application/json"}},
                        .body = std::move(body),
                        .https_only = true,
                        .max_redirects = 0,
                        .limits = {.connect = limit, .total = limit},
                        .max_body = kMaxAnswer};
  if (token) request.headers.push_back({"Authorization", "Bearer " + *token});
  return request;
}

// The answer of an exchange whose wait ended without one.
std::expected<http::Response, http::Error> abandoned() {
  return std::unexpected(http::Error{http::ErrorKind::aborted, "the request was abandoned"});
}

}  // namespace

struct Bridge::Shared {
  Shared(asio::any_io_executor blocking, http::Settings tls)
      : client(std::make_shared<http::Client>(std::move(tls))), requests(std::move(blocking)) {}

  std::shared_ptr<const http::Client> client;
  // The process's pool for blocking work; every exchange on it holds the
  // client, and a ticket request this record, so they outlive the bridge.
  asio::any_io_executor requests;

  mutable std::mutex token_mutex;
  std::optional<std::string> token;

  mutable std::mutex seats_mutex;
  std::vector<Seat> seats;

  mutable std::mutex waiting_mutex;
  json::Value waiting = json::Object{};

  mutable std::mutex pairing_mutex;
  std::map<std::string, CachedPairing> pairings;

  // Ticket requests: at most one in flight, a task of its own whose
  // exchange runs on the blocking pool whoever asked for it, so that nobody
  // waiting for it holds a lock or holds up the poll. A failed one holds the next back until `retry_at`;
  // `generation` moves on when the cache is cleared (a new session), which
  // drops what a request of the old session brings back.
  std::mutex ticket_mutex;
  bool ticket_in_flight = false;
  Clock::time_point retry_at{};
  std::uint64_t generation = 0;
  bool tickets_failing = false;
  std::vector<std::shared_ptr<Waiter>> ticket_waiters;

  // The wake-up signal.
  std::mutex wake_mutex;
  bool wake_pending = false;
  std::vector<std::shared_ptr<Waiter>> wake_waiters;
};

namespace {
// A variable of the bridge's settings; a value that is not Unicode counts as unset.
std::optional<std::string> setting(const platform::EnvLookup& env, const char* name) {
  auto value = env(name);
  if (value && !platform::utf8::is_valid(*value)) return std::nullopt;
  return value;
}
}  // namespace

std::optional<Bridge> Bridge::configured(const platform::EnvLookup& env, asio::any_io_executor blocking,
                                        http::Settings tls) {
  // No cloud service is named unless the host names one: without
  // JOVIAD_CLOUD_URL the night is offline and its local room takes joins.
  auto set = setting(env, "JOVIAD_CLOUD_URL");
  if (!set || setting(env, "JOVIAD_OFFLINE") == "1") return std::nullopt;
  std::string text = *set;
  if (text.empty()) return std::nullopt;
  auto parsed = url::Url::parse(text);
  const bool bare_https = parsed && parsed->scheme() == "https" && parsed->has_authority() &&
                          !parsed->host().empty() && parsed->path() == "/" && !parsed->query() &&
                          !parsed->fragment() && parsed->username().empty() && parsed->password().empty();
  if (!bare_https) {
    web_log().warn("Cloud profile sync requires an HTTPS origin");
    return std::nullopt;
  }
  while (text.ends_with('/')) text.pop_back();
  return Bridge(std::move(text), std::make_shared<Shared>(std::move(blocking), std::move(tls)));
}

std::string_view Bridge::offline_reason(const platform::EnvLookup& env) {
  if (setting(env, "JOVIAD_OFFLINE") == "1") return "JOVIAD_OFFLINE=1";
  auto set = setting(env, "JOVIAD_CLOUD_URL");
  if (!set || set->empty()) return "JOVIAD_CLOUD_URL is not set";
  return "JOVIAD_CLOUD_URL is not a bare HTTPS origin";
}

std::shared_ptr<const http::Client> Bridge::client() const { return shared_->client; }
asio::any_io_executor Bridge::blocking() const { return shared_->requests; }

std::optional<std::string> Bridge::session_token() const {
  std::lock_guard lock(shared_->token_mutex);
  return shared_->token;
}

void Bridge::resume_session(std::optional<std::string> token) const {
  std::lock_guard lock(shared_->token_mutex);
  shared_->token = std::move(token);
}

std::vector<Seat> Bridge::seats() const {
  std::lock_guard lock(shared_->seats_mutex);
  return shared_->seats;
}

void Bridge::set_seats(std::vector<Seat> seats) const {
  std::lock_guard lock(shared_->seats_mutex);
  shared_->seats = std::move(seats);
}

json::Value Bridge::waiting() const {
  std::lock_guard lock(shared_->waiting_mutex);
  return shared_->waiting;
}

void Bridge::set_waiting(json::Value status) const {
  std::lock_guard lock(shared_->waiting_mutex);
  shared_->waiting = std::move(status);
}

asio::awaitable<std::expected<http::Response, http::Error>> Bridge::post(std::string path, std::string body,
                                                                          std::optional<std::string> token,
                                                                          std::chrono::milliseconds limit) const {
  try {
    co_return co_await perform_on_pool(shared_->requests, shared_->client,
                                       cloud_request(origin_, std::move(path), std::move(body), token, limit));
  } catch (const boost::system::system_error&) {
    co_return abandoned();
  }
}

namespace {

std::string ticket_body(const Seat& seat) {
  return json::to_compact(json::Value(json::Object{{"index", static_cast<std::uint64_t>(seat.index)}}));
}

// What a ticket request for `seat` brought back: caches the link it gives,
// or holds the next request back for kTicketBackoff, then wakes everyone
// waiting for it. Logs when tickets start failing and when they work
// again, once each.
void settle_ticket(Bridge::Shared& shared, const std::string& origin, const Seat& seat, std::uint64_t generation,
                   const std::expected<http::Response, http::Error>& answer) {
  std::expected<std::string, std::string> link = std::unexpected(failure_reason(answer));
  if (link.error().empty()) {
    auto ticket = read_ticket(answer->body);
    if (ticket && fits_a_header(ticket->ticket)) {
      link = origin + "/studio#pair=" + ticket->ticket;
    } else {
      link = std::unexpected(std::string(kUnreadableAnswer));
    }
  }
  std::optional<bool> failing;  // a change to report
  {
    std::lock_guard lock(shared.ticket_mutex);
    shared.ticket_in_flight = false;
    const bool current = generation == shared.generation;
    // An endpoint that failed holds the next request back, also when the
    // session changed while it ran: only a refusal of the old session's
    // token says nothing of the new one.
    const bool refused_token = answer && answer->status == 401;
    if (!link && (current || !refused_token)) shared.retry_at = Clock::now() + kTicketBackoff;
    if (current) {
      if (link) {
        std::lock_guard cache(shared.pairing_mutex);
        shared.pairings.insert_or_assign(seat.player, CachedPairing{seat, *link, Clock::now()});
      }
      if (shared.tickets_failing == link.has_value()) failing = shared.tickets_failing = !link.has_value();
    }
    for (auto& waiter : shared.ticket_waiters) end_wait(waiter);
    shared.ticket_waiters.clear();
  }
  if (failing == true) web_log().warn({{"reason", link.error()}}, "Cloud pairing tickets are failing");
  if (failing == false) web_log().info("Cloud pairing tickets work again");
}

// One ticket request for `seat`: its exchange on the blocking pool, then
// settled. It is a task of its own, so a wait for it that gives up leaves
// it to finish for the others.
asio::awaitable<void> request_ticket(std::shared_ptr<Bridge::Shared> shared, std::string origin, Seat seat,
                                     std::string token, std::uint64_t generation) {
  auto request = cloud_request(origin, "/v1/lobbies/ticket", ticket_body(seat), token, kRequestLimit);
  std::expected<http::Response, http::Error> answer = abandoned();
  try {
    answer = co_await perform_on_pool(shared->requests, shared->client, std::move(request));
  } catch (const std::exception&) {
    // The pool dropped it: settled as abandoned, so the next may start.
  }
  settle_ticket(*shared, origin, seat, generation, answer);
}

}  // namespace

asio::awaitable<std::optional<std::string>> Bridge::pairing_url(std::map<std::string, std::string> query,
                                                               std::chrono::milliseconds wait) const {
  std::optional<Seat> seat;
  {
    std::lock_guard lock(shared_->seats_mutex);
    const auto& seats = shared_->seats;
    auto number = query.contains("seat") ? seat_number(query["seat"]) : std::nullopt;
    std::vector<Seat>::const_iterator found = seats.end();
    if (number) {
      found = std::find_if(seats.begin(), seats.end(), [&](const Seat& s) { return s.index == *number; });
    } else if (auto claim = query.find("claim"); claim != query.end()) {
      found = std::find_if(seats.begin(), seats.end(), [&](const Seat& s) { return s.player == claim->second; });
    }
    if (found != seats.end()) seat = *found;
  }
  if (!seat) co_return std::nullopt;
  auto executor = co_await asio::this_coro::executor;
  const auto end = Clock::now() + wait;
  // Each pass ends with the link cached, a request started or joined, or
  // nothing to wait for; a request that ends wakes the wait for another pass.
  for (;;) {
    {
      std::lock_guard lock(shared_->pairing_mutex);
      auto cached = shared_->pairings.find(seat->player);
      if (cached != shared_->pairings.end() && usable(cached->second, *seat, Clock::now())) {
        co_return cached->second.link;
      }
    }
    auto token = session_token();
    if (!token) co_return std::nullopt;
    std::shared_ptr<Waiter> waiter;
    std::optional<std::uint64_t> start;  // the session generation of a request to start
    {
      std::lock_guard lock(shared_->ticket_mutex);
      if (!shared_->ticket_in_flight) {
        if (Clock::now() < shared_->retry_at) co_return std::nullopt;
        shared_->ticket_in_flight = true;
        start = shared_->generation;
      }
      if (const auto now = Clock::now(); now < end) {
        waiter = std::make_shared<Waiter>(executor, end - now);
        shared_->ticket_waiters.push_back(waiter);
      }
    }
    // Started with the lock let go, as the request settles under it.
    if (start) asio::co_spawn(executor, request_ticket(shared_, origin_, *seat, std::move(*token), *start), asio::detached);
    if (!waiter) co_return std::nullopt;
    boost::system::error_code ec;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    bool woken = false;
    {
      std::lock_guard lock(shared_->ticket_mutex);
      std::erase(shared_->ticket_waiters, waiter);
      woken = waiter->done;
    }
    if (!woken) co_return std::nullopt;
  }
}

asio::awaitable<std::optional<std::string>> Bridge::pairing_link(std::map<std::string, std::string> query) const {
  return pairing_url(std::move(query));
}

std::map<std::string, std::string> Bridge::pairing_urls() const {
  auto listed = seats();
  std::map<std::string, std::string> links;
  const auto now = Clock::now();
  std::lock_guard lock(shared_->pairing_mutex);
  for (const auto& [player, entry] : shared_->pairings) {
    const bool seated = std::find(listed.begin(), listed.end(), entry.seat) != listed.end();
    if (seated && now - entry.created < kPairingLifetime) links.emplace(player, entry.link);
  }
  return links;
}

void Bridge::clear_pairings() const {
  {
    std::lock_guard lock(shared_->pairing_mutex);
    shared_->pairings.clear();
  }
  // A new session: a request of the old one brings nothing back, and the
  // failures before hold nothing back (one of the old session's requests
  // still running may yet, see request_ticket).
  std::lock_guard lock(shared_->ticket_mutex);
  ++shared_->generation;
  shared_->retry_at = Clock::time_point{};
}

void Bridge::prune_pairings(const std::vector<Seat>& seats) const {
  std::lock_guard lock(shared_->pairing_mutex);
  std::erase_if(shared_->pairings, [&](const auto& entry) {
    return std::find(seats.begin(), seats.end(), entry.second.seat) == seats.end();
  });
}

void Bridge::wake() const {
  std::lock_guard lock(shared_->wake_mutex);
  if (shared_->wake_waiters.empty()) {
    shared_->wake_pending = true;
    return;
  }
  for (auto& waiter : shared_->wake_waiters) end_wait(waiter);
  shared_->wake_waiters.clear();
}

asio::awaitable<bool> Bridge::wait_for_wake(Clock::duration limit) const {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(shared_->wake_mutex);
    if (shared_->wake_pending) {
      shared_->wake_pending = false;
      co_return true;
    }
    waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, limit);
    shared_->wake_waiters.push_back(waiter);
  }
  auto cancelled = co_await asio::this_coro::cancellation_state;
  boost::system::error_code ec;
  co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::lock_guard lock(shared_->wake_mutex);
  std::erase(shared_->wake_waiters, waiter);
  // A raise that reached a wait abandoned by its caller is kept for the next.
  if (waiter->done && cancelled.cancelled() != asio::cancellation_type::none) shared_->wake_pending = true;
  co_return waiter->done;
}

std::string failure_reason(const std::expected<http::Response, http::Error>& answer) {
  if (!answer) return answer.error().message.empty() ? std::string("the request failed") : answer.error().message;
  if (answer->status < 200 || answer->status > 299) return "HTTP " + std::to_string(answer->status);
  return {};
}

std::optional<std::string> hub_url(std::string_view origin, std::string_view path) {
  if (!path.empty() && !path.starts_with('/')) return std::nullopt;
  std::string base;
  if (origin.starts_with("https://")) {
    base = "wss://" + std::string(origin.substr(8));
  } else if (origin.starts_with("http://")) {
    base = "ws://" + std::string(origin.substr(7));
  } else {
    base = origin;
  }
  return base + std::string(path);
}

PlaytestKey playtest_key(const std::vector<protocol::Playtest>& playtests) {
  PlaytestKey key;
  key.reserve(playtests.size());
  for (const auto& playtest : playtests) key.emplace_back(playtest.entry, playtest.versions);
  return key;
}

std::vector<protocol::PlayerId> still_vacant(std::vector<protocol::PlayerId> candidates, const ServerState& state,
                                             const std::vector<protocol::PlayerId>& present) {
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  std::erase_if(candidates, [&](const protocol::PlayerId& player) {
    const bool bound = std::any_of(state.bindings.begin(), state.bindings.end(),
                                   [&](const auto& binding) { return binding.second == player; });
    const bool here = std::find(present.begin(), present.end(), player) != present.end();
    return bound || state.phone_seats.contains(player) || !here;
  });
  return candidates;
}

std::vector<protocol::PlayerId> retire_unreported(ServerState& state, const std::vector<Update>& updates) {
  std::vector<std::pair<std::string, protocol::PlayerId>> collected;
  for (const auto& [profile, player] : state.bindings) {
    if (!profile.starts_with("cloud_")) continue;
    const std::string_view account = std::string_view(profile).substr(6);
    const bool reported =
        std::any_of(updates.begin(), updates.end(), [&](const Update& u) { return u.account == account; });
    if (!reported) collected.emplace_back(profile, player);
  }
  std::vector<protocol::PlayerId> retired;
  for (const auto& [profile, player] : collected) {
    state.bindings.erase(profile);
    auto found = state.link_revisions.find(player);
    const std::uint64_t current = found == state.link_revisions.end() ? 0 : found->second;
    const std::string text = player.to_string();
    const bool still_seated = std::any_of(updates.begin(), updates.end(), [&](const Update& u) {
      return u.seat.player == text && u.seat.revision == current;
    });
    if (!still_seated) state.link_revisions[player] = current + 1;
    retired.push_back(player);
  }
  return retired;
}

}  // namespace joviad::local_web::cloud
