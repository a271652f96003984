/*
 * Gives threads names the kernel accepts and reads them back; Linux refuses a longer name instead
 * of shortening it.
 */
#include "platform/thread.hpp"

#include <pthread.h>

#include "platform/utf8.hpp"

namespace platform {

std::string thread_name_for_os(std::string_view name) {
  constexpr std::size_t max_bytes = 15;  // the kernel keeps 16 bytes with the terminator
  // Cut between characters: 14 letters and a two-byte character leave 14 bytes.
  return std::string(utf8::truncate_bytes(name, max_bytes));
}

void set_current_thread_name(std::string_view name) {
  std::string os_name = thread_name_for_os(name);
  ::pthread_setname_np(::pthread_self(), os_name.c_str());
}

std::string current_thread_name() {
  char buffer[16] = {};
  if (::pthread_getname_np(::pthread_self(), buffer, sizeof buffer) != 0) return {};
  return buffer;
}

}  // namespace platform
