// The debug text of what goes into and comes out of the night, for the host's
// log: the variant's name, then in braces each field's name, a colon and the
// field's own debug text, in declaration order ("Name { a: x, b: y }"); a
// variant without fields is its name alone ("StateChanged").
//
// Field texts: a game id is GameId("id"), player and session ids PlayerId(…)
// and SessionId(…) with the hyphenated UUID, text quoted and escaped as in
// JSON, optional values Some(…) or None, lists [a, b], maps {k: v}, a
// duration in its short form (1.5s, 250ms, 12.5µs, 0ns), and the shared
// protocol records and JSON values by their compact JSON text.
#pragma once

#include <string>

#include "joviad/core/commands.hpp"
#include "joviad/protocol/launch.hpp"

namespace joviad::core {

std::string debug_text(const Command& command);
std::string debug_text(const Effect& effect);
std::string debug_text(const GameCommand& command);
// A launch command: LaunchSpec { command: "…", args: […], cwd: Some("…"), env: {"NAME": "value"} }.
std::string debug_text(const protocol::LaunchSpec& spec);

}  // namespace joviad::core
