// Records the host keeps for screens: catalog installs and the host's music.
#include "night_fixture.hpp"

namespace joviad::core::testing {
namespace {

using protocol::InstallState;
using protocol::InstallStatus;
using protocol::MediaAction;

using HostServicesTest = NightTest;

// One record is kept per game: a new report replaces the old one, the list is sorted by state, and
// StateChanged is sent only if the stored record really differs.
TEST_F(HostServicesTest, InstallsSortByStateAndRepeatsChangeNothing) {
  // Returns the effects of one report, so callers can use it both to set up a state and to check
  // what it announced.
  auto install = [&](std::string game, InstallState state, std::optional<std::uint8_t> percent = std::nullopt) {
    return night.handle(command::InstallProgress{{.game = game, .title = "T", .state = state, .percent = percent}});
  };
  install("a", InstallState::Downloading, 10);
  install("b", InstallState::Queued);
  install("c", InstallState::Failed);
  // Reads a fresh snapshot on each call, so the order tested is the one screens receive and not
  // just the internal list.
  auto order = [&] {
    std::vector<std::string> out;
    for (const auto& s : night.snapshot().installs) out.push_back(s.game);
    return out;
  };
  EXPECT_EQ(order(), (std::vector<std::string>{"a", "b", "c"}));

  // Finishing moves a behind the games still queued, ahead of the failed one.
  EXPECT_EQ(install("a", InstallState::Installed), Effects{effect::StateChanged{}});
  EXPECT_EQ(order(), (std::vector<std::string>{"b", "a", "c"}));
  // Four reports for three games: the second one for a replaced its record.
  EXPECT_EQ(night.installs.size(), 3u);

  // A percent beyond 100 is stored as 100; the same status again is silent.
  install("b", InstallState::Extracting, 250);
  EXPECT_EQ(night.installs.front().percent, 100);
  EXPECT_EQ(order(), (std::vector<std::string>{"b", "a", "c"}));
  // The cut to 100 happens before the comparison, so 120 equals the stored 100 and nothing is
  // announced.
  EXPECT_TRUE(install("b", InstallState::Extracting, 100).empty());
  EXPECT_TRUE(install("b", InstallState::Extracting, 120).empty());
}

TEST_F(HostServicesTest, NowPlayingChangesOnlyWhenTheTrackDiffers) {
  const protocol::NowPlaying song{.title = "Song", .artist = "Band", .playing = true, .source = "player"};
  // Clearing a record that does not exist is no change.
  EXPECT_TRUE(night.handle(command::NowPlaying{std::nullopt}).empty());
  EXPECT_EQ(night.handle(command::NowPlaying{song}), Effects{effect::StateChanged{}});
  EXPECT_EQ(night.snapshot().now_playing, song);
  EXPECT_TRUE(night.handle(command::NowPlaying{song}).empty());
  auto paused = song;
  // The track is the same, but the playing flag is part of the record, so pausing has to be
  // announced.
  paused.playing = false;
  EXPECT_EQ(night.handle(command::NowPlaying{paused}), Effects{effect::StateChanged{}});
  EXPECT_EQ(night.handle(command::NowPlaying{std::nullopt}), Effects{effect::StateChanged{}});
  EXPECT_FALSE(night.snapshot().now_playing);
}

TEST_F(HostServicesTest, MediaControlDrivesTheMusicAndItsRecord) {
  const Effects state{effect::StateChanged{}};
  auto media = [](MediaAction a) { return Effect{effect::MediaControl{a}}; };
  // Without a music record only resume reaches the host's player.
  EXPECT_TRUE(night.handle(command::MediaControl{MediaAction::PlayPause}).empty());
  // Skipping a track without a record gives no effects, not even a Reject.
  EXPECT_TRUE(night.handle(command::MediaControl{MediaAction::NextTrack}).empty());
  EXPECT_EQ(night.handle(command::MediaControl{MediaAction::Resume}), Effects{media(MediaAction::Resume)});

  // The record starts as playing, which the first row below depends on.
  night.handle(command::NowPlaying{protocol::NowPlaying{.title = "Song", .playing = true}});
  struct Case {
    MediaAction action;
    Effects want;
    bool playing_after;
  };
  // The rows run in order on one night, each starting from the playing flag the previous one left.
  // PlayPause flips the flag, so true becomes false and StateChanged comes before the control.
  // Track changes are passed on without touching the record. Resume is passed on each time but
  // announces a change only when the flag was false.
  const Case cases[] = {
      {MediaAction::PlayPause, {effect::StateChanged{}, media(MediaAction::PlayPause)}, false},
      {MediaAction::NextTrack, {media(MediaAction::NextTrack)}, false},
      {MediaAction::PreviousTrack, {media(MediaAction::PreviousTrack)}, false},
      {MediaAction::Resume, {effect::StateChanged{}, media(MediaAction::Resume)}, true},
      {MediaAction::Resume, {media(MediaAction::Resume)}, true},  // already playing
      {MediaAction::PlayPause, {effect::StateChanged{}, media(MediaAction::PlayPause)}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(night.handle(command::MediaControl{c.action}), c.want) << static_cast<int>(c.action);
    EXPECT_EQ(night.now_playing->playing, c.playing_after);
  }
}

}  // namespace
}  // namespace joviad::core::testing
