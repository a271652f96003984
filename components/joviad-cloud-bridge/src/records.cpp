// The cloud lobby API's records, read strictly from whole answer bodies.
// The tables of the records the web server shares with the bridge (seat,
// selection, commands) live in the web server.
#include "joviad/cloud_bridge/bridge.hpp"

#include "joviad/protocol/codecs/codecs.hpp"
#include "json/record.hpp"

namespace joviad::local_web::cloud {

namespace {

// The string is the JSON key and the member pointer is where its value lands. Renaming a member
// therefore leaves the wire format alone, while editing the string changes it.
constexpr json::Field kRegistrationFields[] = {json::field<&Registration::token>("token")};
constexpr json::RecordTable kRegistrationTable{"Registration", kRegistrationFields};

constexpr json::Field kTicketFields[] = {json::field<&Ticket::ticket>("ticket")};
constexpr json::RecordTable kTicketTable{"Ticket", kTicketFields};

constexpr json::Field kProfileFields[] = {
    json::field<&CloudProfile::preferred_color>("preferred_color"),
    json::field<&CloudProfile::display_name>("display_name"),
    json::field<&CloudProfile::skin_color>("skin_color"),
    json::field<&CloudProfile::avatar>("avatar"),
};
constexpr json::RecordTable kProfileTable{"CloudProfile", kProfileFields};

constexpr json::Field kUpdateFields[] = {
    json::field<&Update::seat>("seat"),
    json::field<&Update::account>("account"),
    json::field<&Update::profile>("profile"),
    json::field<&Update::profile_revision>("profile_revision"),
};
constexpr json::RecordTable kUpdateTable{"Update", kUpdateFields};

// drives is marked defaulted and path is not, so the two keys follow different presence rules. The
// same marking in kUpdatesFields covers pending, room_code and playtests.
constexpr json::Field kDrivesFields[] = {
    json::field<&QuilletDrives::path>("path"),
    json::field<&QuilletDrives::drives>("drives", json::Presence::defaulted),
};
constexpr json::RecordTable kDrivesTable{"QuilletDrives", kDrivesFields};

constexpr json::Field kUpdatesFields[] = {
    json::field<&Updates::selection>("selection"),
    json::field<&Updates::updates>("updates"),
    json::field<&Updates::pending>("pending", json::Presence::defaulted),
    json::field<&Updates::room_code>("room_code", json::Presence::defaulted),
    json::field<&Updates::playtests>("playtests", json::Presence::defaulted),
    json::field<&Updates::quillet>("quillet"),
};
// The one table here that spells out its options: unknown keys are ignored and the positional form
// is switched off. The other five take the defaults of RecordTable.
constexpr json::RecordTable kUpdatesTable{"Updates", kUpdatesFields, json::Unknown::ignore, json::Form::record,
                                          /*positional=*/false};

// Shared body of the five readers below. A parse failure becomes an Error holding the parser's
// display text, so callers get either a whole record or a message, and no half-filled record.
template <class T>
std::expected<T, Error> read(std::string_view body) {
  auto read = json::from_text<T>(body);
  if (!read) return std::unexpected(Error{read.error().display()});
  return std::move(*read);
}

}  // namespace

// The pointer only selects the overload by its type and is not read, so a null one will do. The
// returned reference stays valid for the whole program, because the tables are constexpr objects
// at namespace scope.
const json::RecordTable& json_record(const Registration*) { return kRegistrationTable; }
const json::RecordTable& json_record(const Ticket*) { return kTicketTable; }
const json::RecordTable& json_record(const CloudProfile*) { return kProfileTable; }
const json::RecordTable& json_record(const Update*) { return kUpdateTable; }
const json::RecordTable& json_record(const QuilletDrives*) { return kDrivesTable; }
const json::RecordTable& json_record(const Updates*) { return kUpdatesTable; }

std::expected<Registration, Error> read_registration(std::string_view body) { return read<Registration>(body); }
std::expected<Ticket, Error> read_ticket(std::string_view body) { return read<Ticket>(body); }
std::expected<Updates, Error> read_updates(std::string_view body) { return read<Updates>(body); }
std::expected<Selection, Error> read_selection(std::string_view body) { return read<Selection>(body); }
std::expected<settings::Command, Error> read_command(std::string_view body) {
  return read<settings::Command>(body);
}

// The same seat in two shapes: finished text here, and below a json::Value that a caller can place
// inside a larger document.
std::string write_seat(const Seat& seat) { return json::to_text(seat); }
json::Value seat_value(const Seat& seat) { return json::to_value(seat); }

}  // namespace joviad::local_web::cloud
