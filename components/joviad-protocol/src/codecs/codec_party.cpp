// JSON forms of ids, players, presence and seats.
#include <variant>

#include "codec_support.hpp"

namespace joviad::protocol {

using enum json::Presence;
using json::field;

namespace {

// Shared by both id types. `id` is assigned only after the text has parsed, so a failed read
// leaves it as it was.
template <class Id>
bool read_id(json::Input& in, Id& id) {
  std::string text;
  if (!in.read_string(text, "a formatted UUID string")) return false;
  auto parsed = Id::parse(text);
  if (!parsed) return in.fail("UUID parsing failed: " + parsed.error().message);
  id = *parsed;
  return true;
}

}  // namespace

bool json_read(json::Input& in, PlayerId& id) { return read_id(in, id); }
void json_write(json::Writer& out, const PlayerId& id) { out.string(id.to_string()); }
bool json_read(json::Input& in, SessionId& id) { return read_id(in, id); }
void json_write(json::Writer& out, const SessionId& id) { out.string(id.to_string()); }

// A map key arrives as text already taken from the input, so it is parsed directly; a bad key
// fails with the same message as a bad value.
bool json_key_read(json::Input& in, std::string_view key, PlayerId& id) {
  auto parsed = PlayerId::parse(key);
  if (!parsed) return in.fail("UUID parsing failed: " + parsed.error().message);
  id = *parsed;
  return true;
}
std::string json_key_write(const PlayerId& id) { return id.to_string(); }

// Paired by position with PresenceState's enumerators, so the two lists must change together.
JOVIAD_ENUM(PresenceState, "active", "warning", "sleeping")

JOVIAD_RECORD(Player,
              field<&Player::id>("id"),
              field<&Player::name>("name"),
              field<&Player::color>("color"),
              field<&Player::skin_color>("skin_color"),
              field<&Player::avatar>("avatar"),
              field<&Player::library>("library", omit_empty),
              field<&Player::profile_key>("profile_key"),
              field<&Player::couch>("couch"))

JOVIAD_RECORD(PlayerPresence,
              field<&PlayerPresence::player_id>("player_id"),
              field<&PlayerPresence::state>("state"))

JOVIAD_RECORD(Seat,
              field<&Seat::index>("index"),
              field<&Seat::occupant>("occupant"),
              field<&Seat::controller>("controller"))

// The wire variants of a seat's occupant, in declaration order.
namespace occupant {
// Local and Remote hold the same data but must stay separate types: the type selects the record
// table, and the place in Variant selects the tag.
struct Local {
  PlayerId player_id;
};
struct Remote {
  PlayerId player_id;
};
struct Ai {};
struct Empty {};
using Variant = std::variant<Local, Remote, Ai, Empty>;

// Same order as the alternatives of Variant. Index 1 is both "remote" and Remote, and json_read
// below relies on these numbers too, so a new occupant has to take the same place in all three.
constexpr std::string_view kTags[] = {"local", "remote", "ai", "empty"};
constexpr json::TaggedTable kTable{"SeatOccupant", "kind", kTags};

constexpr json::Field kLocalFields[] = {field<&Local::player_id>("player_id")};
constexpr json::Field kRemoteFields[] = {field<&Remote::player_id>("player_id")};
constexpr json::RecordTable kLocal{"SeatOccupant::Local", kLocalFields, json::Unknown::ignore,
                                   json::Form::variant};
constexpr json::RecordTable kRemote{"SeatOccupant::Remote", kRemoteFields, json::Unknown::ignore,
                                    json::Form::variant};
constexpr json::RecordTable kAi{"SeatOccupant::Ai", {}, json::Unknown::ignore, json::Form::variant};
constexpr json::RecordTable kEmpty{"SeatOccupant::Empty", {}, json::Unknown::ignore,
                                   json::Form::variant};

// The pointer serves only to choose the overload. As the overloads stand in the namespace of their
// types, argument-dependent lookup finds them from outside it.
const json::RecordTable& json_record(const Local*) { return kLocal; }
const json::RecordTable& json_record(const Remote*) { return kRemote; }
const json::RecordTable& json_record(const Ai*) { return kAi; }
const json::RecordTable& json_record(const Empty*) { return kEmpty; }
}  // namespace occupant

// Reads into the wire variant first and converts afterwards, so `out` changes only once the tag
// and its fields have been read.
bool json_read(json::Input& in, SeatOccupant& out) {
  occupant::Variant read;
  if (!json::read_tagged(in, occupant::kTable, read)) return false;
  // The case numbers are positions in Variant: an object whose kind is "ai" arrives as index 2.
  switch (read.index()) {
    case 0: out = SeatOccupant::local(std::get<0>(read).player_id); break;
    case 1: out = SeatOccupant::remote(std::get<1>(read).player_id); break;
    case 2: out = SeatOccupant::ai(); break;
    default: out = SeatOccupant::empty_seat(); break;
  }
  return true;
}

// Converts the seat to its wire variant, whose index then supplies the tag. A new Kind needs its
// own case, because `wire` starts out as a Local and would otherwise be written as one.
void json_write(json::Writer& out, const SeatOccupant& value) {
  occupant::Variant wire;
  switch (value.kind()) {
    // Dereferencing relies on a Local or Remote occupant having a player; the Ai and Empty cases
    // never ask for one.
    case SeatOccupant::Kind::Local: wire = occupant::Local{*value.player()}; break;
    case SeatOccupant::Kind::Remote: wire = occupant::Remote{*value.player()}; break;
    case SeatOccupant::Kind::Ai: wire = occupant::Ai{}; break;
    case SeatOccupant::Kind::Empty: wire = occupant::Empty{}; break;
  }
  json::write_tagged(out, occupant::kTable, wire);
}

}  // namespace joviad::protocol
