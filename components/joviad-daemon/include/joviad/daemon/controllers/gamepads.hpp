// The gamepads attached to the host, behind one small interface: SDL2's
// GameController API on the real host, and a scripted fake (pads and
// presses read from a file) for tests and benchmarks, chosen at start-up.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "joviad/daemon/error.hpp"

namespace joviad::daemon {

// A pad's buttons by their place on the pad; the first fourteen are the
// buttons the host reports, in the order of their bits in a frame.
enum class PadButton : std::uint8_t {
  A, B, X, Y, LeftBumper, RightBumper, Back, Start, LeftStick, RightStick,
  DpadUp, DpadDown, DpadLeft, DpadRight,
  Guide, Other,
};

// The bit of a reported button in a frame's `buttons`; 0 for the others.
constexpr std::uint32_t button_bit(PadButton button) {
  auto index = static_cast<std::uint32_t>(button);
  return index < static_cast<std::uint32_t>(PadButton::Guide) ? (1u << index) : 0u;
}

// One connected pad as the backend reads it now.
struct PadReading {
  std::uint32_t id = 0;  // stable while the pad stays connected
  // Left X, left Y, right X, right Y in -1..1, stick Y positive upwards.
  std::array<float, 4> sticks{};
  // Analogue triggers in 0..1; none when the pad reports none.
  std::optional<float> left_trigger;
  std::optional<float> right_trigger;
  std::uint32_t pressed = 0;  // the bits of the pressed reported buttons
};

// A force-feedback effect playing on one pad; destroying it stops it.
class RumbleEffect {
 public:
  virtual ~RumbleEffect() = default;
};

// One opened instance of the gamepad facility, used by one thread.
class GamepadBackend {
 public:
  virtual ~GamepadBackend() = default;
  // Takes the next pending event without waiting (taking events is what
  // updates the pads' state); false when none was pending.
  virtual bool poll_event() = 0;
  // Waits for the next event of any pad: the button it pressed, for a press;
  // none for any other event, when the wait yields nothing or once `stop`
  // is requested (at once, also in the middle of the wait).
  virtual std::optional<PadButton> wait_event(std::stop_token stop = {}) = 0;
  // The connected pads, in the backend's order.
  virtual std::vector<PadReading> pads() = 0;
  // Plays an effect on pad `id` for `ms`; none when the pad is not connected
  // or has no force feedback.
  virtual std::unique_ptr<RumbleEffect> rumble(std::uint32_t id, std::uint16_t weak, std::uint16_t strong,
                                               std::uint32_t ms) = 0;
};

// Opens an instance of the facility, or says why it cannot.
using GamepadOpener = std::function<std::expected<std::unique_ptr<GamepadBackend>, Error>()>;

// SDL2's game controllers (the joystick and game-controller subsystems only,
// so it needs no display), with SDL's mapping database.
std::expected<std::unique_ptr<GamepadBackend>, Error> open_sdl_gamepads();
// The library the real backend comes from, for messages.
inline constexpr const char* kGamepadLibrary = "SDL2";

// The scripted fake: pads follow the lines of `script`, read as they are
// appended (see gamepads_fake.cpp for the steps). Played effects are
// written as lines to `script` + ".rumble". A script that does not exist
// cannot be opened.
std::expected<std::unique_ptr<GamepadBackend>, Error> open_scripted_gamepads(
    const std::filesystem::path& script);

// The opener for this run: the scripted fake when a script is given, else SDL2.
GamepadOpener gamepad_opener(std::optional<std::filesystem::path> script);

}  // namespace joviad::daemon
