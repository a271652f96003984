// Named OS threads (the name shows in ps, top and debuggers).
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace platform {

// Linux keeps at most 15 bytes of a thread name; this cuts at a UTF-8
// character boundary so no partial character is left.
std::string thread_name_for_os(std::string_view name);

// Names the calling thread (cut as above). Failures are ignored: a name is
// only a diagnostic aid.
void set_current_thread_name(std::string_view name);

// The calling thread's OS name.
std::string current_thread_name();

// Starts a std::jthread that names itself before running `fn`. `fn` may take
// a std::stop_token as its first argument, as with std::jthread. The thread
// is joined when the returned object is destroyed.
template <typename Fn, typename... Args>
std::jthread start_named_thread(std::string name, Fn&& fn, Args&&... args) {
  return std::jthread(
      [name = std::move(name)](std::stop_token stop, std::decay_t<Fn> body, std::decay_t<Args>... rest) mutable {
        set_current_thread_name(name);
        if constexpr (std::is_invocable_v<std::decay_t<Fn>&, std::stop_token, std::decay_t<Args>&...>) {
          std::invoke(body, stop, rest...);
        } else {
          std::invoke(body, rest...);
        }
      },
      std::forward<Fn>(fn), std::forward<Args>(args)...);
}

}  // namespace platform
