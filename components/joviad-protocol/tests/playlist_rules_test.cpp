// Which games the players picked, as opposed to the current and autoplay ones.
#include <gtest/gtest.h>

#include "joviad/protocol/playlist.hpp"

namespace joviad::protocol {
namespace {

PlaylistSnapshot playlist(std::string games, std::optional<std::uint64_t> current, std::uint64_t queued) {
  PlaylistSnapshot p{.current = current, .queued = queued};
  for (char g : games) p.entries.push_back({std::string(1, g), "T"});
  return p;
}

TEST(PlaylistRules, IsQueued) {
  struct Row {
    PlaylistSnapshot playlist;
    std::string queued_games;  // which of a, b, c, d, B answer true
  };
  const Row rows[] = {
      {playlist("abcd", 0, 2), "bc"},
      {playlist("abcd", 0, 0), ""},
      {playlist("abcd", {}, 1), "a"},
      {playlist("abcd", 3, 9), ""},
      {playlist("abcd", 4, 1), ""},
      {playlist("abcd", UINT64_MAX, 1), ""},
      {playlist("abcd", 2, 5), "d"},
      {playlist("aba", 1, 1), "a"},
      {playlist("aba", 0, 1), "b"},
      {playlist("", {}, 3), ""},
  };
  for (const Row& r : rows) {
    for (const std::string game : {"a", "b", "c", "d", "B"}) {
      EXPECT_EQ(r.playlist.is_queued(game), r.queued_games.find(game) != std::string::npos)
          << game << " current=" << r.playlist.current.value_or(999) << " queued=" << r.playlist.queued;
    }
  }
}

}  // namespace
}  // namespace joviad::protocol
