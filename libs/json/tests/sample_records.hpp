/*
 * Defines sample records, enumerations and two variant wrappers together with the tables that
 * describe their JSON form. Each record or enumeration has a constexpr table and an overload of
 * json_record or json_enum that returns it; the pointer parameter serves to select the overload by
 * type and is never read. ClientMessage and Setting instead supply json_read and json_write, which
 * pass their variant to the tagged or untagged functions. The names in the tables appear in the
 * error texts that the tests compare, so changing one changes those expectations.
 */
#pragma once
// A small message set shaped like the host protocol's, shared by the tests.

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/record.hpp"

namespace sample {

enum class Role { game, lobby, overlay };
// Listed in the order of the enumerators, since the table holds no numbers to pair them otherwise:
// Role::lobby is 1 and its name is at index 1.
inline constexpr std::string_view role_names[] = {"game", "lobby", "overlay"};
inline constexpr json::EnumTable role_table{"Role", role_names};
constexpr const json::EnumTable& json_enum(const Role*) { return role_table; }

enum class Arg { entry_point, game_directory };
// The same pairing by position as for role_names.
inline constexpr std::string_view arg_names[] = {"entry_point", "game_directory"};
inline constexpr json::EnumTable arg_table{"Arg", arg_names};
constexpr const json::EnumTable& json_enum(const Arg*) { return arg_table; }

// Refuses unknown members, like the catalog's records.
struct Players {
  // Eight bits wide, so 255 is the largest value that reads and 256 is an invalid value.
  std::uint8_t min = 0;
  std::uint8_t max = 0;
  std::optional<std::uint8_t> best;
  // The initial value is also what field_unless_default leaves out, so a Players with entry_point
  // is written without arg.
  Arg arg = Arg::entry_point;
  bool keyboard = false;
  std::vector<std::string> tags;
  std::map<std::string, std::string> links;
  friend bool operator==(const Players&, const Players&) = default;
};
// The order here is the order of writing, the order of elements in array form and the order of
// names in the unknown-field error. Inserting a field in the middle would shift the meaning of
// arrays such as [1,2,null,"entry_point"].
inline constexpr json::Field players_fields[] = {
    json::field<&Players::min>("min"),
    json::field<&Players::max>("max"),
    json::field<&Players::best>("best"),
    json::field_unless_default<&Players::arg>("arg"),
    json::field<&Players::keyboard>("keyboard", json::Presence::omit_false),
    json::field<&Players::tags>("tags", json::Presence::omit_empty),
    json::field<&Players::links>("links", json::Presence::omit_empty),
};
inline constexpr json::RecordTable players_table{"Players", players_fields, json::Unknown::refuse};
constexpr const json::RecordTable& json_record(const Players*) { return players_table; }

struct Person {
  std::string name;
  std::uint8_t seat = 0;
};
// A person without a seat reads as seat 0, but one without a name is an error.
inline constexpr json::Field person_fields[] = {
    json::field<&Person::name>("name"),
    json::field<&Person::seat>("seat", json::Presence::defaulted),
};
inline constexpr json::RecordTable person_table{"Person", person_fields};
constexpr const json::RecordTable& json_record(const Person*) { return person_table; }

struct Party {
  std::vector<Person> players;
};
inline constexpr json::Field party_fields[] = {json::field<&Party::players>("players")};
inline constexpr json::RecordTable party_table{"Party", party_fields};
constexpr const json::RecordTable& json_record(const Party*) { return party_table; }

struct Hello {
  Role role = Role::game;
  std::optional<std::string> game;
  std::optional<std::string> token;
};
// role must be present. game and token are optional types, so they may be absent or null, and they
// are left out of the output when unset.
inline constexpr json::Field hello_fields[] = {
    json::field<&Hello::role>("role"),
    json::field<&Hello::game>("game"),
    json::field<&Hello::token>("token"),
};
// The variant form shows in messages such as "expected struct variant ClientMessage::Hello with 3
// elements", where a plain record says "struct Players".
inline constexpr json::RecordTable hello_table{"ClientMessage::Hello", hello_fields,
                                               json::Unknown::ignore, json::Form::variant};
constexpr const json::RecordTable& json_record(const Hello*) { return hello_table; }

struct Welcome {
  std::uint32_t protocol_version = 0;
  Players party;
  std::uint32_t godot_sdk = 0;
};
// party is a record of its own that refuses unknown members, even though Welcome ignores them at
// its own level.
inline constexpr json::Field welcome_fields[] = {
    json::field<&Welcome::protocol_version>("protocol_version"),
    json::field<&Welcome::party>("party"),
    json::field<&Welcome::godot_sdk>("godot_sdk", json::Presence::defaulted),
};
inline constexpr json::RecordTable welcome_table{"ClientMessage::Welcome", welcome_fields,
                                                 json::Unknown::ignore, json::Form::variant};
constexpr const json::RecordTable& json_record(const Welcome*) { return welcome_table; }

// Has no fields: extra members of an object are ignored, but in array form an element after the
// tag is a length error.
struct Next {};
inline constexpr json::RecordTable next_table{"ClientMessage::Next", {}, json::Unknown::ignore,
                                              json::Form::variant};
constexpr const json::RecordTable& json_record(const Next*) { return next_table; }

using Message = std::variant<Hello, Welcome, Next>;
// Must follow the order of the alternatives in Message, because a tag and its record are matched
// by position: "welcome" at index 1 belongs to Welcome.
inline constexpr std::string_view message_tags[] = {"hello", "welcome", "next"};
inline constexpr json::TaggedTable message_table{"ClientMessage", "type", message_tags};

struct ClientMessage {
  Message m;
};
inline bool json_read(json::Input& in, ClientMessage& out) {
  return json::read_tagged(in, message_table, out.m);
}
inline void json_write(json::Writer& w, const ClientMessage& v) {
  json::write_tagged(w, message_table, v.m);
}

using SettingValue = std::variant<bool, std::int64_t, std::string>;
// Holds a value without a tag, told apart by its JSON kind. A caller sees which alternative
// matched from v.index().
struct Setting {
  SettingValue v;
};
inline bool json_read(json::Input& in, Setting& out) {
  // The name given here is the one the error for a value that fits no alternative mentions.
  return json::read_untagged(in, "SettingValue", out.v);
}
inline void json_write(json::Writer& w, const Setting& v) { json::write_untagged(w, v.v); }

}  // namespace sample
