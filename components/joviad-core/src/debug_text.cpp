// Debug texts of commands, effects and game commands (see debug_text.hpp).
#include "joviad/core/debug_text.hpp"

#include <fmt/format.h>

#include <concepts>
#include <string_view>

#include "joviad/protocol/codecs/json.hpp"
#include "json/write.hpp"

namespace joviad::core {

namespace {

// GameId is plain text in the type system; this marks a field that holds one
// (or an optional or a list of them) so that it is written as GameId("…").
template <class T>
struct GameIds {
  // Only a reference, so a marker must not outlive the field it wraps.
  const T& value;
};

// Declared ahead of record(), which prints the command nested in a ToGame effect.
// Argument-dependent lookup doesn't search an unnamed namespace for types from outside it, so a
// put() for such a type must be declared above the template that calls it. The body comes later,
// after the form() overloads it needs.
void put(std::string& out, const GameCommand& command);

// bool also satisfies std::unsigned_integral, but a plain function is preferred over a template,
// so flags print as true or false and not as 1 or 0.
void put(std::string& out, bool b) { out += b ? "true" : "false"; }
// Widened first, so one-byte values print as decimal numbers like the wider ones.
void put(std::string& out, std::unsigned_integral auto n) { out += fmt::format("{}", static_cast<std::uint64_t>(n)); }
void put(std::string& out, const std::string& text) { json::append_escaped(out, text); }
void put(std::string& out, const GameIds<GameId>& g) {
  out += "GameId(";
  json::append_escaped(out, g.value);
  out += ')';
}
void put(std::string& out, const PlayerId& id) { out += "PlayerId(" + id.to_string() + ")"; }
void put(std::string& out, const SessionId& id) { out += "SessionId(" + id.to_string() + ")"; }
void put(std::string& out, const json::Value& value) { out += json::to_compact(value); }

// The largest of s, ms, µs and ns whose whole part is at least 1, with up to
// nine fractional digits and no trailing zeros.
void put(std::string& out, Duration d) {
  // Negative durations are treated as zero and print as "0ns".
  const auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  struct Unit { std::uint64_t size; std::string_view name; };
  static constexpr Unit units[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}, {1, "ns"}};
  for (const auto& unit : units) {
    // The last unit is never skipped, so zero has a unit to print in and the loop always ends in
    // the return below.
    if (ns < unit.size && unit.size != 1) continue;
    out += fmt::format("{}", ns / unit.size);
    if (auto rest = ns % unit.size; rest != 0) {
      // Scaling the rest to billionths of the unit and padding to nine digits keeps leading zeros.
      // For 1'050'000 ns the unit is ms, the rest is 50'000, the digits are "050000000", and
      // trimming gives "1.05ms". The rest is smaller than the unit, so nine digits are always
      // enough.
      std::string digits = fmt::format("{:09}", rest * (1'000'000'000 / unit.size));
      digits.erase(digits.find_last_not_of('0') + 1);
      out += '.' + digits;
    }
    out += unit.name;
    return;
  }
}

// Shared protocol records, enumerations and settings maps: their compact JSON.
template <class R>
concept ProtocolValue =
    std::same_as<R, protocol::Player> || std::same_as<R, protocol::PlayerPresence> ||
    std::same_as<R, protocol::Seat> || std::same_as<R, protocol::SeatOccupant> ||
    std::same_as<R, protocol::PlaylistEntry> || std::same_as<R, protocol::PlaylistSnapshot> ||
    std::same_as<R, protocol::PerformanceSample> || std::same_as<R, protocol::InstallStatus> ||
    std::same_as<R, protocol::NowPlaying> || std::same_as<R, protocol::MediaAction> ||
    std::same_as<R, protocol::VoteOption> || std::same_as<R, protocol::SettingSpec> ||
    std::same_as<R, protocol::SettingValue> || std::same_as<R, protocol::SettingsAction> ||
    std::same_as<R, protocol::SettingsMap> || std::same_as<R, protocol::NestedSettingsMap>;

// Applies only to the types listed in the concept. Another protocol record must be added there, or
// given its own put(), before it can be used as a field.
template <ProtocolValue R>
void put(std::string& out, const R& value) {
  protocol::write_json(out, value);
}

// Prints "None" or "Some(…)", with the content going through the put() for its own type, so an
// optional flag reads "Some(true)".
template <class T>
void put(std::string& out, const std::optional<T>& value) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  put(out, *value);
  out += ')';
}
// The marker hides the optional from the template above, so this overload unwraps it and marks the
// id inside again. Without that step the id would print as ordinary text.
void put(std::string& out, const GameIds<std::optional<GameId>>& g) {
  if (!g.value) {
    out += "None";
    return;
  }
  out += "Some(";
  put(out, GameIds<GameId>{*g.value});
  out += ')';
}

// Elements are written in list order as "[a, b]", and an empty list gives "[]".
template <class T>
void put(std::string& out, const std::vector<T>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    if constexpr (std::same_as<T, GameId>) put(out, GameIds<GameId>{list[i]});
    else put(out, list[i]);
  }
  out += ']';
}
// Unwrapping is enough here, since the list template already marks each id.
void put(std::string& out, const GameIds<std::vector<GameId>>& g) { put(out, g.value); }

// A list of plain texts (GameId is text too, so lists of text are game ids
// unless marked as this).
struct Texts {
  // Held by reference, so the list must live until the text has been built.
  const std::vector<std::string>& value;
};
void put(std::string& out, const Texts& texts) {
  out += '[';
  for (std::size_t i = 0; i < texts.value.size(); ++i) {
    if (i) out += ", ";
    put(out, texts.value[i]);
  }
  out += ']';
}

// Maps with text keys: saved documents keyed by owner and then game, and
// plain text maps.
void put(std::string& out, const SavedPlayerData& doc);
// Calls itself for nested maps until it reaches a text or a saved document. A PlayerDataMap thus
// prints as owner, then game, then "SavedPlayerData { … }". std::map iterates in key order, so
// equal maps give equal text. A value type that is neither a text, a saved document nor another
// text-keyed map doesn't compile.
template <class V>
void put_map(std::string& out, const std::map<std::string, V>& map) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : map) {
    out += first ? "" : ", ";
    first = false;
    json::append_escaped(out, key);
    out += ": ";
    if constexpr (std::same_as<V, std::string>) json::append_escaped(out, value);
    else if constexpr (std::same_as<V, SavedPlayerData>) put(out, value);
    else put_map(out, value);
  }
  out += '}';
}
void put(std::string& out, const PlayerDataMap& map) { put_map(out, map); }
void put(std::string& out, const std::map<std::string, std::string>& map) { put_map(out, map); }

// A field's name with a reference to its value, or with a GameIds marker
// (itself a reference) held by value.
template <class T>
struct Field {
  // Refers to the name's characters without copying them; string literals are what this code
  // passes.
  std::string_view name;
  T value;
};
// Keeps a reference to the value. Passing the result straight to record() is fine, but a stored
// Field would dangle once the value is gone.
template <class T>
Field<const T&> f(std::string_view name, const T& value) { return {name, value}; }
// More specialised than the overload above, so it is chosen for markers and copies the marker into
// the Field instead of referring to a temporary.
template <class T>
Field<GameIds<T>> f(std::string_view name, GameIds<T> value) { return {name, value}; }
// Shorthand for the common field that is named "game" and holds a game id, so each such field gets
// the same name and the GameId(…) form.
template <class T>
Field<GameIds<T>> game(const T& value) { return {"game", GameIds<T>{value}}; }

// The fold over the comma operator writes the fields in argument order. Fields a = 1 and b = true
// under the name X give "X { a: 1, b: true }", while a record with no fields is just its name,
// without braces.
template <class... T>
std::string record(std::string_view name, const Field<T>&... fields) {
  std::string out(name);
  if constexpr (sizeof...(T) > 0) {
    out += " {";
    bool first = true;
    ((out += first ? " " : ", ", first = false, out += fields.name, out += ": ", put(out, fields.value)), ...);
    out += " }";
  }
  return out;
}

// Stands below record() because it uses it; the earlier declaration is what lets put_map() call
// it.
void put(std::string& out, const SavedPlayerData& doc) {
  out += record("SavedPlayerData", f("data", doc.data), f("revision", doc.revision));
}

// --- Commands --------------------------------------------------------------
namespace c = command;
// Each command type has its own form() overload, and debug_text() picks one by the type held in
// the variant. A new alternative without an overload stops the build at the visit. Names and
// fields are spelled by hand, so a field added to a command appears in the text only once it is
// listed here.
std::string form(const c::Participation& x) {
  return record("Participation", game(x.game), f("session", x.session), f("instant_join", x.instant_join));
}
std::string form(const c::ControllerInput& x) {
  return record("ControllerInput", game(x.game), f("session", x.session), f("controller", x.controller));
}
std::string form(const c::ControllerJoin& x) { return record("ControllerJoin", f("controller", x.controller)); }
std::string form(const c::PresenceTick& x) { return record("PresenceTick", f("elapsed", x.elapsed)); }
std::string form(const c::GameConnected& x) { return record("GameConnected", game(x.game)); }
std::string form(const c::GameDisconnected& x) { return record("GameDisconnected", game(x.game)); }
// The library is marked as game ids to show what it holds; a bare list of ids would print the same
// way.
std::string form(const c::JoinParty& x) {
  return record("JoinParty", f("name", x.name), f("seat", x.seat), f("color", x.color), f("avatar", x.avatar),
                f("library", GameIds<std::vector<GameId>>{x.library}));
}
std::string form(const c::LeaveParty& x) { return record("LeaveParty", f("player_id", x.player_id)); }
std::string form(const c::JoinPhonePlayer& x) {
  return record("JoinPhonePlayer", f("name", x.name), f("color", x.color), f("avatar", x.avatar));
}
std::string form(const c::SetPhones& x) { return record("SetPhones", f("players", x.players)); }
std::string form(const c::RenamePlayer& x) { return record("RenamePlayer", f("player_id", x.player_id), f("name", x.name)); }
std::string form(const c::SetPlayerSkinColor& x) {
  return record("SetPlayerSkinColor", f("player_id", x.player_id), f("skin_color", x.skin_color));
}
std::string form(const c::SetPlayerColor& x) {
  return record("SetPlayerColor", f("player_id", x.player_id), f("color", x.color));
}
std::string form(const c::SetPlayerAvatar& x) {
  return record("SetPlayerAvatar", f("player_id", x.player_id), f("avatar", x.avatar));
}
std::string form(const c::SetPlayerProfile& x) {
  return record("SetPlayerProfile", f("player_id", x.player_id), f("profile", x.profile));
}
std::string form(const c::SetCouchPosition& x) {
  return record("SetCouchPosition", f("player_id", x.player_id), f("position", x.position));
}
std::string form(const c::AssignSeat& x) { return record("AssignSeat", f("seat", x.seat), f("occupant", x.occupant)); }
std::string form(const c::SwapSeats& x) { return record("SwapSeats", f("a", x.a), f("b", x.b)); }
std::string form(const c::BindController& x) {
  return record("BindController", f("player_id", x.player_id), f("controller", x.controller));
}
std::string form(const c::SetPlaylist& x) { return record("SetPlaylist", f("entries", x.entries)); }
std::string form(const c::MovePlaylistEntry& x) {
  return record("MovePlaylistEntry", f("expected", x.expected), f("from", x.from), f("to", x.to));
}
std::string form(const c::RemovePlaylistEntry& x) {
  return record("RemovePlaylistEntry", f("expected", x.expected), f("index", x.index));
}
// Commands without data return their name alone, the same text record() would give with no fields.
std::string form(const c::Next&) { return "Next"; }
std::string form(const c::PlayNext& x) { return record("PlayNext", game(x.game)); }
std::string form(const c::QueueNext& x) { return record("QueueNext", game(x.game)); }
std::string form(const c::QueueGame& x) { return record("QueueGame", game(x.game), f("first", x.first)); }
std::string form(const c::Pause&) { return "Pause"; }
std::string form(const c::Resume&) { return "Resume"; }
std::string form(const c::OverlayOpened&) { return "OverlayOpened"; }
std::string form(const c::OverlayClosed&) { return "OverlayClosed"; }
std::string form(const c::RequestStart& x) { return record("RequestStart", game(x.game)); }
std::string form(const c::Vote& x) { return record("Vote", f("player_id", x.player_id), f("option", x.option)); }
std::string form(const c::SessionReady& x) { return record("SessionReady", f("session", x.session)); }
std::string form(const c::SessionFinished& x) { return record("SessionFinished", f("session", x.session)); }
std::string form(const c::Performance& x) {
  return record("Performance", game(x.game), f("session", x.session), f("sample", x.sample));
}
std::string form(const c::SessionProgress& x) {
  return record("SessionProgress", f("session", x.session), f("percent", x.percent), f("label", x.label));
}
std::string form(const c::InstallProgress& x) { return record("InstallProgress", f("status", x.status)); }
std::string form(const c::NowPlaying& x) { return record("NowPlaying", f("track", x.track)); }
std::string form(const c::MediaControl& x) { return record("MediaControl", f("action", x.action)); }
std::string form(const c::DeclareSettings& x) {
  return record("DeclareSettings", game(x.game), f("settings", x.settings));
}
std::string form(const c::SetPlayerSetting& x) {
  return record("SetPlayerSetting", game(x.game), f("player_id", x.player_id), f("key", x.key), f("value", x.value));
}
// The saved document is written out in full, so this text grows with the data.
std::string form(const c::SavePlayerData& x) {
  return record("SavePlayerData", game(x.game), f("player_id", x.player_id), f("data", x.data),
                f("expected_revision", x.expected_revision));
}
// Covers the settings and data of every owner in the maps, which makes it one of the longer texts.
std::string form(const c::PlayerStoreSynced& x) {
  return record("PlayerStoreSynced", f("settings", x.settings), f("data", x.data));
}
std::string form(const c::SetSetting& x) {
  return record("SetSetting", game(x.game), f("key", x.key), f("value", x.value));
}
std::string form(const c::ControlSettings& x) {
  return record("ControlSettings", game(x.game), f("session", x.session), f("expected_revision", x.expected_revision),
                f("player_id", x.player_id), f("action", x.action), f("values", x.values));
}

// --- Game commands -----------------------------------------------------------
std::string form(const to_game::PartyUpdated& x) {
  return record("PartyUpdated", f("seats", x.seats), f("players", x.players), f("presence", x.presence));
}
std::string form(const to_game::Prepare& x) { return record("Prepare", f("seats", x.seats), f("players", x.players)); }
std::string form(const to_game::PlayersUpdated& x) { return record("PlayersUpdated", f("players", x.players)); }
// The game-side Pause and Resume print the same words as the party commands of those names. In an
// effect's text they can be told apart because they appear inside "ToGame { … }".
std::string form(const to_game::Start&) { return "Start"; }
std::string form(const to_game::Pause&) { return "Pause"; }
std::string form(const to_game::Resume&) { return "Resume"; }
std::string form(const to_game::Dispose&) { return "Dispose"; }

// Has to follow the to_game overloads above, since form() is looked up from inside this unnamed
// namespace. It appends the whole command as a nested value, so a start sent to a game ends in
// "command: Start }".
void put(std::string& out, const GameCommand& command) {
  out += std::visit([](const auto& x) { return form(x); }, command);
}

// --- Effects -----------------------------------------------------------------
namespace e = effect;
// The session goes through the general put(), while the command goes through the GameCommand
// overload and so may bring its own braces.
std::string form(const e::ToGame& x) {
  return record("ToGame", game(x.game), f("session", x.session), f("command", x.command));
}
std::string form(const e::StateChanged&) { return "StateChanged"; }
std::string form(const e::Launch& x) { return record("Launch", game(x.game)); }
std::string form(const e::SettingsAccepted& x) {
  return record("SettingsAccepted", game(x.game), f("session", x.session), f("revision", x.revision));
}
std::string form(const e::SettingChanged& x) {
  return record("SettingChanged", game(x.game), f("key", x.key), f("value", x.value));
}
std::string form(const e::MediaControl& x) { return record("MediaControl", f("action", x.action)); }
std::string form(const e::PartyOver&) { return "PartyOver"; }
std::string form(const e::RoomClosed&) { return "RoomClosed"; }
std::string form(const e::LobbyFocus& x) { return record("LobbyFocus", game(x.game), f("active", x.active)); }
std::string form(const e::PlayerSettings& x) {
  return record("PlayerSettings", game(x.game), f("player_id", x.player_id), f("values", x.values));
}
std::string form(const e::PlayerSettingsStored&) { return "PlayerSettingsStored"; }
std::string form(const e::PlayerData& x) {
  return record("PlayerData", game(x.game), f("player_id", x.player_id), f("data", x.data), f("revision", x.revision));
}
std::string form(const e::PlayerDataStored& x) { return record("PlayerDataStored", f("owner", x.owner), game(x.game)); }
std::string form(const e::Reject& x) { return record("Reject", f("reason", x.reason)); }

}  // namespace

// Visits the variant that Command derives from. The three public overloads for variants work alike
// and differ only in the set of types their form() calls must cover.
std::string debug_text(const Command& command) {
  return std::visit([](const auto& x) { return form(x); }, command);
}
std::string debug_text(const Effect& effect) {
  return std::visit([](const auto& x) { return form(x); }, effect);
}
// Gives the same text that a ToGame effect shows after "command: ".
std::string debug_text(const GameCommand& command) {
  return std::visit([](const auto& x) { return form(x); }, command);
}
std::string debug_text(const protocol::LaunchSpec& spec) {
  // The arguments need the Texts marker, because a bare list of strings would print each one as a
  // GameId. The Field is written out by type so that it holds the marker by value. The environment
  // is printed as a map, in key order.
  return record("LaunchSpec", f("command", spec.command), Field<Texts>{"args", Texts{spec.args}}, f("cwd", spec.cwd),
                f("env", spec.env));
}

}  // namespace joviad::core
