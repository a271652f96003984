// The scripted gamepads: a file of steps, one per line, read as lines are
// appended to it, so a test or a benchmark drives the pads of a running
// daemon from outside. Each step is one event:
//
//   connect ID            a pad with that numeric id arrives
//   disconnect ID         it goes
//   press ID BUTTON...    buttons go down (a b x y lb rb back start ls rs
//   release ID BUTTON...  up down left right guide), or up
//   axis ID NAME VALUE    left_x left_y right_x right_y (-1..1, Y up) or
//                         left_trigger right_trigger (0..1)
//   no_rumble ID          the pad has no force feedback
//
// Unknown steps and steps for pads that are not connected change nothing.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <string_view>
#include <thread>

#include <fmt/core.h>

#include "joviad/daemon/gamepads.hpp"

namespace joviad::daemon {

namespace {

std::optional<PadButton> button_named(std::string_view name) {
  static const std::map<std::string, PadButton, std::less<>> names = {
      {"a", PadButton::A},           {"b", PadButton::B},           {"x", PadButton::X},
      {"y", PadButton::Y},           {"lb", PadButton::LeftBumper}, {"rb", PadButton::RightBumper},
      {"back", PadButton::Back},     {"start", PadButton::Start},   {"ls", PadButton::LeftStick},
      {"rs", PadButton::RightStick}, {"up", PadButton::DpadUp},     {"down", PadButton::DpadDown},
      {"left", PadButton::DpadLeft}, {"right", PadButton::DpadRight}, {"guide", PadButton::Guide}};
  auto found = names.find(name);
  if (found == names.end()) return std::nullopt;
  return found->second;
}

struct FakePad {
  PadReading reading;
  std::uint32_t other_pressed = 0;  // guide and the like: pressed, never reported
  bool force_feedback = true;
};

class ScriptedEffect final : public RumbleEffect {
 public:
  ScriptedEffect(std::FILE* out, std::uint32_t id) : out_(out), id_(id) {}
  ~ScriptedEffect() override {
    std::fprintf(out_, "stop %u\n", id_);
    std::fflush(out_);
  }

 private:
  std::FILE* out_;
  std::uint32_t id_;
};

class ScriptedGamepads final : public GamepadBackend {
 public:
  ScriptedGamepads(int fd, std::FILE* rumbles) : fd_(fd), rumbles_(rumbles) {}
  ~ScriptedGamepads() override {
    ::close(fd_);
    if (rumbles_) std::fclose(rumbles_);
  }

  bool poll_event() override {
    if (steps_.empty()) read_more();
    if (steps_.empty()) return false;
    apply(take());
    return true;
  }

  std::optional<PadButton> wait_event() override {
    while (steps_.empty()) {
      read_more();
      if (steps_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return apply(take());
  }

  std::vector<PadReading> pads() override {
    std::vector<PadReading> out;
    out.reserve(order_.size());
    for (auto id : order_) out.push_back(pads_.at(id).reading);
    return out;
  }

  std::unique_ptr<RumbleEffect> rumble(std::uint32_t id, std::uint16_t weak, std::uint16_t strong,
                                       std::uint32_t ms) override {
    auto pad = pads_.find(id);
    if (pad == pads_.end() || !pad->second.force_feedback || !rumbles_) return nullptr;
    std::fprintf(rumbles_, "rumble %u %u %u %u\n", id, weak, strong, ms);
    std::fflush(rumbles_);
    return std::make_unique<ScriptedEffect>(rumbles_, id);
  }

 private:
  void read_more() {
    char chunk[4096];
    for (;;) {
      auto got = ::read(fd_, chunk, sizeof chunk);
      if (got <= 0) break;
      partial_.append(chunk, static_cast<std::size_t>(got));
    }
    std::size_t start = 0;
    for (auto end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n', start)) {
      steps_.push_back(partial_.substr(start, end - start));
      start = end + 1;
    }
    partial_.erase(0, start);
  }

  std::string take() {
    std::string step = std::move(steps_.front());
    steps_.pop_front();
    return step;
  }

  // Applies one step; the first button it pressed, for a press.
  std::optional<PadButton> apply(std::string_view step) {
    auto word = [&]() {
      auto start = step.find_first_not_of(' ');
      if (start == std::string_view::npos) return std::string_view();
      auto stop = step.find(' ', start);
      auto token = step.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start);
      step = stop == std::string_view::npos ? std::string_view() : step.substr(stop);
      return token;
    };
    auto verb = word();
    auto id_text = word();
    std::uint32_t id = 0;
    if (std::from_chars(id_text.data(), id_text.data() + id_text.size(), id).ec != std::errc()) return std::nullopt;
    if (verb == "connect") {
      if (!pads_.contains(id)) {
        order_.push_back(id);
        pads_[id].reading.id = id;
      }
      return std::nullopt;
    }
    auto found = pads_.find(id);
    if (found == pads_.end()) return std::nullopt;
    FakePad& pad = found->second;
    if (verb == "disconnect") {
      pads_.erase(found);
      order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
    } else if (verb == "press" || verb == "release") {
      std::optional<PadButton> first;
      for (auto name = word(); !name.empty(); name = word()) {
        auto button = button_named(name);
        if (!button) continue;
        std::uint32_t bit = button_bit(*button);
        std::uint32_t& mask = bit ? pad.reading.pressed : pad.other_pressed;
        if (!bit) bit = 1u << static_cast<unsigned>(*button);
        if (verb == "press") {
          mask |= bit;
          if (!first) first = button;
        } else {
          mask &= ~bit;
        }
      }
      return first;
    } else if (verb == "axis") {
      auto name = word();
      auto number = word();
      float value = 0;
      if (std::from_chars(number.data(), number.data() + number.size(), value).ec != std::errc()) return std::nullopt;
      static constexpr std::string_view sticks[] = {"left_x", "left_y", "right_x", "right_y"};
      for (int i = 0; i < 4; ++i) {
        if (name == sticks[i]) pad.reading.sticks[i] = value;
      }
      if (name == "left_trigger") pad.reading.left_trigger = value;
      if (name == "right_trigger") pad.reading.right_trigger = value;
    } else if (verb == "no_rumble") {
      pad.force_feedback = false;
    }
    return std::nullopt;
  }

  int fd_;
  std::FILE* rumbles_;
  std::string partial_;
  std::deque<std::string> steps_;
  std::map<std::uint32_t, FakePad> pads_;
  std::vector<std::uint32_t> order_;
};

}  // namespace

std::expected<std::unique_ptr<GamepadBackend>, std::string> open_scripted_gamepads(
    const std::filesystem::path& script) {
  int fd = ::open(script.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("no gamepad script at {}", script.string()));
  std::FILE* rumbles = std::fopen((script.string() + ".rumble").c_str(), "ae");
  return std::make_unique<ScriptedGamepads>(fd, rumbles);
}

GamepadOpener gamepad_opener(std::optional<std::filesystem::path> script) {
  if (script) return [script = *script] { return open_scripted_gamepads(script); };
  return open_sdl_gamepads;
}

}  // namespace joviad::daemon
