// Handing freed heap memory back to the system, off the caller's path.
//
// A free of a large buffer leaves the pages in the allocator's heap: the
// process stays as large as its largest burst until the heap is trimmed. A
// trim walks the whole heap under the allocator's locks, so it is not done
// where the memory was freed: the caller asks for one, and a thread of its
// own trims at most once every few seconds however often it is asked.
#pragma once

#include <chrono>

namespace platform {

// The least time between two trims.
inline constexpr std::chrono::seconds kTrimEvery{5};

// Asks for the free heap memory to be handed back to the system soon: at
// once when the last trim was at least kTrimEvery ago, else when that much
// time has passed. Never waits; cheap to call after every large free.
void return_free_memory_soon();

// How many trims were made so far (for tests and measurements).
unsigned long free_memory_trims();

}  // namespace platform
