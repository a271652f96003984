// The hooks by which the JSON record layer (libs/json, json/record.hpp) finds
// the field table, string enumeration or custom codec of every record of this
// module. Declared here, defined beside the tables in src/codecs/codec_*.cpp, so
// that other records and messages can nest these records in their own tables
// without repeating them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "joviad/protocol/avatar/avatar.hpp"
#include "joviad/protocol/game_meta.hpp"
#include "joviad/protocol/ids.hpp"
#include "joviad/protocol/launch.hpp"
#include "joviad/protocol/lobby.hpp"
#include "joviad/protocol/party.hpp"
#include "joviad/protocol/phone.hpp"
#include "joviad/protocol/playlist.hpp"
#include "joviad/protocol/playtest.hpp"
#include "joviad/protocol/room.hpp"
#include "joviad/protocol/saved_data.hpp"
#include "joviad/protocol/session.hpp"
#include "joviad/protocol/settings.hpp"
#include "joviad/protocol/snapshot.hpp"
#include "joviad/protocol/vote.hpp"

namespace json {
class Input;
class Writer;
struct RecordTable;
struct EnumTable;
}  // namespace json

namespace joviad::protocol {

// Records read and written by their field tables.
const json::RecordTable& json_record(const GameMeta*);
const json::RecordTable& json_record(const LaunchSpec*);
const json::RecordTable& json_record(const GameAction*);
const json::RecordTable& json_record(const GameActions*);
const json::RecordTable& json_record(const GameCommands*);
const json::RecordTable& json_record(const CompanionApp*);
const json::RecordTable& json_record(const CompanionScreen*);
const json::RecordTable& json_record(const Playtest*);
const json::RecordTable& json_record(const GameSettings*);
const json::RecordTable& json_record(const Player*);
const json::RecordTable& json_record(const PlayerPresence*);
const json::RecordTable& json_record(const Seat*);
const json::RecordTable& json_record(const PerformanceSample*);
const json::RecordTable& json_record(const SessionDiagnostics*);
const json::RecordTable& json_record(const SessionInfo*);
const json::RecordTable& json_record(const PlaylistEntry*);
const json::RecordTable& json_record(const PlaylistSnapshot*);
const json::RecordTable& json_record(const VoteSnapshot*);
const json::RecordTable& json_record(const InstallStatus*);
const json::RecordTable& json_record(const NowPlaying*);
const json::RecordTable& json_record(const BackChord*);
const json::RecordTable& json_record(const BackMenu*);
const json::RecordTable& json_record(const GameIssue*);
const json::RecordTable& json_record(const ActivityEntry*);
const json::RecordTable& json_record(const LobbyChoice*);
const json::RecordTable& json_record(const ControllerState*);
const json::RecordTable& json_record(const PartySnapshot*);

// Enumerations of strings.
const json::EnumTable& json_enum(const PlayWith*);
const json::EnumTable& json_enum(const SettingScope*);
const json::EnumTable& json_enum(const SettingsAction*);
const json::EnumTable& json_enum(const PresenceState*);
const json::EnumTable& json_enum(const SessionPhase*);
const json::EnumTable& json_enum(const VoteOption*);
const json::EnumTable& json_enum(const InstallState*);
const json::EnumTable& json_enum(const MediaAction*);
const json::EnumTable& json_enum(const BackChordButton*);
const json::EnumTable& json_enum(const BackChordAction*);
const json::EnumTable& json_enum(const GameIssueKind*);
const json::EnumTable& json_enum(const ActivityKind*);

// Values with a shape of their own.
// PlayerId and SessionId: a UUID text in any standard form, written hyphenated
// in lower case; also as object member names (per-player settings).
bool json_read(json::Input& in, PlayerId& id);
void json_write(json::Writer& out, const PlayerId& id);
bool json_read(json::Input& in, SessionId& id);
void json_write(json::Writer& out, const SessionId& id);
bool json_key_read(json::Input& in, std::string_view key, PlayerId& id);
std::string json_key_write(const PlayerId& id);
// A bare boolean, integer or string, tried in that order.
bool json_read(json::Input& in, SettingValue& value);
void json_write(json::Writer& out, const SettingValue& value);
// A flat object: key, label, description, "kind" with the kind's own fields
// beside it, scope. No positional form.
bool json_read(json::Input& in, SettingSpec& spec);
void json_write(json::Writer& out, const SettingSpec& spec);
// Internally tagged by "kind"; "local" and "remote" carry `player_id`.
bool json_read(json::Input& in, SeatOccupant& occupant);
void json_write(json::Writer& out, const SeatOccupant& occupant);
// {"data", "revision"}; the document is read into its free-form form.
bool json_read(json::Input& in, SavedPlayerData& data);
void json_write(json::Writer& out, const SavedPlayerData& data);

// Field readers of the playlist's position and count: any JSON number that
// is a whole value from 0 to 2^64 (2^64 itself reads as the largest u64);
// otherwise "expected a whole number, got {n}". `option` also takes null.
namespace whole_number {
bool plain(json::Input& in, std::uint64_t& out);
bool option(json::Input& in, std::optional<std::uint64_t>& out);
}  // namespace whole_number

}  // namespace joviad::protocol
