// The real gamepads through SDL2's game controllers. SDL keeps one event
// queue per process, while the host opens an instance on two threads (the
// controller input and the launcher watch); so one hub owns SDL, pumps its
// queue under its lock and hands every event to every open instance.
// Only the joystick and game-controller subsystems start: no display is
// needed, and SDL installs no signal handlers of its own.
#include <SDL.h>
#include <sys/inotify.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "controllers/change_watch.hpp"
#include "joviad/daemon/controllers/gamepads.hpp"

namespace joviad::daemon {

namespace {

class SdlGamepads;

// An instance that never takes its events keeps only the newest ones.
constexpr std::size_t kMaxQueued = 1024;
// A waiting instance pumps SDL itself this often while no other instance does.
constexpr auto kWaitPoll = std::chrono::milliseconds(20);
// After a device node appears, SDL is pumped this long before the wait
// sleeps again: the system takes a moment to make the device usable.
constexpr auto kDeviceSettle = std::chrono::seconds(3);

struct SdlHub {
  std::mutex mutex;
  std::condition_variable_any pressed;  // a pumped event pressed a button
  const SdlGamepads* last_pumper = nullptr;
  std::chrono::steady_clock::time_point last_pump{};
  std::vector<SdlGamepads*> instances;
  std::vector<std::pair<SDL_JoystickID, SDL_GameController*>> pads;  // in arrival order

  SDL_GameController* find(SDL_JoystickID id) {
    for (auto& [pad_id, controller] : pads) {
      if (pad_id == id) return controller;
    }
    return nullptr;
  }
  // Takes SDL's pending events (lock held): keeps the list of pads and hands
  // each event to every instance.
  void pump(const SdlGamepads* by);
};

SdlHub& hub() {
  static SdlHub* the_hub = new SdlHub();  // lives as long as the process
  return *the_hub;
}

std::optional<PadButton> pad_button(std::uint8_t sdl_button) {
  switch (sdl_button) {
    case SDL_CONTROLLER_BUTTON_A: return PadButton::A;
    case SDL_CONTROLLER_BUTTON_B: return PadButton::B;
    case SDL_CONTROLLER_BUTTON_X: return PadButton::X;
    case SDL_CONTROLLER_BUTTON_Y: return PadButton::Y;
    case SDL_CONTROLLER_BUTTON_LEFTSHOULDER: return PadButton::LeftBumper;
    case SDL_CONTROLLER_BUTTON_RIGHTSHOULDER: return PadButton::RightBumper;
    case SDL_CONTROLLER_BUTTON_BACK: return PadButton::Back;
    case SDL_CONTROLLER_BUTTON_START: return PadButton::Start;
    case SDL_CONTROLLER_BUTTON_LEFTSTICK: return PadButton::LeftStick;
    case SDL_CONTROLLER_BUTTON_RIGHTSTICK: return PadButton::RightStick;
    case SDL_CONTROLLER_BUTTON_DPAD_UP: return PadButton::DpadUp;
    case SDL_CONTROLLER_BUTTON_DPAD_DOWN: return PadButton::DpadDown;
    case SDL_CONTROLLER_BUTTON_DPAD_LEFT: return PadButton::DpadLeft;
    case SDL_CONTROLLER_BUTTON_DPAD_RIGHT: return PadButton::DpadRight;
    case SDL_CONTROLLER_BUTTON_GUIDE: return PadButton::Guide;
    default: return PadButton::Other;
  }
}

class SdlEffect final : public RumbleEffect {
 public:
  explicit SdlEffect(SDL_JoystickID id) : id_(id) {}
  ~SdlEffect() override {
    std::lock_guard lock(hub().mutex);
    if (auto* controller = hub().find(id_)) SDL_GameControllerRumble(controller, 0, 0, 0);
  }

 private:
  SDL_JoystickID id_;
};

class SdlGamepads final : public GamepadBackend {
 public:
  // The hub lock is held by the opener.
  SdlGamepads()
      : devices_(ChangeWatch::open({{"/dev/input", IN_CREATE | IN_ATTRIB}, {"/dev", IN_CREATE | IN_ATTRIB}})) {
    hub().instances.push_back(this);
  }
  ~SdlGamepads() override {
    std::lock_guard lock(hub().mutex);
    auto& instances = hub().instances;
    instances.erase(std::remove(instances.begin(), instances.end(), this), instances.end());
    if (hub().last_pumper == this) hub().last_pumper = nullptr;
    if (!instances.empty()) return;
    for (auto& [id, controller] : hub().pads) SDL_GameControllerClose(controller);
    hub().pads.clear();
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
  }

  void deliver(const SDL_Event& event) {
    if (events_.size() >= kMaxQueued) events_.pop_front();
    events_.push_back(event);
  }

  bool poll_event() override {
    std::lock_guard lock(hub().mutex);
    if (events_.empty()) hub().pump(this);
    if (events_.empty()) return false;
    events_.pop_front();
    return true;
  }

  // While another instance pumps SDL (the input thread does, 60 times a
  // second), this one sleeps until a pumped event presses a button. While
  // no pad is there at all, it sleeps until a device appears.
  std::optional<PadButton> wait_event(std::stop_token stop) override {
    std::unique_lock lock(hub().mutex);
    auto taken = [&] { return !events_.empty(); };
    while (events_.empty()) {
      if (stop.stop_requested()) return std::nullopt;
      auto now = std::chrono::steady_clock::now();
      if (hub().last_pumper && hub().last_pumper != this && now - hub().last_pump < 2 * kWaitPoll) {
        hub().pressed.wait_for(lock, stop, std::chrono::seconds(1), taken);
        continue;
      }
      hub().pump(this);
      if (!events_.empty()) break;
      if (devices_ && hub().pads.empty() && now >= settled_) {
        lock.unlock();
        devices_->wait(std::nullopt, stop);
        lock.lock();
        settled_ = std::chrono::steady_clock::now() + kDeviceSettle;
      } else {
        hub().pressed.wait_for(lock, stop, kWaitPoll, taken);
      }
    }
    SDL_Event event = events_.front();
    events_.pop_front();
    if (event.type == SDL_CONTROLLERBUTTONDOWN) return pad_button(event.cbutton.button);
    return std::nullopt;
  }

  std::vector<PadReading> pads() override {
    std::lock_guard lock(hub().mutex);
    std::vector<PadReading> out;
    for (auto& [id, controller] : hub().pads) {
      if (!SDL_GameControllerGetAttached(controller)) continue;
      PadReading pad;
      pad.id = static_cast<std::uint32_t>(id);
      auto axis = [&](SDL_GameControllerAxis which) {
        return static_cast<float>(SDL_GameControllerGetAxis(controller, which)) / 32767.0f;
      };
      // SDL's stick Y grows downwards.
      pad.sticks = {axis(SDL_CONTROLLER_AXIS_LEFTX), -axis(SDL_CONTROLLER_AXIS_LEFTY),
                    axis(SDL_CONTROLLER_AXIS_RIGHTX), -axis(SDL_CONTROLLER_AXIS_RIGHTY)};
      if (SDL_GameControllerHasAxis(controller, SDL_CONTROLLER_AXIS_TRIGGERLEFT)) {
        pad.left_trigger = axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT);
      }
      if (SDL_GameControllerHasAxis(controller, SDL_CONTROLLER_AXIS_TRIGGERRIGHT)) {
        pad.right_trigger = axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT);
      }
      for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX; ++b) {
        auto button = static_cast<SDL_GameControllerButton>(b);
        if (SDL_GameControllerGetButton(controller, button)) {
          pad.pressed |= button_bit(*pad_button(static_cast<std::uint8_t>(b)));
        }
      }
      out.push_back(pad);
    }
    return out;
  }

  std::unique_ptr<RumbleEffect> rumble(std::uint32_t id, std::uint16_t weak, std::uint16_t strong,
                                       std::uint32_t ms) override {
    std::lock_guard lock(hub().mutex);
    auto* controller = hub().find(static_cast<SDL_JoystickID>(id));
    // The low-frequency motor is the heavy one.
    if (!controller || SDL_GameControllerRumble(controller, strong, weak, ms) != 0) return nullptr;
    return std::make_unique<SdlEffect>(static_cast<SDL_JoystickID>(id));
  }

 private:
  std::unique_ptr<ChangeWatch> devices_;  // device nodes come and go
  std::chrono::steady_clock::time_point settled_{};  // until then, pumped without a device
  std::deque<SDL_Event> events_;
};

void SdlHub::pump(const SdlGamepads* by) {
  last_pumper = by;
  last_pump = std::chrono::steady_clock::now();
  bool press = false;
  SDL_Event event;
  while (SDL_PollEvent(&event)) {
    press = press || event.type == SDL_CONTROLLERBUTTONDOWN;
    if (event.type == SDL_CONTROLLERDEVICEADDED) {
      if (auto* controller = SDL_GameControllerOpen(event.cdevice.which)) {
        SDL_JoystickID id = SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(controller));
        if (find(id)) {
          SDL_GameControllerClose(controller);  // opened already: drop the extra reference
        } else {
          pads.emplace_back(id, controller);
        }
      }
    } else if (event.type == SDL_CONTROLLERDEVICEREMOVED) {
      auto gone = std::find_if(pads.begin(), pads.end(), [&](auto& pad) { return pad.first == event.cdevice.which; });
      if (gone != pads.end()) {
        SDL_GameControllerClose(gone->second);
        pads.erase(gone);
      }
    }
    for (auto* instance : instances) instance->deliver(event);
  }
  if (press) pressed.notify_all();
}

}  // namespace

std::expected<std::unique_ptr<GamepadBackend>, Error> open_sdl_gamepads() {
  std::lock_guard lock(hub().mutex);
  if (hub().instances.empty()) {
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) return std::unexpected(Error::other(SDL_GetError()));
  }
  return std::make_unique<SdlGamepads>();
}

}  // namespace joviad::daemon
