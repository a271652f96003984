/*
 * Relays between the daemon's WebSocket and the phones that have a game's companion screen open.
 * run keeps one connection at a time through session: each party message replaces the snapshot
 * held in the hub, and a game's messages go to the queues of the phones they match. The other way,
 * phones coming and going are announced through the daemon's queue, which write_queued empties
 * onto the socket. Copies of a Hub share one inner state behind one mutex. Without a connection
 * announcements are dropped; the first party after a reconnect makes up for those of phones still
 * there.
 */
#include "joviad/local_web/companion/hub.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "joviad/local_web/daemon/daemon_link.hpp"
#include "joviad/local_web/server/web_log.hpp"
#include "joviad/protocol/codecs/codecs.hpp"
#include "json/record.hpp"
#include "json/write.hpp"
#include "net/websocket_client.hpp"

namespace joviad::local_web::companion {

namespace asio = boost::asio;

namespace {

protocol::ClientMessage presence(const protocol::GameId& game, protocol::PlayerId player, bool connected) {
  return protocol::ClientMessage(protocol::client::CompanionPresence{game, player, connected});
}

// No party gives the empty set; update_party relies on that to see every screen as new after a
// reconnect.
std::set<protocol::GameId> screens_of(const std::optional<protocol::PartySnapshot>& party) {
  std::set<protocol::GameId> games;
  if (party) {
    for (const auto& screen : party->companions) games.insert(screen.game);
  }
  return games;
}

// The parts of a daemon message the hub reads. Every other member, the
// library's artwork among them, is skipped over unread.
struct ShownGame {
  protocol::GameId id;
  std::string title;
};
struct ShownParty {
  std::vector<protocol::Player> players;
  std::vector<protocol::Seat> seats;
  std::vector<protocol::PlayerId> phones;
  std::vector<protocol::CompanionScreen> companions;
  std::optional<protocol::SessionInfo> active_session;
  std::optional<protocol::SessionInfo> warm_session;
  std::optional<protocol::PlaylistEntry> warming;
  std::vector<ShownGame> library;
};
struct Shown {
  std::string type;
  std::optional<ShownParty> party;
};

using json::field;
constexpr auto kDefaulted = json::Presence::defaulted;
constexpr json::Field kShownGameFields[] = {field<&ShownGame::id>("id"), field<&ShownGame::title>("title", kDefaulted)};
constexpr json::RecordTable kShownGame{"GameMeta", kShownGameFields};
constexpr json::Field kShownPartyFields[] = {
    field<&ShownParty::players>("players"),
    field<&ShownParty::seats>("seats", kDefaulted),
    field<&ShownParty::phones>("phones", kDefaulted),
    field<&ShownParty::companions>("companions", kDefaulted),
    field<&ShownParty::active_session>("active_session"),
    field<&ShownParty::warm_session>("warm_session"),
    field<&ShownParty::warming>("warming"),
    field<&ShownParty::library>("library", kDefaulted),
};
constexpr json::RecordTable kShownParty{"PartySnapshot", kShownPartyFields};
constexpr json::Field kShownFields[] = {field<&Shown::type>("type"), field<&Shown::party>("party")};
constexpr json::RecordTable kShown{"ServerMessage", kShownFields};
// The pointer only chooses the overload by its type and is never read.
constexpr const json::RecordTable& json_record(const ShownGame*) { return kShownGame; }
constexpr const json::RecordTable& json_record(const ShownParty*) { return kShownParty; }
constexpr const json::RecordTable& json_record(const Shown*) { return kShown; }

}  // namespace

// Gives none for ill-formed text and for other message types, which session then parses as a
// ServerMessage. Snapshot members not filled here, such as settings and connected_games, keep
// their defaults, and library entries carry only id and title, so the result does not suit code
// like settings::controls_for.
std::optional<protocol::PartySnapshot> read_party(std::string_view text) {
  auto shown = json::from_text<Shown>(text);
  if (!shown || !shown->party || (shown->type != "welcome" && shown->type != "party_state")) return std::nullopt;
  protocol::PartySnapshot party;
  party.players = std::move(shown->party->players);
  party.seats = std::move(shown->party->seats);
  party.phones = std::move(shown->party->phones);
  party.companions = std::move(shown->party->companions);
  party.active_session = std::move(shown->party->active_session);
  party.warm_session = std::move(shown->party->warm_session);
  party.warming = std::move(shown->party->warming);
  party.library.reserve(shown->party->library.size());
  for (auto& game : shown->party->library) {
    party.library.push_back(protocol::GameMeta{.id = std::move(game.id), .title = std::move(game.title)});
  }
  return party;
}

Hub::Hub() : inner_(std::make_shared<Inner>()) {}

std::optional<protocol::PartySnapshot> Hub::party() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->party;
}

void Hub::update_party(protocol::PartySnapshot party) const {
  std::lock_guard lock(inner_->mutex);
  // Read before the new party is stored at the end, when the old screens would be lost.
  const auto old_screens = screens_of(inner_->party);
  std::set<protocol::GameId> new_screens;
  for (const auto& screen : party.companions) new_screens.insert(screen.game);
  // Phones of games whose screen is gone are dropped: their relays end.
  std::erase_if(inner_->phones, [&](auto& entry) {
    if (new_screens.contains(entry.second.game)) return false;
    // No absence is announced for a phone dropped this way. With phones on A and B and a party
    // that shows only B, the phone on A has its queue closed and its entry erased; a later
    // remove_phone for it finds nothing.
    entry.second.queue->close();
    return true;
  });
  // After a (re)connect every surviving phone is announced again.
  if (inner_->daemon) {
    for (const auto& [number, phone] : inner_->phones) {
      // forget_party has emptied the old screens after a lost connection, so each phone left is
      // announced. While connected, going from {A} to {A, B} announces only phones that were
      // waiting on B, not those on A again.
      if (!old_screens.contains(phone.game)) inner_->daemon->push(presence(phone.game, phone.player, true).to_json());
    }
  }
  inner_->party = std::move(party);
}

// The phones stay registered with their queues open, so a lost daemon connection does not by
// itself end their relays.
void Hub::forget_party() const {
  std::lock_guard lock(inner_->mutex);
  inner_->party.reset();
}

std::uint64_t Hub::add_phone(protocol::GameId game, protocol::PlayerId player,
                             std::shared_ptr<net::OutgoingQueue> queue) const {
  std::uint64_t number = 0;
  {
    std::lock_guard lock(inner_->mutex);
    number = inner_->next_phone++;
    inner_->phones.emplace(number, Phone{game, std::move(queue), player});
  }
  // to_daemon takes the same mutex, so the block above must let it go first.
  to_daemon(presence(game, player, true));
  return number;
}

void Hub::remove_phone(std::uint64_t number) const {
  std::optional<Phone> removed;
  {
    std::lock_guard lock(inner_->mutex);
    auto found = inner_->phones.find(number);
    // Already dropped by update_party or removed before: nothing is announced or closed a second
    // time.
    if (found == inner_->phones.end()) return;
    removed = std::move(found->second);
    inner_->phones.erase(found);
  }
  to_daemon(presence(removed->game, removed->player, false));
  removed->queue->close();
}

void Hub::to_daemon(const protocol::ClientMessage& message) const {
  auto text = message.to_json();
  std::lock_guard lock(inner_->mutex);
  // Without a daemon queue the message is lost, not kept for later.
  if (inner_->daemon) inner_->daemon->push(std::move(text));
}

void Hub::deliver(const protocol::GameId& game, const std::optional<protocol::PlayerId>& player,
                  const json::Value& data) const {
  // Written once, whatever the number of phones.
  auto text = std::make_shared<const std::string>(json::to_compact(data));
  std::lock_guard lock(inner_->mutex);
  for (const auto& [number, phone] : inner_->phones) {
    // Without a player the message goes to every phone of the game; the queues share the one text.
    if (phone.game == game && (!player || phone.player == *player)) phone.queue->push(text);
  }
}

std::optional<protocol::CompanionScreen> Hub::screen(const protocol::GameId& game) const {
  std::lock_guard lock(inner_->mutex);
  if (!inner_->party) return std::nullopt;
  for (const auto& screen : inner_->party->companions) {
    if (screen.game == game) return screen;
  }
  return std::nullopt;
}

// Looks at the active session only, not the warm one, and gives none when its game has no
// companion screen. The title falls back to the game id when the library does not list the game.
std::optional<std::pair<protocol::CompanionScreen, std::string>> Hub::active() const {
  std::lock_guard lock(inner_->mutex);
  if (!inner_->party || !inner_->party->active_session) return std::nullopt;
  const auto& party = *inner_->party;
  const auto& game = party.active_session->game;
  auto screen = std::find_if(party.companions.begin(), party.companions.end(),
                             [&](const protocol::CompanionScreen& s) { return s.game == game; });
  if (screen == party.companions.end()) return std::nullopt;
  std::string title = game;
  auto meta = std::find_if(party.library.begin(), party.library.end(),
                           [&](const protocol::GameMeta& m) { return m.id == game; });
  if (meta != party.library.end()) title = meta->title;
  return std::pair(*screen, std::move(title));
}

std::optional<std::string> Hub::active_session() const {
  std::lock_guard lock(inner_->mutex);
  if (!inner_->party || !inner_->party->active_session) return std::nullopt;
  return inner_->party->active_session->id.to_string();
}

void Hub::set_daemon(std::shared_ptr<net::OutgoingQueue> queue) const {
  std::shared_ptr<net::OutgoingQueue> earlier;
  {
    std::lock_guard lock(inner_->mutex);
    earlier = std::exchange(inner_->daemon, std::move(queue));
  }
  // Closing the replaced queue ends its write_queued; this is done once the mutex is free.
  if (earlier) earlier->close();
}

namespace {

constexpr std::chrono::seconds kReconnectPause{1};

using Socket = std::shared_ptr<net::WebSocketClient>;

// Sends the queued texts in order until the queue is closed or a send fails.
asio::awaitable<void> write_queued(std::shared_ptr<net::OutgoingQueue> queue, Socket socket) {
  for (;;) {
    const auto* batch = co_await queue->take();
    if (!batch) break;
    bool sent = true;
    for (const auto& text : *batch) {
      if (!(co_await socket->write_text(*text))) {
        // The break leaves only the batch loop, so this flag is what stops the outer one.
        sent = false;
        break;
      }
    }
    if (!sent) break;
  }
  queue->end_writer();
}

// One connection: the party from every welcome and party_state, and the
// games' messages to their phones, until the daemon closes (no error) or
// the connection fails (its error).
asio::awaitable<std::optional<std::string>> session(const Hub& hub, const std::string& addr, const std::string& token) {
  auto opened = co_await net::WebSocketClient::connect("ws://" + addr, net::WebSocketClientOptions{});
  if (!opened) co_return opened.error().message;
  Socket socket = std::move(*opened);
  // The hello is written directly, before the hub learns of the queue, so no announcement can go
  // out ahead of it.
  if (auto sent = co_await socket->write_text(daemon::hello_text(token)); !sent) co_return sent.error().message;
  auto executor = co_await asio::this_coro::executor;
  auto queue = std::make_shared<net::OutgoingQueue>(
      executor, net::QueueLimits{.max_unsent = kDaemonUnsent, .behind_above = kDaemonUnsent / 2});
  // A daemon that falls too far behind costs the connection rather than single messages; run then
  // connects afresh.
  queue->on_overflow([socket] { socket->abort(); });
  // The writer runs on its own and may outlast this coroutine, so it holds its own shares of the
  // queue and socket.
  asio::co_spawn(executor, write_queued(queue, socket), asio::detached);
  hub.set_daemon(queue);
  std::optional<std::string> error;
  for (;;) {
    auto message = co_await socket->read();
    if (!message) {
      error = message.error().message;
      break;
    }
    // The daemon closed the connection: the error stays empty and run logs nothing.
    if (!*message) break;
    if ((*message)->binary) continue;
    // A party comes on every change and carries the whole library: only its
    // few members the hub keeps are read. Other messages are small.
    if (auto party = read_party((*message)->data)) {
      hub.update_party(std::move(*party));
      continue;
    }
    auto parsed = protocol::ServerMessage::from_json((*message)->data);
    // Text that cannot be parsed is skipped and the connection kept.
    if (!parsed) continue;
    if (auto* relayed = std::get_if<protocol::server::CompanionMessage>(&*parsed)) {
      hub.deliver(relayed->game, relayed->player_id, relayed->data);
    }
  }
  // The writer ends with its failed send or its closed queue.
  socket->abort();
  co_return error;
}

}  // namespace

// The texts are taken by value because session holds references to them across its waits, and this
// frame keeps them alive.
asio::awaitable<void> run(Hub hub, std::string daemon_addr, std::string token) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto error = co_await session(hub, daemon_addr, token);
    if (error) web_log().debug({{"error", *error}}, "phone screen relay disconnected");
    // Closing the queue wakes a writer still waiting in take. Both resets come before the pause,
    // so meanwhile the hub shows no party and pushes nothing to a dead connection.
    hub.set_daemon(nullptr);
    hub.forget_party();
    pause.expires_after(kReconnectPause);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace joviad::local_web::companion
