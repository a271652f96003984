// The controller input thread, the frames it builds and filters, their
// hand-over to the games and the frame router, and the games' rumble.
#include "joviad/daemon/controllers/lobby_input.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "channel/channel.hpp"
#include "log_targets.hpp"
#include "platform/thread.hpp"

namespace joviad::daemon::lobby_input {

namespace {

const logging::Logger& log = daemon_log();

std::int16_t to_i16(float scaled) {
  // Truncated toward zero, then held to the 16-bit range.
  double value = std::trunc(static_cast<double>(scaled));
  if (!(value == value)) return 0;  // NaN
  return static_cast<std::int16_t>(std::clamp(value, -32768.0, 32767.0));
}

std::int16_t stick(float v) {
  v = std::max(v, -1.0f);
  if (v > 1.0f) return 32767;
  return to_i16(v * 32767.0f);
}

std::int16_t trigger(std::optional<float> v) { return v ? to_i16(*v * 32767.0f) : 0; }

// The one rumble slot of the process: the input thread's queue while
// controller input runs.
struct RumbleSlot {
  std::mutex mutex;
  std::optional<channel::Sender<Rumble>> sender;
};
RumbleSlot& rumble_slot() {
  static RumbleSlot slot;
  return slot;
}

// The hand-over to the frame router: frames travel by value in holds posted
// to the shared state's owner, at most two waiting at a time; a frame
// beyond them is dropped. A hold dropped unrun means the night is over.
struct RouterLink {
  std::atomic<int> waiting = 0;
  std::atomic<bool> gone = false;
};

// Counts one waiting frame; notices a hold that is dropped without running.
class WaitingFrame {
 public:
  explicit WaitingFrame(std::shared_ptr<RouterLink> link) : link_(std::move(link)) {}
  WaitingFrame(WaitingFrame&& other) noexcept : link_(std::move(other.link_)), ran_(other.ran_) {}
  WaitingFrame(const WaitingFrame&) = delete;
  ~WaitingFrame() {
    if (!link_) return;
    if (!ran_) link_->gone = true;
    --link_->waiting;
  }
  void ran() { ran_ = true; }

 private:
  std::shared_ptr<RouterLink> link_;
  bool ran_ = false;
};

using SharedText = std::shared_ptr<const std::string>;

// The text of a frame as games get it.
SharedText frame_text(const Frame& filtered) {
  return std::make_shared<const std::string>(
      protocol::ServerMessage(protocol::server::ControllerFrame{filtered}).to_json());
}

// Sends a frame's text to every connected game, the lobby among them.
void send_to_games(const Shared& shared, const SharedText& text) {
  for (const auto& [game, outbox] : shared.connections.games) outbox->push_shared(text);
}

void run_input(std::stop_token stop, const GamepadOpener& open, channel::Receiver<Rumble>& rumbles,
               const SharedPoster& post) {
  auto backend = open();
  if (!backend) {
    log.warn({{"error", backend.error().message}}, "runtime controller input unavailable");
    return;
  }
  auto link = std::make_shared<RouterLink>();
  auto router = std::make_shared<InputRouter>();
  std::vector<std::string> devices;
  FrameFilter filter;
  EffectSlots effects;
  // The last filtered frame and its text: pads at rest send the same text
  // again without building it anew.
  Frame sent;
  SharedText text;
  std::mutex pause_mutex;
  std::condition_variable_any pause;
  while (!stop.stop_requested()) {
    while ((*backend)->poll_event()) {
    }
    while (auto request = rumbles.try_recv()) apply_rumble(**backend, effects, *request);

    Frame frame;
    for (const auto& pad : (*backend)->pads()) frame.push_back(controller_state(pad));
    bool changed = frame.size() != devices.size();
    for (std::size_t i = 0; !changed && i < frame.size(); ++i) changed = frame[i].controller != devices[i];
    if (changed) {
      devices.clear();
      for (const auto& pad : frame) devices.push_back(pad.controller);
      log.info({{"controllers", fmt::format("[{}]", fmt::join(devices, ", "))}}, "runtime controller devices changed");
    }
    if (link->gone) return;

    auto filtered = filter.apply(frame);
    if (!text || filtered != sent) {
      text = frame_text(filtered);
      sent = std::move(filtered);
    }

    // One hand-off per frame, so one wake-up of the runtime: the games get
    // the filtered text first, then the router takes the whole frame.
    if (link->waiting.load() < 2) {
      ++link->waiting;
      post([waiting = std::make_shared<WaitingFrame>(link), router, text, frame = std::move(frame)](Shared& shared) {
        waiting->ran();
        send_to_games(shared, text);
        router->route(shared, frame);
      });
    }
    std::unique_lock lock(pause_mutex);
    pause.wait_for(lock, stop, kFramePeriod, [] { return false; });
  }
}

}  // namespace

std::string token(std::uint32_t pad_id) { return fmt::format("ordinal:{}", pad_id); }

protocol::ControllerState controller_state(const PadReading& pad) {
  protocol::ControllerState state;
  state.controller = token(pad.id);
  state.axes = {stick(pad.sticks[0]), static_cast<std::int16_t>(-stick(pad.sticks[1])), stick(pad.sticks[2]),
                static_cast<std::int16_t>(-stick(pad.sticks[3])), trigger(pad.left_trigger),
                trigger(pad.right_trigger)};
  state.buttons = pad.pressed & 0x3fff;
  return state;
}

Frame FrameFilter::apply(Frame frame) {
  for (auto& pad : frame) {
    bool a = pad.buttons & kA;
    if (seen_.insert(pad.controller).second && a) a_suppressed_.insert(pad.controller);
    if (!a) a_suppressed_.erase(pad.controller);
    if (pad.buttons & kBack) pad.buttons &= ~(kB | kLB | kRB);
    pad.buttons &= ~kBack;
    if (a_suppressed_.contains(pad.controller)) pad.buttons &= ~kA;
  }
  std::erase_if(seen_, [&](const std::string& controller) {
    return std::none_of(frame.begin(), frame.end(), [&](const auto& pad) { return pad.controller == controller; });
  });
  std::erase_if(a_suppressed_, [&](const std::string& controller) { return !seen_.contains(controller); });
  return frame;
}

void publish(const std::vector<OutboxPtr>& subscribers, const Frame& frame) {
  auto text = frame_text(frame);
  for (const auto& outbox : subscribers) outbox->push_shared(text);
}

void rumble(const std::string& controller, std::uint16_t weak, std::uint16_t strong, std::uint32_t duration_ms) {
  auto& slot = rumble_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.sender) return;
  slot.sender->send(Rumble{controller, weak, strong, std::min(duration_ms, kMaxRumbleMs)});
}

void apply_rumble(GamepadBackend& backend, EffectSlots& slots, const Rumble& request) {
  slots.erase(request.controller);
  if (request.ms == 0 || (request.weak == 0 && request.strong == 0)) return;
  for (const auto& pad : backend.pads()) {
    if (token(pad.id) != request.controller) continue;
    if (auto effect = backend.rumble(pad.id, request.weak, request.strong, request.ms)) {
      slots[request.controller] = std::move(effect);
    }
    return;
  }
}

std::jthread spawn(SharedPoster post, GamepadOpener open) {
  if (!post) return {};  // a host core without a runtime has nobody to route to
  auto [sender, receiver] = channel::unbounded<Rumble>();
  {
    auto& slot = rumble_slot();
    std::lock_guard lock(slot.mutex);
    slot.sender = std::move(sender);
  }
  try {
    return platform::start_named_thread("lobby-input", run_input, std::move(open), std::move(receiver), std::move(post));
  } catch (const std::system_error& e) {
    log.warn({{"error", e.what()}}, "could not spawn runtime input");
    return {};
  }
}

}  // namespace joviad::daemon::lobby_input
