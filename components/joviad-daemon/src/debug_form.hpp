// Short debug renderings of night commands and effects for log fields.
#pragma once

#include <string>

#include "joviad/core/commands.hpp"

namespace joviad::daemon {

// The variant's name, with its game when it names one: `PlayNext { game: "quiz" }`.
std::string debug_form(const core::Command& command);
std::string debug_form(const core::Effect& effect);

}  // namespace joviad::daemon
