// The JSON tables of every client message and the ClientMessage codec.
#include "joviad/protocol/codecs/codecs.hpp"
#include "joviad/protocol/messages/client.hpp"
#include "messages/fields.hpp"
#include "messages/tags.hpp"

namespace joviad::protocol {

// Listed by position, so the order must follow the enumerators of Role; a name in the wrong place
// would let a hello claim another role.
inline constexpr std::string_view kRoleNames[] = {"game", "lobby", "overlay"};
inline constexpr json::EnumTable kRoleTable{"Role", kRoleNames};
// The pointer only selects the overload by its type and is never read, so callers may pass null.
constexpr const json::EnumTable& json_enum(const Role*) { return kRoleTable; }

}  // namespace joviad::protocol

namespace joviad::protocol::messages_json {

using json::field;
using json::Presence;
using namespace client;

// The specialisations from here on are the wire format of the client set. A member missing from
// its list is neither read nor written, and no error shows it, because the tables ignore unknown
// names. A variant with no specialisation falls back to the empty list, so a new message with
// fields needs one here, ahead of client_tables.
template <> struct Fields<SwitchLobby> {
  static constexpr json::Field list[] = {field<&SwitchLobby::lobby>("lobby")};
};
template <> struct Fields<SetPhones> {
  static constexpr json::Field list[] = {field<&SetPhones::players>("players")};
};
template <> struct Fields<client::ControllerFrame> {
  static constexpr json::Field list[] = {field<&client::ControllerFrame::controllers>("controllers")};
};
template <> struct Fields<Participation> {
  static constexpr json::Field list[] = {
      field<&Participation::session>("session"),
      field<&Participation::instant_join>("instant_join"),
  };
};
// The order of a list matters as well as its names, because the positional form has no names.
// After the tag, the array elements are taken as session, seat, weak, strong, ms; swapping two
// entries that accept the same kind of value would exchange them without an error.
template <> struct Fields<Rumble> {
  static constexpr json::Field list[] = {
      field<&Rumble::session>("session"), field<&Rumble::seat>("seat"),
      field<&Rumble::weak>("weak"),       field<&Rumble::strong>("strong"),
      field<&Rumble::ms>("ms"),
  };
};
// `session` reads as none when absent but is always written, null included.
template <> struct Fields<ControllerInput> {
  // In an object `session` may be missing, but in an array it comes before `controller`, so a null
  // has to hold its place.
  static constexpr json::Field list[] = {
      field<&ControllerInput::session>("session", Presence::defaulted),
      field<&ControllerInput::controller>("controller"),
  };
};
template <> struct Fields<Hello> {
  static constexpr json::Field list[] = {
      field<&Hello::role>("role"),
      field<&Hello::game>("game"),
      field<&Hello::token>("token"),
  };
};
// An empty library is left out of the written message instead of being sent as an empty array.
template <> struct Fields<JoinParty> {
  static constexpr json::Field list[] = {
      field<&JoinParty::name>("name"),     field<&JoinParty::seat>("seat"),
      field<&JoinParty::color>("color"),   field<&JoinParty::avatar>("avatar"),
      field<&JoinParty::library>("library", Presence::omit_empty),
  };
};
template <> struct Fields<JoinPhonePlayer> {
  static constexpr json::Field list[] = {
      field<&JoinPhonePlayer::name>("name"),
      field<&JoinPhonePlayer::color>("color"),
      field<&JoinPhonePlayer::avatar>("avatar"),
  };
};
template <> struct Fields<LeaveParty> {
  static constexpr json::Field list[] = {field<&LeaveParty::player_id>("player_id")};
};
template <> struct Fields<RenamePlayer> {
  static constexpr json::Field list[] = {
      field<&RenamePlayer::player_id>("player_id"),
      field<&RenamePlayer::name>("name"),
  };
};
template <> struct Fields<SetPlayerSkinColor> {
  static constexpr json::Field list[] = {
      field<&SetPlayerSkinColor::player_id>("player_id"),
      field<&SetPlayerSkinColor::skin_color>("skin_color"),
  };
};
template <> struct Fields<SetPlayerColor> {
  static constexpr json::Field list[] = {
      field<&SetPlayerColor::player_id>("player_id"),
      field<&SetPlayerColor::color>("color"),
  };
};
template <> struct Fields<SetPlayerAvatar> {
  static constexpr json::Field list[] = {
      field<&SetPlayerAvatar::player_id>("player_id"),
      field<&SetPlayerAvatar::avatar>("avatar"),
  };
};
// `profile` reads as none when absent but is always written, null included.
template <> struct Fields<SetPlayerProfile> {
  static constexpr json::Field list[] = {
      field<&SetPlayerProfile::player_id>("player_id"),
      field<&SetPlayerProfile::profile>("profile", Presence::defaulted),
  };
};
template <> struct Fields<SetCouchPosition> {
  static constexpr json::Field list[] = {
      field<&SetCouchPosition::player_id>("player_id"),
      field<&SetCouchPosition::position>("position"),
  };
};
template <> struct Fields<AssignSeat> {
  static constexpr json::Field list[] = {
      field<&AssignSeat::seat>("seat"),
      field<&AssignSeat::occupant>("occupant"),
  };
};
template <> struct Fields<SwapSeats> {
  static constexpr json::Field list[] = {field<&SwapSeats::a>("a"), field<&SwapSeats::b>("b")};
};
template <> struct Fields<BindController> {
  static constexpr json::Field list[] = {
      field<&BindController::player_id>("player_id"),
      field<&BindController::controller>("controller"),
  };
};
template <> struct Fields<SetPlaylist> {
  static constexpr json::Field list[] = {field<&SetPlaylist::entries>("entries")};
};
// usize_field makes both positions required unsigned 64-bit numbers, so a negative one fails here
// with an error that says "usize". Whether a position lies inside the playlist is not tested at
// this stage.
template <> struct Fields<MovePlaylistEntry> {
  static constexpr json::Field list[] = {
      field<&MovePlaylistEntry::expected>("expected"),
      usize_field<&MovePlaylistEntry::from>("from"),
      usize_field<&MovePlaylistEntry::to>("to"),
  };
};
template <> struct Fields<RemovePlaylistEntry> {
  static constexpr json::Field list[] = {
      field<&RemovePlaylistEntry::expected>("expected"),
      usize_field<&RemovePlaylistEntry::index>("index"),
  };
};
template <> struct Fields<PlayNext> {
  static constexpr json::Field list[] = {field<&PlayNext::game>("game")};
};
template <> struct Fields<QueueNext> {
  static constexpr json::Field list[] = {field<&QueueNext::game>("game")};
};
template <> struct Fields<QueueGame> {
  static constexpr json::Field list[] = {
      field<&QueueGame::game>("game"),
      field<&QueueGame::first>("first"),
  };
};
template <> struct Fields<Vote> {
  static constexpr json::Field list[] = {
      field<&Vote::player_id>("player_id"),
      field<&Vote::option>("option"),
  };
};
template <> struct Fields<MediaControl> {
  static constexpr json::Field list[] = {field<&MediaControl::action>("action")};
};
template <> struct Fields<SetSetting> {
  static constexpr json::Field list[] = {
      field<&SetSetting::game>("game"),
      field<&SetSetting::key>("key"),
      field<&SetSetting::value>("value"),
  };
};
template <> struct Fields<SetPlayerSetting> {
  static constexpr json::Field list[] = {
      field<&SetPlayerSetting::game>("game"),
      field<&SetPlayerSetting::player_id>("player_id"),
      field<&SetPlayerSetting::key>("key"),
      field<&SetPlayerSetting::value>("value"),
  };
};
// data_field takes any JSON value, null included, and normalises it while reading.
// check_player_data therefore measures the normalised payload, not the text as it was sent.
template <> struct Fields<SavePlayerData> {
  static constexpr json::Field list[] = {
      field<&SavePlayerData::player_id>("player_id"),
      data_field<&SavePlayerData::data>("data"),
      field<&SavePlayerData::expected_revision>("expected_revision"),
  };
};
// `values` may be absent and is then empty. check_settings_change later ties it to the action: Set
// needs at least one value and every other action needs none.
template <> struct Fields<ControlSettings> {
  static constexpr json::Field list[] = {
      field<&ControlSettings::game>("game"),
      field<&ControlSettings::session>("session"),
      field<&ControlSettings::expected_revision>("expected_revision"),
      field<&ControlSettings::player_id>("player_id"),
      field<&ControlSettings::action>("action"),
      field<&ControlSettings::values>("values", Presence::defaulted),
  };
};
template <> struct Fields<PlayerStoreDrives> {
  static constexpr json::Field list[] = {
      field<&PlayerStoreDrives::url>("url"),
      field<&PlayerStoreDrives::drives>("drives", Presence::defaulted),
  };
};
template <> struct Fields<Playtests> {
  static constexpr json::Field list[] = {
      field<&Playtests::playtests>("playtests", Presence::defaulted),
  };
};
template <> struct Fields<Ready> {
  static constexpr json::Field list[] = {field<&Ready::session>("session")};
};
template <> struct Fields<Finished> {
  static constexpr json::Field list[] = {field<&Finished::session>("session")};
};
// check_room_log compares `session` with the active session, and room_log_line tidies `text`;
// neither happens while decoding.
template <> struct Fields<RoomLog> {
  static constexpr json::Field list[] = {
      field<&RoomLog::session>("session"),
      field<&RoomLog::text>("text"),
  };
};
template <> struct Fields<Performance> {
  static constexpr json::Field list[] = {
      field<&Performance::session>("session"),
      field<&Performance::sample>("sample"),
  };
};
template <> struct Fields<Progress> {
  static constexpr json::Field list[] = {
      field<&Progress::session>("session"),
      field<&Progress::percent>("percent"),
      field<&Progress::label>("label"),
  };
};
template <> struct Fields<DeclareSettings> {
  static constexpr json::Field list[] = {field<&DeclareSettings::settings>("settings")};
};
// The table covers only the shape. companion_screen decides which combinations of root, entry and
// app hold, so a declaration with an entry and a null root can decode here and still be refused
// there.
template <> struct Fields<DeclareCompanion> {
  static constexpr json::Field list[] = {
      field<&DeclareCompanion::root>("root"),
      field<&DeclareCompanion::entry>("entry"),
      field<&DeclareCompanion::app>("app"),
  };
};
// The server set has a type of the same name, which route_companion_message builds from this one;
// `client::` keeps the two apart. `game` and `player_id` are optional here because a sending game
// is identified by its connection, while an overlay has to give both.
template <> struct Fields<client::CompanionMessage> {
  static constexpr json::Field list[] = {
      field<&client::CompanionMessage::game>("game"),
      field<&client::CompanionMessage::player_id>("player_id"),
      data_field<&client::CompanionMessage::data>("data"),
  };
};
// Empty examples are left out when writing. The length limits are applied by game_commands, not
// here.
template <> struct Fields<DeclareCommands> {
  static constexpr json::Field list[] = {
      field<&DeclareCommands::description>("description"),
      field<&DeclareCommands::examples>("examples", Presence::omit_empty),
      field<&DeclareCommands::mcp>("mcp"),
  };
};
// `id` comes back in the client's CommandResult, which is how an answer is matched to its request.
template <> struct Fields<client::GameCommand> {
  static constexpr json::Field list[] = {
      field<&client::GameCommand::game>("game"),
      field<&client::GameCommand::player_id>("player_id"),
      field<&client::GameCommand::id>("id"),
      field<&client::GameCommand::text>("text"),
  };
};
template <> struct Fields<client::CommandResult> {
  static constexpr json::Field list[] = {
      field<&client::CommandResult::id>("id"),
      field<&client::CommandResult::ok>("ok"),
      field<&client::CommandResult::message>("message"),
  };
};
// A message without `actions` reads as an empty list, which game_actions accepts, so it yields a
// declaration with no actions.
template <> struct Fields<DeclareActions> {
  static constexpr json::Field list[] = {
      field<&DeclareActions::actions>("actions", Presence::defaulted),
  };
};
// press_action looks `key` up among the actions that `game` declared, so an unknown key decodes
// without trouble and is refused only there.
template <> struct Fields<TriggerAction> {
  static constexpr json::Field list[] = {
      field<&TriggerAction::game>("game"),
      field<&TriggerAction::player_id>("player_id"),
      field<&TriggerAction::key>("key"),
  };
};
template <> struct Fields<client::CompanionPresence> {
  static constexpr json::Field list[] = {
      field<&client::CompanionPresence::game>("game"),
      field<&client::CompanionPresence::player_id>("player_id"),
      field<&client::CompanionPresence::connected>("connected"),
  };
};

namespace {

// Built on the first call and kept for the life of the program, because the type names are
// formatted at run time and the tables point into them. Tag, variant alternative and field list
// are joined by index alone: a tag listed out of the variant's order would put one message's
// fields under another's name.
const VariantTables<ClientVariant>& client_tables() {
  static const VariantTables<ClientVariant> tables("ClientMessage", tags::kClient);
  return tables;
}

// The member "type" carries the tag, as in {"type":"play_next","game":...}. The tag's index in
// this table is the index of the variant alternative that gets read.
constexpr json::TaggedTable kClientSet{"ClientMessage", "type", tags::kClient};

}  // namespace
}  // namespace joviad::protocol::messages_json

namespace joviad::protocol::client {

// Found by argument-dependent lookup when read_alternative asks for the table of the alternative
// it is reading. The constraint keeps the template from answering for types outside ClientVariant,
// which have no table.
template <class T>
  requires messages_json::alternative_of<T, ClientVariant>
const json::RecordTable& json_record(const T*) {
  return messages_json::client_tables().of<T>();
}

// Positionally, the members written as null when none must be given too.
constexpr std::size_t positional_minimum(const ControllerInput*) { return 1; }
// Counts the field elements without the tag. An object may leave `profile` out, but an array
// holding only the player id has 1 element, less than 2, and fails with "invalid length 1,
// expected struct variant ClientMessage::SetPlayerProfile with 2 elements". The overload must be
// visible before from_json instantiates the readers; otherwise the general one answers 0 and the
// short array goes on to the table.
constexpr std::size_t positional_minimum(const SetPlayerProfile*) { return 2; }

}  // namespace joviad::protocol::client

namespace joviad::protocol {

// The tag picks the alternative, whose body is read into a fresh value and moved into the message
// only when it succeeds, so a failure returns the error and never a half-filled message. Success
// says nothing about whether the sender may use the message; role_refusal answers that.
std::expected<ClientMessage, json::Error> ClientMessage::from_json(std::string_view text) {
  return messages_json::message_from_text<ClientMessage>(text, messages_json::kClientSet);
}

// Uses the same tag set as from_json, so the tag written for an alternative is the one that
// selects it again on reading.
std::string ClientMessage::to_json() const {
  return messages_json::message_to_text(*this, messages_json::kClientSet);
}

}  // namespace joviad::protocol
