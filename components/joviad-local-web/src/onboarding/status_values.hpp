// The shapes the web server writes into the onboarding status file, members
// in byte order of their keys.
#pragma once

#include <optional>
#include <string>

#include "json/value.hpp"

namespace joviad::local_web::onboarding {

// {"complete", "game"}; the game null when none was chosen.
inline json::Value status_value(bool complete, const std::optional<std::string>& game) {
  return json::Value(json::Object{{"complete", complete}, {"game", game ? json::Value(*game) : json::Value(nullptr)}});
}

// {"complete": false, "error", "game"}: a choice that could not be queued.
inline json::Value failure_value(const std::string& message, const std::string& game) {
  return json::Value(json::Object{{"complete", false}, {"error", message}, {"game", game}});
}

}  // namespace joviad::local_web::onboarding
