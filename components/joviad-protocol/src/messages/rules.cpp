/*
 * Decides whether a client message may be used and turns accepted ones into the records and server
 * messages that follow from them. role_refusal is the first gate and looks the sender's role up in
 * a table indexed by the message's place in the variant. The other functions then test the
 * content, some of them against a party snapshot. Several take no sender and look at no role, so
 * they rely on that gate having passed. Party state is only read here; results and refusal texts
 * go back to the caller.
 */
#include "joviad/protocol/messages/rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "json/write.hpp"
#include "platform/utf8.hpp"

namespace joviad::protocol {
namespace {

namespace utf8 = platform::utf8;

// Who may send a message, by the role of its hello; `refusal` answers the others.
struct Permission {
  // The shift has to stay below 8 for the mask to fit, which limits how far Role can grow.
  std::uint8_t roles;  // bit 1 << Role
  // Views a string literal, so role_refusal can hand it out without copying.
  std::string_view refusal;
};

constexpr std::uint8_t kGame = 1 << static_cast<int>(Role::Game);
constexpr std::uint8_t kLobby = 1 << static_cast<int>(Role::Lobby);
constexpr std::uint8_t kOverlay = 1 << static_cast<int>(Role::Overlay);
constexpr std::uint8_t kAnyone = kGame | kLobby | kOverlay;
// With the roles numbered 0, 1, 2 in the order game, lobby, overlay, the bits are 1, 2 and 4,
// which makes this mask 6.
constexpr std::uint8_t kParty = kLobby | kOverlay;

constexpr std::string_view kPartyCommand = "games cannot send party commands";
constexpr std::string_view kLobbyOnly = "only the selected lobby can send this command";
constexpr std::string_view kSessionState = "only games report session state";
constexpr std::string_view kRequests = "only games declare and answer requests";
constexpr std::string_view kGameCommands = "only the local web server sends game commands";
// Used twice: the table gives it to a lobby, and route_companion_message gives it to an overlay
// that left out the game or the player.
constexpr std::string_view kCompanionMessage =
    "companion_message from a phone needs game and player_id";

constexpr Permission kParties{kParty, kPartyCommand};
// The mask holds every role, so the empty refusal is never returned.
constexpr Permission kFree{kAnyone, {}};

// One row per ClientMessage tag, in declaration order.
constexpr std::array<Permission, 59> kPermissions{{
    {kLobby, kLobbyOnly},                                              // lobby_ready
    {kParty, kLobbyOnly},                                              // quit_party
    {kParty, "only a local party UI can retry a replacement lobby"},   // retry_lobby
    {kLobby, "only the lobby can apply an update"},                    // apply_update
    {kParty, "only the lobby can switch lobbies"},                     // switch_lobby
    kParties,                                                          // set_phones
    {0, "only the host publishes controller frames"},                  // controller_frame
    {kGame, "only games declare participation"},                       // participation
    kFree,                                                             // rumble
    kFree,                                                             // controller_input
    kFree,                                                             // hello
    kParties, kParties, kParties, kParties, kParties, kParties,        // join_party ..
    kParties, kParties, kParties, kParties, kParties, kParties,        // .. bind_controller
    kParties, kParties, kParties, kParties, kParties, kParties,        // set_playlist ..
    kParties, kParties,                                                // .. queue_game
    kParties, kParties, kParties, kParties, kParties, kParties,        // pause .. media_control
    kFree,                                                             // set_setting
    kFree,                                                             // set_player_setting
    {kGame, "only games save player data"},                            // save_player_data
    kParties,                                                          // control_settings
    {kOverlay, "only the local web server hands over account drives"}, // player_store_drives
    {kOverlay, "only the local web server reports playtests"},         // playtests
    {kGame, kSessionState},                                            // ready
    {kGame, kSessionState},                                            // finished
    {kGame, "only the game being played adds to the room log"},        // room_log
    {kGame, "only games report performance"},                          // performance
    {kGame, kSessionState},                                            // progress
    {kGame, "only games request the overlay; overlays open it directly"},
    {kGame, "only games report being switched to; overlays use next/play_next"},
    {kGame, "only games declare settings"},                            // declare_settings
    {kGame, "only games declare a phone screen"},                      // declare_companion
    {kGame | kOverlay, kCompanionMessage},                             // companion_message
    {kGame, kRequests},                                                // declare_commands
    {kOverlay, kGameCommands},                                         // game_command
    {kGame, kRequests},                                                // command_result
    {kGame, "only games declare actions"},                             // declare_actions
    {kOverlay, kGameCommands},                                         // trigger_action
    {kOverlay, "only the local web server reports phone screens"},     // companion_presence
}};
// Catches a missing or extra row but not two rows in the wrong order. A row for a new message has
// to go at that message's position in ClientVariant, or the permissions after it shift to the
// wrong messages.
static_assert(kPermissions.size() == std::variant_size_v<ClientVariant>);

// The position of message type T in the client set.
template <class T, class... Ts>
constexpr std::size_t index_of(std::variant<Ts...>*) {
  // The pointer argument serves only to deduce the alternatives. T must be one of them, since
  // otherwise the result is their count, one past the last row.
  constexpr bool same[] = {std::is_same_v<T, Ts>...};
  return static_cast<std::size_t>(std::ranges::find(same, true) - std::begin(same));
}
template <class T>
constexpr std::string_view refusal_of() {
  // Taken from the table so that a later check can refuse with the same words as role_refusal.
  return kPermissions[index_of<T>(static_cast<ClientVariant*>(nullptr))].refusal;
}

// The result points into `party` and holds only as long as that snapshot's player list is
// unchanged; null means no such player.
const Player* find_player(const PartySnapshot& party, const PlayerId& id) {
  auto it = std::ranges::find(party.players, id, &Player::id);
  return it == party.players.end() ? nullptr : &*it;
}

bool all_bytes(std::string_view text, bool (*allowed)(char)) {
  // True for empty text, so callers that need at least one character test for that themselves.
  return std::ranges::all_of(text, allowed);
}
bool is_ascii_alnum(char c) {
  // Plain ASCII ranges, independent of the locale; the bytes of a multi-byte UTF-8 character all
  // fall outside them.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_package_char(char c) { return is_ascii_alnum(c) || c == '.' || c == '_'; }
bool is_key_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; }

bool app_acceptable(const CompanionApp& app, const std::optional<std::string>& root) {
  // The trim serves only the test, and the name is kept with its blanks. The limit counts bytes:
  // 40 two-byte letters just fit.
  if (utf8::trim(app.name).empty() || app.name.size() > 80) return false;
  if (app.android &&
      (app.android->empty() || app.android->size() > 200 || !all_bytes(*app.android, is_package_char)))
    return false;
  if (app.download && !app.download->starts_with("https://") &&
      !(root && is_relative_path(*app.download)))
    return false;
  return true;
}

bool action_acceptable(const GameAction& action) {
  // The label limit counts code points, so 40 accented letters pass, while the description limit
  // counts bytes. For the key the two are the same, as only ASCII is allowed.
  return !action.key.empty() && action.key.size() <= 64 && all_bytes(action.key, is_key_char) &&
         !utf8::trim(action.label).empty() && utf8::code_point_count(action.label) <= 40 &&
         (!action.description || action.description->size() <= 300);
}

}  // namespace

std::optional<std::string_view> role_refusal(Role role, const ClientMessage& message) {
  // No value means allowed. A game sending switch_lobby tests bit 1 against mask 6, gets 0 and
  // receives that row's refusal. A row with mask 0, as for controller_frame, refuses every role.
  const Permission& p = kPermissions[message.index()];
  if (p.roles & (1 << static_cast<int>(role))) return std::nullopt;
  return p.refusal;
}

std::expected<void, Error> check_room_log(const Sender& sender, const client::RoomLog& log,
                                          const PartySnapshot& party) {
  const auto& active = party.active_session;
  // Both the game and the session id must match, so a late line from an earlier session of the
  // same game is refused.
  if (sender.role == Role::Game && active && active->game == sender.game &&
      active->id == log.session)
    return {};
  return std::unexpected(Error{std::string(refusal_of<client::RoomLog>())});
}

// Makes one line of the text: each run of control characters and white space becomes a single
// space, and those at either end vanish. A text of "a", newline, tab, "b" gives "a b". No value
// comes back when nothing else is left.
std::optional<std::string> room_log_line(std::string_view text) {
  std::string line;
  bool in_space = false;
  while (!text.empty()) {
    auto decoded = utf8::decode(text);
    // Strings read from JSON are well-formed; a stray byte is kept as it is.
    const std::size_t length = decoded ? decoded->length : 1;
    const bool space = decoded && (utf8::is_control(decoded->code_point) ||
                                   utf8::is_white_space(decoded->code_point));
    if (space) {
      in_space = true;
    } else {
      // The space is written only once the next visible character arrives, which is what drops
      // trailing runs; the test for an empty line drops leading ones.
      if (in_space && !line.empty()) line += ' ';
      in_space = false;
      line.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  if (line.empty()) return std::nullopt;
  // A line of exactly the limit is returned whole.
  if (utf8::code_point_count(line) <= kMaxRoomLogChars) return line;
  // Trimming keeps a space from standing before the ellipsis. The ellipsis comes on top of the
  // limit, so a cut line can be one code point longer than kMaxRoomLogChars.
  std::string cut(utf8::trim_end(utf8::truncate_code_points(line, kMaxRoomLogChars)));
  return cut + "\u2026";
}

std::expected<void, Error> check_player_data(const client::SavePlayerData& save,
                                             std::uint64_t stored_revision) {
  // The limit applies to the compact JSON text in bytes, so the spacing the sender used does not
  // count.
  const std::size_t size = json::to_compact(save.data).size();
  if (size > kMaxPlayerDataBytes)
    return std::unexpected(Error{
        fmt::format("player data is {} bytes; the limit is {}", size, kMaxPlayerDataBytes)});
  // With 5 stored, a save expecting 4 is refused so that it cannot overwrite data its sender has
  // not seen. A save without an expected revision skips this comparison.
  if (save.expected_revision && *save.expected_revision != stored_revision)
    return std::unexpected(Error{fmt::format(
        "player data changed since revision {} (now {}); merge with the newer player_data and "
        "save again",
        *save.expected_revision, stored_revision)});
  return {};
}

std::expected<void, Error> check_settings_change(const client::ControlSettings& change) {
  const bool wants_values = change.action == SettingsAction::Set;
  // Equality marks both bad cases: Set with no values (true, true) and another action with values
  // (false, false).
  if (change.values.empty() == wants_values)
    return std::unexpected(Error{"Unsupported settings action or empty change"});
  return {};
}

// Looks at the text alone and touches no disk. Both slashes separate segments, and a colon is
// refused anywhere, which rules out drive letters and URL schemes. "a/../b" is refused although it
// would stay inside, while "a..b" passes because only a whole segment of ".." counts.
bool is_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.front() == '\\') return false;
  if (path.find(':') != std::string_view::npos) return false;
  while (true) {
    const std::size_t end = path.find_first_of("/\\");
    // The segment is tested before the end is, so a ".." in last place is caught too; without a
    // further separator substr takes the whole rest.
    if (path.substr(0, end) == "..") return false;
    if (end == std::string_view::npos) return true;
    path.remove_prefix(end + 1);
  }
}

// Only a leading slash counts, so a path with a drive letter is neither absolute nor relative
// here.
bool is_absolute_path(std::string_view path) { return path.starts_with('/'); }

std::expected<CompanionScreen, Error> companion_screen(const GameId& game,
                                                       const client::DeclareCompanion& d) {
  constexpr std::string_view kEntry = "declare_companion: entry must be a relative page inside root";
  if (!d.root && d.entry) return std::unexpected(Error{std::string(kEntry)});
  if (d.root && !is_absolute_path(*d.root))
    return std::unexpected(Error{"declare_companion: root must be an absolute directory"});
  if (d.entry && !is_relative_path(*d.entry)) return std::unexpected(Error{std::string(kEntry)});
  if (d.app && !app_acceptable(*d.app, d.root))
    return std::unexpected(Error{
        "declare_companion: app needs a name, a package id and an https or in-root download"});
  // Reached also by a declaration with just a root, which passes the tests above but offers
  // nothing to show.
  if (!d.entry && !d.app)
    return std::unexpected(Error{"declare_companion needs an entry page, an app, or both"});
  // Filled by position, with the entry before the root, the reverse of the order in the request's
  // field list.
  return CompanionScreen{game, d.entry, d.root, d.app};
}

std::expected<GameCommands, Error> game_commands(const GameId& game,
                                                 const client::DeclareCommands& d) {
  // Lengths are in bytes and the limits are inclusive: 20 examples of 200 bytes each still pass.
  const bool too_long =
      d.description.size() > 2000 || d.examples.size() > 20 ||
      std::ranges::any_of(d.examples, [](const std::string& e) { return e.size() > 200; }) ||
      (d.mcp && d.mcp->size() > 1024);
  if (too_long) return std::unexpected(Error{"command declaration too long"});
  return GameCommands{game, d.description, d.examples, d.mcp};
}

std::expected<GameActions, Error> game_actions(const GameId& game,
                                               const client::DeclareActions& d) {
  // One unacceptable action refuses the whole declaration; an empty list is accepted.
  if (d.actions.size() > 12 || !std::ranges::all_of(d.actions, action_acceptable))
    return std::unexpected(Error{"invalid action declaration"});
  return GameActions{game, d.actions};
}

std::expected<server::CompanionMessage, Error> route_companion_message(
    const Sender& sender, const client::CompanionMessage& m) {
  // A game's own identity is used and any `game` in its message is ignored, so it cannot speak for
  // another. An overlay stands for no game of its own and must name both the game and the player.
  if (sender.role == Role::Game) return server::CompanionMessage{sender.game, m.player_id, m.data};
  if (sender.role == Role::Overlay && m.game && m.player_id)
    return server::CompanionMessage{*m.game, m.player_id, m.data};
  return std::unexpected(Error{std::string(kCompanionMessage)});
}

std::expected<server::GameCommand, Error> route_game_command(const client::GameCommand& c,
                                                             const PartySnapshot& party) {
  // A text of blanks is refused, but an accepted one is passed on untrimmed.
  if (c.id.empty() || c.id.size() > 64 || utf8::trim(c.text).empty() || c.text.size() > 500)
    return std::unexpected(Error{"invalid game command"});
  // Only a game with an entry in the party's commands can receive requests.
  if (std::ranges::find(party.commands, c.game, &GameCommands::game) == party.commands.end())
    return std::unexpected(Error{"that game does not accept requests"});
  if (!find_player(party, c.player_id)) return std::unexpected(Error{"unknown player"});
  return server::GameCommand{c.game, c.player_id, c.id, c.text};
}

server::CommandResult route_command_result(const GameId& game, const client::CommandResult& r) {
  // An overlong answer is cut rather than refused, and unlike a room log line it gets no ellipsis.
  return server::CommandResult{
      game, r.id, r.ok, std::string(utf8::truncate_code_points(r.message, kMaxCommandResultChars))};
}

std::expected<ActionPress, Error> press_action(const client::TriggerAction& t,
                                               const PartySnapshot& party,
                                               bool game_connected) {
  // The tests below run in a fixed order and the first failure gives the reply: a key the game
  // never declared is reported as such even when the game is also not being played.
  const GameAction* action = nullptr;
  if (auto g = std::ranges::find(party.actions, t.game, &GameActions::game);
      g != party.actions.end()) {
    // Takes the first match, so if a game declared a key twice, the earlier action's label is
    // used.
    auto a = std::ranges::find(g->actions, t.key, &GameAction::key);
    if (a != g->actions.end()) action = &*a;
  }
  if (!action) return std::unexpected(Error{"that game has no such action"});
  if (!party.active_session || party.active_session->game != t.game)
    return std::unexpected(Error{"that game is not being played"});
  const Player* player = find_player(party, t.player_id);
  if (!player) return std::unexpected(Error{"unknown player"});
  if (!game_connected) return std::unexpected(Error{"that game is not connected"});
  auto meta = std::ranges::find(party.library, t.game, &GameMeta::id);
  // A game absent from the library is shown by its id instead of a title.
  const std::string& title = meta != party.library.end() ? meta->title : t.game;
  // The trigger holds just the key and the player, so the caller has to know which game to send it
  // to. The text beside it reads like "Player 1: Jump (Chess)".
  return ActionPress{server::ActionTriggered{t.key, t.player_id},
                     fmt::format("{}: {} ({})", player->name, action->label, title)};
}

}  // namespace joviad::protocol
