/*
 * Keeps a link to the cloud through which remote phones play the running game's phone screen. A
 * cycle waits, packs the screen's files into one JSON bundle on the blocking pool, opens a
 * WebSocket and sends the bundle as its first frame, then relays until the stream ends, a write
 * fails or the game changes. While relaying, a reader, a ticker and one forwarding task per phone
 * put their work into a shared inbox and ring its bell; the relay's own loop empties the inbox and
 * does the writing. All of them run on one strand, and the teardown has to follow every relay so
 * that its phones leave the hub.
 */
#include "joviad/cloud_bridge/phone_relay.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <span>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "encoding/base64.hpp"
#include "joviad/local_web/server/tls.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "net/on_pool.hpp"
#include "net/queue.hpp"
#include "net/websocket_client.hpp"
#include "platform/read_file.hpp"
#include "url/url.hpp"

namespace joviad::local_web::cloud::companion {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// What a phone screen is made of; any other file stays out of the bundle.
constexpr std::array<std::string_view, 10> kPageExtensions = {"js",   "css",  "svg",  "png",  "jpg",
                                                              "html", "json", "jpeg", "webp", "woff2"};

// Whether `path` lies inside `root` (or is it), judged by its components.
std::optional<fs::path> inside(const fs::path& root, const fs::path& path) {
  // The comparison is on path text alone and never looks at the disk, so it relies on bundle's
  // canonical root and on collect refusing symlinks. With root "/a/b", the path "/a/b/c.js" gives
  // "c.js", the root itself gives ".", and "/a/c" gives "../c", which is refused.
  fs::path relative = path.lexically_relative(root);
  if (relative.empty()) return std::nullopt;
  auto first = relative.begin();
  if (first != relative.end() && *first == "..") return std::nullopt;
  return relative;
}

// Counts the folders below the root. The root itself arrives as "." and has depth 0; "img/icons"
// has depth 2.
std::size_t depth_of(const fs::path& relative) {
  std::size_t depth = 0;
  for (const auto& part : relative) {
    if (part != ".") ++depth;
  }
  return depth;
}

// Accepts names made of "/"-separated segments of ASCII letters, digits, "-", "." and "_". An
// empty segment is refused, which also rules out an empty name, a leading or trailing slash and
// "img//a.png".
bool good_name(std::string_view name) {
  if (name.size() > kMaxBundleName) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = name.find('/', start);
    std::string_view segment = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    for (char c : segment) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_';
      if (!ok) return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Returns an error text that fails the whole bundle, or nothing when the file was added or passed
// over. `total` runs across all files of the bundle and counts base64 characters, not bytes on
// disk.
std::optional<std::string> add_file(const fs::path& root, const fs::path& file, BundleFiles& files,
                                    std::size_t& total) {
  auto relative = inside(root, file);
  if (!relative) return "Invalid bundle path";
  std::string name = relative->generic_string();
  std::replace(name.begin(), name.end(), '\\', '/');
  std::size_t dot = name.rfind('.');
  std::string_view extension = dot == std::string::npos ? std::string_view(name) : std::string_view(name).substr(dot + 1);
  // The match is case-sensitive: "img/logo.png" is taken, "img/LOGO.PNG" is passed over without an
  // error.
  if (std::find(kPageExtensions.begin(), kPageExtensions.end(), extension) == kPageExtensions.end()) {
    return std::nullopt;
  }
  // Checked after the extension, so an oddly named file that is no page file does no harm: "my
  // notes.txt" is passed over, while "my logo.png" fails the bundle.
  if (!good_name(name)) return "Invalid bundle filename";
  std::error_code error;
  auto size = fs::file_size(file, error);
  if (error) return "Cannot inspect phone bundle";
  if (size > kMaxBundleFile) return "Phone bundle file too large";
  auto bytes = platform::read_file(file, kMaxBundleFile);
  if (!bytes) return "Cannot read phone bundle file";
  std::string encoded = encoding::encode_base64(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  // Base64 turns 3 bytes into 4 characters, so a file of 300 bytes adds 400 here. The count of
  // files is tested before the insertion, so the bundle can reach kMaxBundleFiles but not pass it.
  total += encoded.size();
  if (total > kMaxBundleBase64 || files.size() >= kMaxBundleFiles) return "Phone bundle too large";
  files.emplace(std::move(name), std::move(encoded));
  return std::nullopt;
}

}  // namespace

// Walks `folder` depth first and stops at the first error, whose text it returns. `root` is handed
// down unchanged, so that names and depth are measured from the top of the bundle. After an error
// `files` and `total` are left partly filled, and the caller must drop them.
std::optional<std::string> collect(const fs::path& root, const fs::path& folder, BundleFiles& files,
                                   std::size_t& total) {
  auto relative = inside(root, folder);
  if (!relative) return "Invalid bundle directory";
  if (depth_of(*relative) > kMaxBundleDepth) return "Phone bundle nesting too deep";
  std::error_code error;
  fs::directory_iterator listing(folder, error);
  if (error) return "Cannot read phone bundle";
  for (; listing != fs::directory_iterator(); listing.increment(error)) {
    if (error) return "Cannot read phone bundle entry";
    const fs::directory_entry& entry = *listing;
    // symlink_status does not follow links, so a link to a folder shows up as a link and is
    // refused instead of being walked. Entries that are neither folders nor regular files, such as
    // sockets, are passed over.
    auto status = entry.symlink_status(error);
    if (error) return "Cannot inspect phone bundle entry";
    if (fs::is_symlink(status)) return "Phone bundles cannot contain symlinks";
    if (fs::is_directory(status)) {
      if (auto failed = collect(root, entry.path(), files, total)) return failed;
    } else if (fs::is_regular_file(status)) {
      if (auto failed = add_file(root, entry.path(), files, total)) return failed;
    }
  }
  // An increment that fails turns the iterator into the end iterator and so leaves the loop;
  // without this check a half-read folder would pass as complete.
  if (error) return "Cannot read phone bundle entry";
  return std::nullopt;
}

std::expected<json::Value, Error> bundle(const protocol::CompanionScreen& screen, std::string_view session,
                                         std::string_view title) {
  if (!screen.root) return std::unexpected(Error{"No phone bundle root"});
  fs::path given(*screen.root);
  // A relative path would be resolved against the process's working directory.
  if (!given.is_absolute()) return std::unexpected(Error{"Phone bundle root must be absolute"});
  std::error_code error;
  // Needs an existing path and resolves links in the root's own path, so the root may be reached
  // through a symlink although nothing inside it may be one.
  fs::path root = fs::canonical(given, error);
  if (error) return std::unexpected(Error{"Cannot resolve phone bundle"});
  BundleFiles files;
  std::size_t total = 0;
  if (auto failed = collect(root, root, files, total)) return std::unexpected(Error{std::move(*failed)});
  if (!screen.entry) return std::unexpected(Error{"No web phone screen declared"});
  // The entry must equal a collected name character for character: "index.html" is found,
  // "./index.html" is not. An entry whose extension is not in kPageExtensions is missing here too.
  if (!files.contains(*screen.entry)) return std::unexpected(Error{"Phone bundle entry is missing"});
  json::Object encoded;
  encoded.reserve(files.size());
  for (auto& [name, text] : files) encoded.push_back({name, std::move(text)});
  return json::Value(json::Object{{"game", screen.game},
                                  {"session", session},
                                  {"title", title},
                                  {"entry", *screen.entry},
                                  {"files", std::move(encoded)}});
}

std::string relay_url(std::string_view origin) {
  std::string url = std::string(origin) + "/v1/lobbies/companion";
  if (auto at = url.find("https://"); at != std::string::npos) url.replace(at, 8, "wss://");
  if (auto at = url.find("http://"); at != std::string::npos) url.replace(at, 7, "ws://");
  return url;
}

namespace {

using Socket = std::shared_ptr<net::WebSocketClient>;
// A wake-up that keeps at most one pending ring.
using Bell = asio::experimental::channel<void(boost::system::error_code)>;

// Frames from the cloud waiting for the relay; the reader pauses past this.
constexpr std::size_t kFrameBacklog = 16;
// The largest frame taken from the cloud: a phone's message (a local phone
// may send 16 KiB) in its envelope, with room to spare.
constexpr std::size_t kFrameLimit = 1024 * 1024;

bool has_control(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as below 0x20
    // without this cast.
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

// The result points into `value` and is valid only as long as that is; null stands for both a
// missing member and one of another type.
const std::string* string_member(const json::Value& value, std::string_view key) {
  const json::Value* member = value.find(key);
  return member != nullptr && member->is_string() ? &member->as_string() : nullptr;
}

bool is_bound(const SharedState& state, const protocol::PlayerId& player) {
  return state.with([&](ServerState& s) {
    return std::any_of(s.bindings.begin(), s.bindings.end(), [&](const auto& binding) { return binding.second == player; });
  });
}

// What the tasks of one connection hand the relay. Every task of a
// connection runs on the relay's strand, so nothing here needs a lock.
struct Inbox {
  explicit Inbox(const asio::any_io_executor& executor) : bell(executor, 1), room(executor, 1) {}

  // Several changes may share one ring, so whoever wakes has to look at all the fields and not
  // expect one ring per item.
  void ring(Bell& which) {
    boost::system::error_code none;
    which.try_send(none);  // a full bell is ringing already
  }

  // Values for the cloud from the phones' forwarding tasks; bounded, and a
  // forwarding task that finds it full gives up.
  std::deque<json::Value> out;
  // Text frames from the cloud, in order; `ended` once the stream ended.
  std::deque<std::string> frames;
  bool ended = false;
  bool tick = false;
  // Set by the teardown. The tasks may outlive the relay, so they test this after waiting, before
  // they touch the queues.
  bool closed = false;
  Bell bell;  // something above changed
  Bell room;  // the relay took the frames
};

// Reads the cloud's frames into the inbox until the stream ends.
asio::awaitable<void> read_frames(Socket socket, std::shared_ptr<Inbox> inbox) {
  boost::system::error_code error;
  for (;;) {
    // The condition is tested again after each wake-up, since a ring may be left over from
    // earlier. When the teardown closes `room`, the wait ends with an error that is redirected
    // instead of thrown, and `closed` ends the loop.
    while (inbox->frames.size() >= kFrameBacklog && !inbox->closed) {
      co_await inbox->room.async_receive(asio::redirect_error(asio::use_awaitable, error));
    }
    if (inbox->closed) co_return;
    auto message = co_await socket->read();
    if (inbox->closed) co_return;
    // A read error and the end of the stream are handled alike.
    if (!message || !*message) break;
    if ((*message)->binary) continue;
    inbox->frames.push_back(std::move((*message)->data));
    inbox->ring(inbox->bell);
  }
  inbox->ended = true;
  inbox->ring(inbox->bell);
}

// The relay's check of the running game, at once and every `pause`.
asio::awaitable<void> tick(std::shared_ptr<Inbox> inbox, std::chrono::milliseconds pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!inbox->closed) {
    inbox->tick = true;
    inbox->ring(inbox->bell);
    timer.expires_after(pause);
    // The teardown does not cancel this timer, so the task may linger for up to one `pause`; it
    // then sees `closed` and ends, having held nothing but the inbox.
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// One remote phone: what the game sends it goes to the cloud, as long as
// the out-queue has room.
asio::awaitable<void> forward(std::shared_ptr<net::OutgoingQueue> queue, std::string connection,
                              std::shared_ptr<Inbox> inbox) {
  // Needed because the break below leaves just the loop over the batch, not the outer one.
  bool going = true;
  while (going) {
    const auto* batch = co_await queue->take();
    if (!batch) break;
    for (const auto& text : *batch) {
      // The text is parsed because it is embedded as a JSON value, not as a quoted string: {"x":1}
      // from phone "c1" becomes {"connection":"c1","data":{"x":1}}. Text that does not parse is
      // skipped.
      auto data = json::parse(*text);
      if (!data) continue;
      if (inbox->closed || inbox->out.size() >= kOutQueue) {
        going = false;
        break;
      }
      inbox->out.push_back(json::Object{{"connection", connection}, {"data", std::move(*data)}});
      inbox->ring(inbox->bell);
    }
  }
  queue->end_writer();
}

// One connection's relaying, from the sent bundle to its teardown.
class Relay {
 public:
  Relay(asio::any_io_executor executor, const SharedState& state, local_web::companion::Hub hub,
        protocol::CompanionScreen screen, std::string session, Socket socket, std::chrono::milliseconds pause)
      : executor_(std::move(executor)),
        state_(state),
        hub_(std::move(hub)),
        screen_(std::move(screen)),
        session_(std::move(session)),
        socket_(std::move(socket)),
        pause_(pause),
        inbox_(std::make_shared<Inbox>(executor_)) {}

  asio::awaitable<void> run() {
    // The detached tasks get shared ownership of the socket and the inbox, not a pointer to the
    // Relay, because they can still be running when the Relay is destroyed.
    asio::co_spawn(executor_, read_frames(socket_, inbox_), asio::detached);
    asio::co_spawn(executor_, tick(inbox_, pause_), asio::detached);
    for (;;) {
      co_await inbox_->bell.async_receive(asio::use_awaitable);
      // This loop is the one place that writes while relaying, so writes never overlap. Each write
      // suspends, and values added meanwhile are picked up by the same loop.
      while (!inbox_->out.empty()) {
        std::string text = json::to_compact(inbox_->out.front());
        inbox_->out.pop_front();
        if (!(co_await socket_->write_text(std::move(text)))) co_return;
      }
      if (!inbox_->frames.empty()) {
        while (!inbox_->frames.empty()) {
          std::string frame = std::move(inbox_->frames.front());
          inbox_->frames.pop_front();
          on_frame(frame);
        }
        inbox_->ring(inbox_->room);
      }
      // Tested after the frames are handled, so that messages which arrived just before the stream
      // ended still reach the daemon.
      if (inbox_->ended) co_return;
      if (inbox_->tick) {
        inbox_->tick = false;
        if (game_changed()) co_return;
      }
    }
  }

  // Unregisters every phone, stops the connection's tasks and ends the
  // connection without a closing handshake.
  void teardown() {
    for (const auto& [connection, phone] : table_) hub_.remove_phone(phone.number);
    table_.clear();
    // Set in the same uninterrupted step that closes the bells, so a task woken by the closing
    // already finds it true.
    inbox_->closed = true;
    inbox_->out.clear();
    inbox_->frames.clear();
    inbox_->bell.close();
    inbox_->room.close();
    socket_->abort();
  }

 private:
  struct Phone {
    std::uint64_t number = 0;
    protocol::PlayerId player{};
  };

  bool game_changed() const {
    auto active = hub_.active();
    // A missing session differs from session_ as well, so a game that ended counts as changed, and
    // so does the same game started again under a new session.
    return hub_.active_session() != session_ || !active || active->first.game != screen_.game;
  }

  // A malformed or unknown frame is dropped without an answer, and the connection goes on.
  void on_frame(const std::string& text) {
    auto parsed = json::parse(text);
    if (!parsed) return;
    const std::string* connection = string_member(*parsed, "connection");
    if (connection == nullptr || connection->size() > kMaxConnectionId) return;
    const std::string* type = string_member(*parsed, "type");
    if (type == nullptr) return;
    if (*type == "connect") {
      connect(*connection, *parsed);
    } else if (*type == "message") {
      auto phone = table_.find(*connection);
      // The binding is checked for every message, not just on connect: a player unbound in the
      // meantime keeps the table entry, but the messages go no further. The player is taken from
      // the table, never from the message frame.
      if (phone == table_.end() || !is_bound(state_, phone->second.player)) return;
      const json::Value* data = parsed->find("data");
      protocol::client::CompanionMessage message{screen_.game, phone->second.player, data ? *data : json::Value()};
      hub_.to_daemon(protocol::ClientMessage(std::move(message)));
    } else if (*type == "disconnect") {
      auto phone = table_.find(*connection);
      if (phone == table_.end()) return;
      hub_.remove_phone(phone->second.number);
      table_.erase(phone);
    }
  }

  // A repeated "connect" for a known id leaves the existing phone as it is. A refusal, be it for a
  // full table or an unbound player, is not reported to the cloud.
  void connect(const std::string& connection, const json::Value& frame) {
    if (table_.contains(connection) || table_.size() >= kMaxRemotePhones) return;
    const std::string* player_text = string_member(frame, "player");
    if (player_text == nullptr) return;
    auto player = protocol::PlayerId::parse(*player_text);
    if (!player || !is_bound(state_, *player)) return;
    auto queue = std::make_shared<net::OutgoingQueue>(
        executor_, net::QueueLimits{.max_unsent = local_web::companion::kPhoneUnsent,
                                    .behind_above = local_web::companion::kPhoneUnsent / 2});
    const auto number = hub_.add_phone(screen_.game, *player, queue);
    // The hub and this task share the queue: the hub was given it above, and the task takes from
    // it. The task needs its own copy of `connection`, which refers into a frame that is gone once
    // on_frame returns.
    asio::co_spawn(executor_, forward(std::move(queue), connection, inbox_), asio::detached);
    table_.emplace(connection, Phone{number, *player});
  }

  // Declared before inbox_, which the constructor builds from this member after moving the
  // parameter away.
  asio::any_io_executor executor_;
  // Refers to the state in cycle's coroutine frame, which outlives each Relay.
  const SharedState& state_;
  local_web::companion::Hub hub_;
  protocol::CompanionScreen screen_;
  std::string session_;
  Socket socket_;
  std::chrono::milliseconds pause_;
  std::shared_ptr<Inbox> inbox_;
  std::map<std::string, Phone> table_;
};

// One pass of the connection cycle after its wait: checks, bundle,
// connection, relaying until the teardown. Returns at the first failure.
asio::awaitable<void> connect_and_relay(const CloudLink& link, const SharedState& state) {
  auto hub = state.with([](ServerState& s) { return s.hub; });
  auto active = hub.active();
  if (!active || !active->first.entry) co_return;
  auto session = hub.active_session();
  if (!session) co_return;
  // There is no token until the poll loop has registered the bridge; this pass then ends and a
  // later one asks again.
  auto token = link.token ? link.token() : std::nullopt;
  if (!token) co_return;

  // Everything is captured by value, since the job runs on another thread and must not depend on
  // this coroutine's variables.
  auto build = [screen = active->first, session = *session, title = active->second] {
    return bundle(screen, session, title);
  };
  auto built = co_await net::on_pool(link.blocking, std::move(build));
  if (!built) co_return;
  std::string first_frame = json::to_compact(*built);
  // Frees the JSON tree now; it would otherwise stay in the coroutine's frame, with every encoded
  // file, for as long as the connection lasts.
  built = json::Value();

  std::string address = relay_url(link.origin);
  auto parsed = url::Url::parse(address);
  if (!parsed || (parsed->scheme() != "ws" && parsed->scheme() != "wss")) co_return;
  std::string authorization = "Bearer " + *token;
  // A line break inside the token would end the header line early and let the rest pass as further
  // headers.
  if (has_control(authorization)) co_return;
  install_tls_provider();
  net::WebSocketClientOptions options;
  options.headers.emplace_back("authorization", std::move(authorization));
  options.connect_timeout = std::chrono::seconds(10);
  options.message_limit = kFrameLimit;
  auto opened = co_await net::WebSocketClient::connect(std::move(address), std::move(options));
  if (!opened) co_return;
  Socket socket = std::move(*opened);
  // Sent before the Relay exists, so no other frame can get ahead of the bundle. With no teardown
  // to rely on yet, a failure has to abort the socket here.
  if (!(co_await socket->write_text(std::move(first_frame)))) {
    socket->abort();
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  Relay relay(executor, state, hub, active->first, *session, socket, link.pause);
  // Holds the exception until the teardown has run; leaving at once would keep the phones
  // registered in the hub and the connection's tasks going.
  std::exception_ptr failed;
  try {
    co_await relay.run();
  } catch (...) {
    failed = std::current_exception();
  }
  relay.teardown();
  if (failed) std::rethrow_exception(failed);
}

// The connection cycle for ever, on the strand that every task of the
// relay shares.
asio::awaitable<void> cycle(CloudLink link, SharedState state) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  for (;;) {
    // The wait comes before every attempt, the first included, and follows success and failure
    // alike, so a link that keeps failing is not retried in a tight loop.
    pause.expires_after(link.pause);
    co_await pause.async_wait(asio::use_awaitable);
    try {
      co_await connect_and_relay(link, state);
    } catch (const std::exception&) {
      // A failed attempt or relay goes back to the wait, like any other.
    }
  }
}

}  // namespace

asio::awaitable<void> run_link(CloudLink link, SharedState state) {
  // The relay's tasks share plain queues, so they run on one strand
  // whatever executor (and however many threads) the caller has.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // The cycle takes the strand as its executor and passes it on to the relay and its tasks.
  co_await asio::co_spawn(strand, cycle(std::move(link), std::move(state)), asio::use_awaitable);
}

// A front function: the link is built before the relay's coroutine starts.
asio::awaitable<void> run(Bridge bridge, SharedState state) {
  CloudLink link;
  link.origin = bridge.origin();
  // Asked anew on each attempt, so a token from a later registration is used without restarting
  // the link. The lambda holds its own copy of the bridge.
  link.token = [bridge] { return bridge.session_token(); };
  link.blocking = bridge.blocking();
  return run_link(std::move(link), std::move(state));
}

}  // namespace joviad::local_web::cloud::companion
