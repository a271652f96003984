// Where periodic work of different parts of the process meets, so that an
// idle process wakes once for all of it rather than once for each.
#pragma once

#include <chrono>

namespace platform {

// The first whole second of the monotonic clock after `now`. Work that
// wakes once a second on these instants, in whichever part of the process,
// shares one wake-up of the process with all the others.
std::chrono::steady_clock::time_point next_whole_second(std::chrono::steady_clock::time_point now);

}  // namespace platform
