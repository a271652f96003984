// Controller input: the "lobby-input" thread samples the gamepads about
// every 16 ms and hands each frame, in one post, to the shared state's
// owner, which sends it (filtered, as `controller_frame`) to every connected
// game and the lobby, then routes it unfiltered: the Back button's router,
// then joining by A and activity. The same thread plays the games' rumble.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "joviad/daemon/controllers/gamepads.hpp"
#include "joviad/daemon/host/shared.hpp"
#include "joviad/protocol/lobby.hpp"

namespace joviad::daemon::lobby_input {

using Frame = std::vector<protocol::ControllerState>;

inline constexpr std::uint32_t kA = 0x1;
inline constexpr std::uint32_t kB = 0x2;
inline constexpr std::uint32_t kLB = 0x10;
inline constexpr std::uint32_t kRB = 0x20;
inline constexpr std::uint32_t kBack = 0x40;

inline constexpr std::uint32_t kMaxRumbleMs = 5000;
inline constexpr auto kFramePeriod = std::chrono::milliseconds(16);

// "ordinal:" and the pad's id.
std::string token(std::uint32_t pad_id);

// One pad of a frame: the sticks and triggers as signed 16-bit values (stick
// Y positive downwards), the reported buttons as bits.
protocol::ControllerState controller_state(const PadReading& pad);

// What games see of a frame: never Back; not B, LB or RB while Back is held;
// not A of a pad first seen with A held, until A is let go.
class FrameFilter {
 public:
  Frame apply(Frame frame);

 private:
  std::set<std::string> seen_;
  std::set<std::string> a_suppressed_;
};

// Sends the frame to every subscriber as one `controller_frame` text,
// built once and shared by every queue.
void publish(const std::vector<OutboxPtr>& subscribers, const Frame& frame);

// A game's rumble for one pad: queued for the input thread (at most
// kMaxRumbleMs); nothing happens while controller input has not started.
// Never waits.
void rumble(const std::string& controller, std::uint16_t weak, std::uint16_t strong, std::uint32_t duration_ms);

// The effect each pad plays, by token; dropping one stops it.
using EffectSlots = std::map<std::string, std::unique_ptr<RumbleEffect>>;
// Plays one request on the input thread: it replaces what the pad played;
// zero duration or both levels zero only stop it.
void apply_rumble(GamepadBackend& backend, EffectSlots& slots, const Rumble& request);

// Back+RB: logs, notes the chord and goes to the next game.
void skip_to_next(Shared& shared);
// The game Back+LB goes back to: the last of the history, unless it is
// being played or is not on the shelf.
std::optional<GameId> previous_game(const protocol::PartySnapshot& party);

// One held Back button.
struct BackHold {
  Instant since{};
  bool lobby_open = false;
  bool chorded = false;
  bool acted = false;
  bool leave_armed = false;
};

// The router's state, owned by the frame router; one call per frame, with
// the shared state held.
class InputRouter {
 public:
  void route(Shared& shared, const Frame& frame);

 private:
  void deferred_lobby_request(Shared& shared, const Frame& frame);
  void back_presses(Shared& shared, const Frame& frame);
  void back_menu(Shared& shared, const Frame& frame);
  static protocol::BackMenu menu_for(const protocol::PartySnapshot& party, const std::string& controller,
                                     const BackHold& hold);
  void joins_and_activity(Shared& shared, const Frame& frame);

  std::map<std::string, std::uint32_t> prev_buttons_;
  std::map<std::string, Instant> last_activity_;
  std::map<std::string, BackHold> holds_;
};

// Starts controller input: the "lobby-input" thread with its own instance
// of the gamepads, routing through `post`. Returns the thread at once (none
// when it could not start or there is nobody to route to); destroying it
// stops the input within a frame and joins it.
[[nodiscard]] std::jthread spawn(SharedPoster post, GamepadOpener open);

}  // namespace joviad::daemon::lobby_input
