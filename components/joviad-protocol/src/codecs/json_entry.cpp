// The entry points of json.hpp, instantiated once here for every type this
// module can read and write, so that users include no record-layer templates.
#include "codec_support.hpp"
#include "joviad/protocol/codecs/json.hpp"
#include "json/read.hpp"

namespace joviad::protocol {

// Reads with the default text options. Since R appears only in the result, callers outside this
// file have to name it, and the type needs a line in the list below for the call to link.
template <class R>
std::expected<R, json::Error> read_json(std::string_view text) {
  return json::from_text<R>(text);
}

// Differs from read_json only in the track_path option.
template <class R>
std::expected<R, json::Error> read_json_tracking_path(std::string_view text) {
  return json::from_text<R>(text, json::TextOptions{.track_path = true});
}

// read_content and read_value both start from a parsed value and differ only in the flavor, so
// pick by where the value came from rather than swapping them freely.
template <class R>
std::expected<R, json::Error> read_content(const json::Value& content) {
  return json::from_value<R>(content, json::Flavor::content);
}

template <class R>
std::expected<R, json::Error> read_value(const json::Value& value) {
  return json::from_value<R>(value, json::Flavor::value);
}

// Appends to the text already in `out` and clears nothing, which lets write_library_member build
// an array piece by piece.
template <class R>
void write_json(std::string& out, const R& record) {
  json::Writer writer(out);
  json::encode(writer, record);
}

template <class R>
std::string write_json(const R& record) {
  std::string out;
  write_json(out, record);
  return out;
}

template <class R>
json::Value to_value(const R& record) {
  return json::to_value(record);
}

// One line per type instantiates the whole set of entry points; R is deduced from the result or
// the parameter. The macro is variadic so that a type whose template arguments contain a comma
// still arrives as one type.
#define JOVIAD_JSON_TYPE(...)                                                                   \
  template std::expected<__VA_ARGS__, json::Error> read_json(std::string_view);                \
  template std::expected<__VA_ARGS__, json::Error> read_json_tracking_path(std::string_view);  \
  template std::expected<__VA_ARGS__, json::Error> read_content(const json::Value&);           \
  template std::expected<__VA_ARGS__, json::Error> read_value(const json::Value&);             \
  template void write_json(std::string&, const __VA_ARGS__&);                                  \
  template std::string write_json(const __VA_ARGS__&);                                         \
  template json::Value to_value(const __VA_ARGS__&);

// Game records and match settings.
JOVIAD_JSON_TYPE(GameMeta)
JOVIAD_JSON_TYPE(std::vector<GameMeta>)
JOVIAD_JSON_TYPE(PlayWith)
JOVIAD_JSON_TYPE(LaunchSpec)
JOVIAD_JSON_TYPE(SettingSpec)
JOVIAD_JSON_TYPE(std::vector<SettingSpec>)
JOVIAD_JSON_TYPE(SettingScope)
JOVIAD_JSON_TYPE(SettingValue)
JOVIAD_JSON_TYPE(SettingsMap)
JOVIAD_JSON_TYPE(NestedSettingsMap)
JOVIAD_JSON_TYPE(GameSettings)
JOVIAD_JSON_TYPE(SettingsAction)
JOVIAD_JSON_TYPE(GameAction)
JOVIAD_JSON_TYPE(std::vector<GameAction>)
JOVIAD_JSON_TYPE(GameActions)
JOVIAD_JSON_TYPE(GameCommands)
JOVIAD_JSON_TYPE(CompanionApp)
JOVIAD_JSON_TYPE(CompanionScreen)
JOVIAD_JSON_TYPE(Playtest)
JOVIAD_JSON_TYPE(std::vector<Playtest>)
// Party and session records.
JOVIAD_JSON_TYPE(PlayerId)
JOVIAD_JSON_TYPE(SessionId)
JOVIAD_JSON_TYPE(Player)
JOVIAD_JSON_TYPE(std::vector<Player>)
JOVIAD_JSON_TYPE(PresenceState)
JOVIAD_JSON_TYPE(PlayerPresence)
JOVIAD_JSON_TYPE(std::vector<PlayerPresence>)
JOVIAD_JSON_TYPE(SeatOccupant)
JOVIAD_JSON_TYPE(Seat)
JOVIAD_JSON_TYPE(std::vector<Seat>)
JOVIAD_JSON_TYPE(SessionPhase)
JOVIAD_JSON_TYPE(PerformanceSample)
JOVIAD_JSON_TYPE(SessionDiagnostics)
JOVIAD_JSON_TYPE(SessionInfo)
JOVIAD_JSON_TYPE(PlaylistEntry)
JOVIAD_JSON_TYPE(std::vector<PlaylistEntry>)
JOVIAD_JSON_TYPE(PlaylistSnapshot)
JOVIAD_JSON_TYPE(VoteOption)
JOVIAD_JSON_TYPE(VoteSnapshot)
JOVIAD_JSON_TYPE(InstallState)
JOVIAD_JSON_TYPE(InstallStatus)
JOVIAD_JSON_TYPE(NowPlaying)
JOVIAD_JSON_TYPE(MediaAction)
JOVIAD_JSON_TYPE(BackChordButton)
JOVIAD_JSON_TYPE(BackChordAction)
JOVIAD_JSON_TYPE(BackChord)
JOVIAD_JSON_TYPE(BackMenu)
JOVIAD_JSON_TYPE(GameIssueKind)
JOVIAD_JSON_TYPE(GameIssue)
JOVIAD_JSON_TYPE(ActivityKind)
JOVIAD_JSON_TYPE(ActivityEntry)
JOVIAD_JSON_TYPE(std::vector<ActivityEntry>)
JOVIAD_JSON_TYPE(LobbyChoice)
JOVIAD_JSON_TYPE(ControllerState)
JOVIAD_JSON_TYPE(std::vector<ControllerState>)
JOVIAD_JSON_TYPE(PartySnapshot)

#undef JOVIAD_JSON_TYPE

void write_library_member(std::string& out, std::string_view key, std::span<const GameMeta> library) {
  // Writes just the member, with no braces or comma around it, so the caller supplies those. Two
  // games give the escaped key, then `:[A,B]`; an empty library gives `:[]`.
  json::append_escaped(out, key);
  out += ":[";
  bool first = true;
  for (const GameMeta& game : library) {
    if (!first) out += ',';
    first = false;
    write_json(out, game);
  }
  out += ']';
}

std::vector<GameMeta> read_lobby_games(std::string_view text) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  // The three marker bytes are no part of JSON, so they are dropped before parsing.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  std::vector<GameMeta> games;
  const auto parsed = json::parse(text);
  // Text that fails to parse, or whose top level is no array, gives an empty list; callers cannot
  // tell it from an empty array.
  if (!parsed || !parsed->is_array()) return games;
  for (const json::Value& element : parsed->as_array()) {
    // An element that does not read as a GameMeta is dropped and the rest are kept in order, so
    // one bad entry does not cost the whole list.
    if (auto game = read_value<GameMeta>(element)) games.push_back(std::move(*game));
  }
  return games;
}

}  // namespace joviad::protocol
