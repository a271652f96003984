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
// After each read that applied steps, the number of steps applied so far is
// appended as a line to "<script>.read", so the driver can wait until the
// pads have taken a step before it writes the next.
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include <fmt/core.h>

#include "controllers/change_watch.hpp"
#include "joviad/daemon/controllers/gamepads.hpp"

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

class ScriptedGamepads;

// One script, read by one hub for every instance opened on it, as SDL keeps
// one state of the pads per process: the pads follow the steps read, and
// each instance gets every step's event in its own queue.
struct ScriptHub {
  ScriptHub(int fd, std::FILE* rumbles, std::FILE* read_log, std::filesystem::path script)
      : fd(fd), rumbles(rumbles), read_log(read_log), script(std::move(script)) {}
  ~ScriptHub() {
    ::close(fd);
    if (rumbles) std::fclose(rumbles);
    if (read_log) std::fclose(read_log);
  }

  // Reads what was appended and applies it (lock held); false when nothing was.
  bool pump(const ScriptedGamepads* by);
  // Applies one step; the first button it pressed, for a press.
  std::optional<PadButton> apply(std::string_view step);

  std::mutex mutex;
  std::condition_variable_any pressed;  // a step pressed a button
  int fd;
  std::FILE* rumbles;
  std::FILE* read_log;
  std::size_t steps_read = 0;
  std::filesystem::path script;
  std::string partial;
  std::map<std::uint32_t, FakePad> pads;
  std::vector<std::uint32_t> order;
  std::vector<ScriptedGamepads*> instances;
  const ScriptedGamepads* last_pumper = nullptr;
  std::chrono::steady_clock::time_point last_pump{};
};

// Hubs by script, while an instance is open on them.
std::mutex hubs_mutex;
std::map<std::filesystem::path, std::weak_ptr<ScriptHub>>& hubs() {
  static auto* open = new std::map<std::filesystem::path, std::weak_ptr<ScriptHub>>();
  return *open;
}

class ScriptedEffect final : public RumbleEffect {
 public:
  ScriptedEffect(std::shared_ptr<ScriptHub> hub, std::uint32_t id) : hub_(std::move(hub)), id_(id) {}
  ~ScriptedEffect() override {
    std::lock_guard lock(hub_->mutex);
    std::fprintf(hub_->rumbles, "stop %u\n", id_);
    std::fflush(hub_->rumbles);
  }

 private:
  std::shared_ptr<ScriptHub> hub_;
  std::uint32_t id_;
};

// An instance that never takes its events keeps only the newest ones.
constexpr std::size_t kMaxQueued = 1024;
// A waiting instance reads the script itself this often while no other
// instance does, where the script's growth cannot be watched.
constexpr auto kWaitPoll = std::chrono::milliseconds(50);

class ScriptedGamepads final : public GamepadBackend {
 public:
  explicit ScriptedGamepads(std::shared_ptr<ScriptHub> hub)
      : hub_(std::move(hub)), grown_(ChangeWatch::open({{hub_->script, IN_MODIFY}})) {
    hub_->instances.push_back(this);  // hub lock held by the opener
  }
  ~ScriptedGamepads() override {
    std::lock_guard lock(hub_->mutex);
    std::erase(hub_->instances, this);
    if (hub_->last_pumper == this) hub_->last_pumper = nullptr;
  }

  void deliver(std::optional<PadButton> event) {
    if (events_.size() >= kMaxQueued) events_.pop_front();
    events_.push_back(event);
  }

  bool poll_event() override {
    std::lock_guard lock(hub_->mutex);
    if (events_.empty()) hub_->pump(this);
    if (events_.empty()) return false;
    events_.pop_front();
    return true;
  }

  // While another instance reads the script (the input thread does, 60
  // times a second), this one sleeps until a step presses a button; else it
  // sleeps until the script grows.
  std::optional<PadButton> wait_event(std::stop_token stop) override {
    std::unique_lock lock(hub_->mutex);
    auto taken = [&] { return !events_.empty(); };
    while (events_.empty()) {
      if (stop.stop_requested()) return std::nullopt;
      auto now = std::chrono::steady_clock::now();
      if (hub_->last_pumper && hub_->last_pumper != this && now - hub_->last_pump < 2 * kWaitPoll) {
        hub_->pressed.wait_for(lock, stop, std::chrono::seconds(1), taken);
      } else if (!hub_->pump(this)) {
        if (!grown_) {
          hub_->pressed.wait_for(lock, stop, kWaitPoll, taken);
          continue;
        }
        // A step appended after the read above is reported by the watch.
        lock.unlock();
        grown_->wait(std::nullopt, stop);
        lock.lock();
      }
    }
    auto event = events_.front();
    events_.pop_front();
    return event;
  }

  std::vector<PadReading> pads() override {
    std::lock_guard lock(hub_->mutex);
    std::vector<PadReading> out;
    out.reserve(hub_->order.size());
    for (auto id : hub_->order) out.push_back(hub_->pads.at(id).reading);
    return out;
  }

  std::unique_ptr<RumbleEffect> rumble(std::uint32_t id, std::uint16_t weak, std::uint16_t strong,
                                       std::uint32_t ms) override {
    std::lock_guard lock(hub_->mutex);
    auto pad = hub_->pads.find(id);
    if (pad == hub_->pads.end() || !pad->second.force_feedback || !hub_->rumbles) return nullptr;
    std::fprintf(hub_->rumbles, "rumble %u %u %u %u\n", id, weak, strong, ms);
    std::fflush(hub_->rumbles);
    return std::make_unique<ScriptedEffect>(hub_, id);
  }

 private:
  std::shared_ptr<ScriptHub> hub_;
  std::unique_ptr<ChangeWatch> grown_;  // the script grew
  std::deque<std::optional<PadButton>> events_;
};

bool ScriptHub::pump(const ScriptedGamepads* by) {
  last_pumper = by;
  last_pump = std::chrono::steady_clock::now();
  char chunk[16384];
  for (;;) {
    auto got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) break;
    partial.append(chunk, static_cast<std::size_t>(got));
    if (static_cast<std::size_t>(got) < sizeof chunk) break;  // all there was
  }
  bool any = false, press = false;
  std::size_t start = 0;
  for (auto end = partial.find('\n'); end != std::string::npos; end = partial.find('\n', start)) {
    auto event = apply(std::string_view(partial).substr(start, end - start));
    for (auto* instance : instances) instance->deliver(event);
    any = true;
    press = press || event;
    start = end + 1;
    ++steps_read;
  }
  partial.erase(0, start);
  if (any && read_log) {
    std::fprintf(read_log, "%zu\n", steps_read);
    std::fflush(read_log);
  }
  if (press) pressed.notify_all();
  return any;
}

std::optional<PadButton> ScriptHub::apply(std::string_view step) {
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
    if (!pads.contains(id)) {
      order.push_back(id);
      pads[id].reading.id = id;
    }
    return std::nullopt;
  }
  auto found = pads.find(id);
  if (found == pads.end()) return std::nullopt;
  FakePad& pad = found->second;
  if (verb == "disconnect") {
    pads.erase(found);
    order.erase(std::remove(order.begin(), order.end(), id), order.end());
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

}  // namespace

std::expected<std::unique_ptr<GamepadBackend>, Error> open_scripted_gamepads(
    const std::filesystem::path& script) {
  std::lock_guard hubs_lock(hubs_mutex);
  auto path = std::filesystem::absolute(script).lexically_normal();
  std::erase_if(hubs(), [](const auto& open) { return open.second.expired(); });
  auto hub = hubs()[path].lock();
  if (!hub) {
    // Reading a script that grows 60 times a second should not write its
    // access time each time; O_NOATIME is refused on files of other users.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Error{ErrorKind::io, fmt::format("no gamepad script at {}", script.string())});
    hub = std::make_shared<ScriptHub>(fd, std::fopen((path.string() + ".rumble").c_str(), "ae"),
                                      std::fopen((path.string() + ".read").c_str(), "ae"), path);
    hubs()[path] = hub;
  }
  std::lock_guard lock(hub->mutex);
  return std::make_unique<ScriptedGamepads>(std::move(hub));
}

GamepadOpener gamepad_opener(std::optional<std::filesystem::path> script) {
  if (script) return [script = *script] { return open_scripted_gamepads(script); };
  return open_sdl_gamepads;
}

}  // namespace joviad::daemon
