// The JSON tables of every server message and the ServerMessage codec.
#include "joviad/protocol/codecs/codecs.hpp"
#include "joviad/protocol/messages/server.hpp"
#include "messages/fields.hpp"
#include "messages/tags.hpp"

namespace joviad::protocol::messages_json {

using json::field;
using json::Presence;
using namespace server;

// The explicit server:: qualifier fixes which struct this table describes, whatever other
// ControllerFrame is visible here. The tag controller_frame also occurs in the client set, so the
// bare name would be easy to misread.
template <> struct Fields<server::ControllerFrame> {
  static constexpr json::Field list[] = {field<&server::ControllerFrame::controllers>("controllers")};
};
template <> struct Fields<PartyUpdated> {
  static constexpr json::Field list[] = {
      field<&PartyUpdated::session>("session"),
      field<&PartyUpdated::seats>("seats"),
      field<&PartyUpdated::players>("players"),
      field<&PartyUpdated::presence>("presence"),
  };
};
// Unlike PartyUpdated, this carries neither seats nor presence, so a receiver can refresh its
// players from it but learns nothing about who sits where.
template <> struct Fields<PlayersUpdated> {
  static constexpr json::Field list[] = {
      field<&PlayersUpdated::session>("session"),
      field<&PlayersUpdated::players>("players"),
  };
};
// godot_sdk is the one entry in this file registered with Presence::defaulted. The other entries
// pass no presence and take whatever the field helper uses by default, so a new key that some
// peers do not send needs this argument spelled out.
template <> struct Fields<Welcome> {
  static constexpr json::Field list[] = {
      field<&Welcome::protocol_version>("protocol_version"),
      field<&Welcome::party>("party"),
      field<&Welcome::godot_sdk>("godot_sdk", Presence::defaulted),
      field<&Welcome::store_agent>("store_agent"),
  };
};
template <> struct Fields<PartyState> {
  static constexpr json::Field list[] = {field<&PartyState::party>("party")};
};
template <> struct Fields<Prepare> {
  static constexpr json::Field list[] = {
      field<&Prepare::session>("session"),
      field<&Prepare::game>("game"),
      field<&Prepare::seats>("seats"),
      field<&Prepare::players>("players"),
  };
};
template <> struct Fields<Start> {
  static constexpr json::Field list[] = {field<&Start::session>("session")};
};
template <> struct Fields<server::Pause> {
  static constexpr json::Field list[] = {field<&server::Pause::session>("session")};
};
template <> struct Fields<server::Resume> {
  static constexpr json::Field list[] = {field<&server::Resume::session>("session")};
};
template <> struct Fields<Dispose> {
  static constexpr json::Field list[] = {field<&Dispose::session>("session")};
};
template <> struct Fields<SettingsAccepted> {
  static constexpr json::Field list[] = {
      field<&SettingsAccepted::game>("game"),
      field<&SettingsAccepted::session>("session"),
      field<&SettingsAccepted::revision>("revision"),
  };
};
// There is no player_id here: a change is identified by game and key alone. Values that belong to
// one player travel in PlayerSettings.
template <> struct Fields<SettingChanged> {
  static constexpr json::Field list[] = {
      field<&SettingChanged::game>("game"),
      field<&SettingChanged::key>("key"),
      field<&SettingChanged::value>("value"),
  };
};
template <> struct Fields<PlayerSettings> {
  static constexpr json::Field list[] = {
      field<&PlayerSettings::game>("game"),
      field<&PlayerSettings::player_id>("player_id"),
      field<&PlayerSettings::values>("values"),
  };
};
// data goes through data_field, not field, as it does in CompanionMessage. Keep that helper when
// editing the entry, since swapping it for field changes which conversion handles the member.
template <> struct Fields<PlayerData> {
  static constexpr json::Field list[] = {
      field<&PlayerData::game>("game"),
      field<&PlayerData::player_id>("player_id"),
      data_field<&PlayerData::data>("data"),
      field<&PlayerData::revision>("revision"),
  };
};
template <> struct Fields<LobbyFocus> {
  static constexpr json::Field list[] = {field<&LobbyFocus::active>("active")};
};
template <> struct Fields<server::CompanionMessage> {
  static constexpr json::Field list[] = {
      field<&server::CompanionMessage::game>("game"),
      field<&server::CompanionMessage::player_id>("player_id"),
      data_field<&server::CompanionMessage::data>("data"),
  };
};
template <> struct Fields<server::GameCommand> {
  static constexpr json::Field list[] = {
      field<&server::GameCommand::game>("game"),
      field<&server::GameCommand::player_id>("player_id"),
      field<&server::GameCommand::id>("id"),
      field<&server::GameCommand::text>("text"),
  };
};
// The result names no player. A reader has game and id to match it to a GameCommand, which carries
// both of those as well.
template <> struct Fields<server::CommandResult> {
  static constexpr json::Field list[] = {
      field<&server::CommandResult::game>("game"),
      field<&server::CommandResult::id>("id"),
      field<&server::CommandResult::ok>("ok"),
      field<&server::CommandResult::message>("message"),
  };
};
template <> struct Fields<ActionTriggered> {
  static constexpr json::Field list[] = {
      field<&ActionTriggered::key>("key"),
      field<&ActionTriggered::player_id>("player_id"),
  };
};
template <> struct Fields<server::CompanionPresence> {
  static constexpr json::Field list[] = {
      field<&server::CompanionPresence::player_id>("player_id"),
      field<&server::CompanionPresence::connected>("connected"),
  };
};
template <> struct Fields<server::Error> {
  static constexpr json::Field list[] = {field<&server::Error::message>("message")};
};

namespace {

// Pairs the alternatives of ServerVariant with the tags of kServer. The function-local static is
// built on the first call, with thread-safe initialisation, so it does not depend on the order in
// which other globals are set up, and the returned reference stays valid for later callers.
const VariantTables<ServerVariant>& server_tables() {
  static const VariantTables<ServerVariant> tables("ServerMessage", tags::kServer);
  return tables;
}

// The set shared by from_json and to_json: "type" is the key that holds the tag. Because both
// directions name this one object, the tag that is written and the tag that is looked up cannot
// drift apart.
constexpr json::TaggedTable kServerSet{"ServerMessage", "type", tags::kServer};

}  // namespace
}  // namespace joviad::protocol::messages_json

namespace joviad::protocol::server {

// Gives the record table of a single server message type. The pointer parameter is unnamed and
// never read, so only its type matters and a null pointer will do. Living in namespace server lets
// argument-dependent lookup find the function from a pointer to a server type, and the constraint
// ties T to ServerVariant.
template <class T>
  requires messages_json::alternative_of<T, ServerVariant>
const json::RecordTable& json_record(const T*) {
  return messages_json::server_tables().of<T>();
}

}  // namespace joviad::protocol::server

namespace joviad::protocol {

// Failure comes back as a json::Error in the expected, so callers must test the result before
// using the message.
std::expected<ServerMessage, json::Error> ServerMessage::from_json(std::string_view text) {
  return messages_json::message_from_text<ServerMessage>(text, messages_json::kServerSet);
}

// The plain string return has no error channel, unlike from_json. The text carries its tag under
// "type", which is what from_json needs to choose the alternative again.
std::string ServerMessage::to_json() const {
  return messages_json::message_to_text(*this, messages_json::kServerSet);
}

}  // namespace joviad::protocol
