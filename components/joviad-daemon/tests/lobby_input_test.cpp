// Controller frames: how pads read, what games see of them, how frames go
// out, and rumble on the scripted pads.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "host_fixture.hpp"
#include "joviad/daemon/controllers/launcher_watch.hpp"
#include "joviad/daemon/controllers/lobby_input.hpp"
#include "platform/thread.hpp"
#include "temp_dir.hpp"
#include "test_support/eventually.hpp"
#include "test_support/threads.hpp"

namespace joviad::daemon {
namespace {

using namespace lobby_input;

protocol::ControllerState pad(std::string controller, std::uint32_t buttons) {
  return {std::move(controller), {}, buttons};
}

TEST(LobbyInput, PadsReadAsSixteenBitAxesWithStickYDownwards) {
  struct Case {
    std::array<float, 4> sticks;
    std::optional<float> left_trigger, right_trigger;
    std::array<std::int16_t, 6> axes;
  };
  const std::vector<Case> cases{
      {{0, 1, 0, -1}, 1.0f, std::nullopt, {0, -32767, 0, 32767, 32767, 0}},  // left up, right down
      {{-3, 0.5f, 2, 0}, 0.25f, 0.0f, {-32767, -16383, 32767, 0, 8191, 0}},  // clamped, truncated
  };
  for (const auto& c : cases) {
    PadReading reading{.id = 7, .sticks = c.sticks, .left_trigger = c.left_trigger, .right_trigger = c.right_trigger,
                       .pressed = button_bit(PadButton::A) | button_bit(PadButton::DpadRight)};
    auto state = controller_state(reading);
    EXPECT_EQ(state.controller, "ordinal:7");
    EXPECT_EQ(state.axes, c.axes);
    EXPECT_EQ(state.buttons, 0x1u | 0x2000u);
  }
  EXPECT_EQ(button_bit(PadButton::Guide), 0u);
}

TEST(LobbyInput, GamesNeverSeeBackNorItsChordsNorTheAOfAPadThatCameWithAHeld) {
  FrameFilter filter;
  struct Step {
    Frame in;
    std::vector<std::uint32_t> out;
  };
  const std::vector<Step> steps{
      {{pad("ordinal:0", kBack | kRB | kB | 0x4)}, {0x4}},           // Back hides B, LB, RB and itself
      {{pad("ordinal:0", kRB)}, {kRB}},                               // Back let go: RB shows again
      {{pad("ordinal:0", 0), pad("ordinal:1", kA)}, {0, 0}},          // pad 1 came with A held
      {{pad("ordinal:0", kA), pad("ordinal:1", kA | kB)}, {kA, kB}},  // still hidden
      {{pad("ordinal:1", 0)}, {0}},                                   // A let go
      {{pad("ordinal:1", kA)}, {kA}},                                 // and pressed again
      {{}, {}},
      {{pad("ordinal:1", kA)}, {0}},                                  // gone and back: a new pad
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    auto out = filter.apply(steps[i].in);
    ASSERT_EQ(out.size(), steps[i].out.size()) << i;
    for (std::size_t p = 0; p < out.size(); ++p) EXPECT_EQ(out[p].buttons, steps[i].out[p]) << "step " << i;
  }
}

TEST(LobbyInput, AFrameIsOneTextForEverySubscriber) {
  auto a = std::make_shared<testing::RecordingOutbox>();
  auto b = std::make_shared<testing::RecordingOutbox>();
  publish({a, b}, {});
  publish({a}, {{"ordinal:0", {0, -32767, 0, 0, 0, 32767}, kA}});
  EXPECT_EQ(b->texts, std::vector<std::string>{R"({"type":"controller_frame","controllers":[]})"});
  ASSERT_EQ(a->texts.size(), 2u);
  EXPECT_EQ(a->texts[1],
            R"({"type":"controller_frame","controllers":[{"controller":"ordinal:0","axes":[0,-32767,0,0,0,32767],"buttons":1}]})");
}

// Each request replaces what the pad played; zero levels or duration only
// stop it; pads that are gone or have no force feedback play nothing.
TEST(LobbyInput, RumbleReplacesThePadsEffect) {
  testing::TempDir dir;
  auto script = dir.path() / "pads";
  std::ofstream(script) << "connect 0\nconnect 3\nno_rumble 3\n";
  auto backend = open_scripted_gamepads(script);
  ASSERT_TRUE(backend);
  while ((*backend)->poll_event()) {
  }
  EffectSlots slots;
  apply_rumble(**backend, slots, {"ordinal:0", 100, 200, 300});
  apply_rumble(**backend, slots, {"ordinal:0", 1, 2, 3});
  apply_rumble(**backend, slots, {"ordinal:0", 0, 0, 500});
  apply_rumble(**backend, slots, {"ordinal:0", 5, 5, 0});
  apply_rumble(**backend, slots, {"ordinal:3", 5, 5, 50});
  apply_rumble(**backend, slots, {"ordinal:9", 5, 5, 50});
  apply_rumble(**backend, slots, {"ordinal:0", 7, 8, 9});
  EXPECT_EQ(testing::read_all(script.string() + ".rumble"),
            "rumble 0 100 200 300\nstop 0\nrumble 0 1 2 3\nstop 0\nrumble 0 7 8 9\n");
  EXPECT_EQ(slots.size(), 1u);
  EXPECT_FALSE(open_scripted_gamepads(dir.path() / "missing"));
}

// Two instances on one script, as the input thread and the launcher watch
// open them: one reads the steps, and the other, waiting, is handed the
// same events and sees the same pads.
TEST(LobbyInput, AWaitingInstanceGetsThePressesAnotherRead) {
  testing::TempDir dir;
  auto script = dir.path() / "pads";
  std::ofstream(script) << "";
  auto reader = open_scripted_gamepads(script);
  auto waiter = open_scripted_gamepads(script);
  ASSERT_TRUE(reader && waiter);
  std::ofstream(script, std::ios::app) << "connect 2\npress 2 a back\nrelease 2 a\n";
  int read = 0;
  while ((*reader)->poll_event()) ++read;
  EXPECT_EQ(read, 3);
  EXPECT_EQ((*waiter)->wait_event(), std::nullopt);  // the connect
  EXPECT_EQ((*waiter)->wait_event(), PadButton::A);
  EXPECT_EQ((*waiter)->wait_event(), std::nullopt);  // the release
  auto pads = (*waiter)->pads();
  ASSERT_EQ(pads.size(), 1u);
  EXPECT_EQ(pads[0].pressed, button_bit(PadButton::Back));
  EXPECT_FALSE((*reader)->poll_event());
}

}  // namespace
}  // namespace joviad::daemon

namespace joviad::daemon {
namespace {

// SDL starts with only its joystick and game-controller parts, so it needs
// no display; where it cannot start it says why instead.
TEST(LobbyInput, TheRealGamepadsOpenWithoutADisplay) {
  auto first = open_sdl_gamepads();
  if (!first) {
    EXPECT_FALSE(first.error().message.empty());
    return;
  }
  auto second = open_sdl_gamepads();  // the launcher watch's own instance
  ASSERT_TRUE(second);
  while ((*first)->poll_event()) {
  }
  for (const auto& pad : (*first)->pads()) EXPECT_EQ(lobby_input::token(pad.id).rfind("ordinal:", 0), 0u);
  EXPECT_EQ((*first)->rumble(123456, 1, 1, 10), nullptr);  // no such pad
}

// The launcher watch sleeps in its pads' wait between presses, the real
// pads' wait (with no pad there) until a device appears; destroying its
// thread ends that wait and joins it, with no pad doing anything.
TEST(LauncherWatch, StoppingItEndsItsWaitForThePadsAndJoinsItsThread) {
  using namespace std::chrono_literals;
  const std::string name = platform::thread_name_for_os("joviad-launcher-watch");
  auto watching = [&] {
    auto names = test_support::thread_names();
    return std::count(names.begin(), names.end(), name);
  };
  testing::TempDir dir;
  auto script = dir.path() / "pads";
  std::ofstream(script) << "";
  for (bool scripted : {true, false}) {
    SCOPED_TRACE(scripted ? "scripted pads" : "the real pads");
    if (!scripted && !open_sdl_gamepads()) continue;  // no SDL here: TheRealGamepadsOpenWithoutADisplay says why
    std::atomic<int> backs = 0;
    SharedPoster post = [&](std::function<void(Shared&)>) { ++backs; };
    auto watch = spawn_launcher_watch(post, "lobby", gamepad_opener(scripted ? std::optional(script) : std::nullopt));
    ASSERT_TRUE(watch.joinable());
    if (scripted) {
      std::ofstream(script, std::ios::app) << "connect 1\npress 1 back\nrelease 1 back\n";
      ASSERT_TRUE(test_support::eventually([&] { return backs == 1; }));  // and it waits again
    }
    ASSERT_TRUE(test_support::eventually([&] { return watching() == 1; }));

    auto stopped = std::async(std::launch::async, [watch = std::move(watch)]() mutable { watch = {}; });
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(test_support::settled_at(watching, 0), 0);
    EXPECT_EQ(backs, scripted ? 1 : 0);
  }
}

}  // namespace
}  // namespace joviad::daemon
