// The special members of Command, instantiated here once.
#include <type_traits>

#include "joviad/core/commands.hpp"

namespace joviad::core {

// Checks at compile time that CommandVariant moves without throwing, as Command's noexcept moves
// promise, and defines Command's special members.
static_assert(std::is_nothrow_move_constructible_v<CommandVariant>);
static_assert(std::is_nothrow_move_assignable_v<CommandVariant>);

Command::Command() = default;
Command::Command(const Command&) = default;
Command::Command(Command&&) noexcept = default;
Command& Command::operator=(const Command&) = default;
Command& Command::operator=(Command&&) noexcept = default;
Command::~Command() = default;
bool operator==(const Command& a, const Command& b) {
  // Compares the variant bases; comparing a and b directly would call this operator again without
  // end.
  return static_cast<const CommandVariant&>(a) == static_cast<const CommandVariant&>(b);
}

}  // namespace joviad::core
