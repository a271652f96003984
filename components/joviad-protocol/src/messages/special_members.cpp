// The special members of the two message sets, instantiated here once.
#include <type_traits>

#include "joviad/protocol/messages/client.hpp"
#include "joviad/protocol/messages/server.hpp"

namespace joviad::protocol {

// The messages declare their moves noexcept, and an exception leaving such a move would call
// std::terminate. These assertions stop the build if a new alternative makes the variant's own
// move potentially throwing.
static_assert(std::is_nothrow_move_constructible_v<ClientVariant>);
static_assert(std::is_nothrow_move_assignable_v<ClientVariant>);
static_assert(std::is_nothrow_move_constructible_v<ServerVariant>);
static_assert(std::is_nothrow_move_assignable_v<ServerVariant>);

ClientMessage::ClientMessage() = default;
ClientMessage::ClientMessage(const ClientMessage&) = default;
ClientMessage::ClientMessage(ClientMessage&&) noexcept = default;
ClientMessage& ClientMessage::operator=(const ClientMessage&) = default;
ClientMessage& ClientMessage::operator=(ClientMessage&&) noexcept = default;
ClientMessage::~ClientMessage() = default;
bool operator==(const ClientMessage& a, const ClientMessage& b) {
  // The casts select the variant's comparison, which checks the active alternative first and then
  // its value. Writing a == b here would pick this same operator and recurse without end.
  return static_cast<const ClientVariant&>(a) == static_cast<const ClientVariant&>(b);
}

ServerMessage::ServerMessage() = default;
ServerMessage::ServerMessage(const ServerMessage&) = default;
ServerMessage::ServerMessage(ServerMessage&&) noexcept = default;
ServerMessage& ServerMessage::operator=(const ServerMessage&) = default;
ServerMessage& ServerMessage::operator=(ServerMessage&&) noexcept = default;
ServerMessage::~ServerMessage() = default;
bool operator==(const ServerMessage& a, const ServerMessage& b) {
  // Compared through the variant for the same reason as ClientMessage above.
  return static_cast<const ServerVariant&>(a) == static_cast<const ServerVariant&>(b);
}

}  // namespace joviad::protocol
