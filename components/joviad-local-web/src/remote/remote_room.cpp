// The tables of the records a remote room shares with the web server. The
// settings command's table lives beside the settings controls.
#include "joviad/local_web/remote/remote_room.hpp"

#include "joviad/protocol/codecs/codecs.hpp"
#include "json/record.hpp"

namespace joviad::local_web::settings {

namespace {
constexpr json::Field kGameCommandFields[] = {json::field<&GameCommand::text>("text")};
// Unlike the Seat and Selection tables below, this one names its rule for unknown keys instead of
// taking the table's default.
constexpr json::RecordTable kGameCommandTable{"GameCommand", kGameCommandFields, json::Unknown::refuse};
}  // namespace

// The pointer only picks the overload by record type and is never read, so a null one will do.
const json::RecordTable& json_record(const GameCommand*) { return kGameCommandTable; }

}  // namespace joviad::local_web::settings

namespace joviad::local_web::cloud {

namespace {

// The revision travels with the seat so that a receiver can tell whether the player's link has
// changed since the seat was taken; room_controls compares it before it acts.
constexpr json::Field kSeatFields[] = {
    json::field<&Seat::index>("index"),
    json::field<&Seat::player>("player"),
    json::field<&Seat::revision>("revision"),
};
constexpr json::RecordTable kSeatTable{"Seat", kSeatFields};

// start is the one field marked as defaulted; the others keep the presence that json::field gives
// by default.
constexpr json::Field kSelectionFields[] = {
    json::field<&Selection::command>("command"),
    json::field<&Selection::edit>("edit"),
    json::field<&Selection::game_command>("game_command"),
    json::field<&Selection::id>("id"),
    json::field<&Selection::game>("game"),
    json::field<&Selection::seat>("seat"),
    json::field<&Selection::expires>("expires"),
    json::field<&Selection::start>("start", json::Presence::defaulted),
};
constexpr json::RecordTable kSelectionTable{"Selection", kSelectionFields};

}  // namespace

const json::RecordTable& json_record(const Seat*) { return kSeatTable; }
const json::RecordTable& json_record(const Selection*) { return kSelectionTable; }

}  // namespace joviad::local_web::cloud
