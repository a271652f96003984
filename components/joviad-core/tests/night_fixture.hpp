// A small night built by commands, and helpers to look at effects.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "joviad/core/debug_text.hpp"
#include "joviad/core/night.hpp"

// Failed expectations show effects by their debug text.
namespace joviad::core::effect {
inline void PrintTo(const Effect& e, std::ostream* os) { *os << debug_text(e); }
}  // namespace joviad::core::effect

namespace joviad::core::testing {

inline protocol::GameMeta game(std::string id, bool launchable = true) {
  protocol::GameMeta meta{.id = id, .title = "Title " + id};
  if (launchable) meta.launch = protocol::LaunchSpec{.command = "/bin/" + id};
  return meta;
}

struct NightTest : ::testing::Test {
  Joviad night{4, seeded_ids(7)};

  PlayerId join(std::string name, std::optional<std::string> color = std::nullopt) {
    night.handle(command::JoinParty{.name = std::move(name), .color = std::move(color)});
    return night.players.back().id;
  }
  template <class E>
  static std::vector<E> all(const Effects& fx) {
    std::vector<E> out;
    for (const auto& e : fx)
      if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    return out;
  }
  template <class C>
  static std::vector<C> to_games(const Effects& fx) {
    std::vector<C> out;
    for (const auto& t : all<effect::ToGame>(fx))
      if (auto* c = std::get_if<C>(&t.command)) out.push_back(*c);
    return out;
  }
  // The refusal text when the command was refused with exactly one Reject.
  static std::string rejected(const Effects& fx) {
    auto r = all<effect::Reject>(fx);
    return r.size() == 1 ? r.front().reason : std::string("<not one Reject>");
  }
  std::vector<std::string> entry_games() const {
    std::vector<std::string> out;
    for (const auto& e : night.playlist.entries) out.push_back(e.game);
    return out;
  }
  // The games of the first `n` entries (fewer when the playlist is shorter).
  std::vector<std::string> first_games(std::size_t n) const {
    auto out = entry_games();
    out.resize(std::min(n, out.size()));
    return out;
  }
};

}  // namespace joviad::core::testing
