// Handing freed heap memory back to the system, off the caller's path.
//
// A free of a large buffer leaves the pages in the allocator's heap: the
// process stays as large as its largest burst until the heap is trimmed. A
// trim walks the whole heap under the allocator's locks, so it is not done
// where the memory was freed: the caller asks for one, and a thread of its
// own trims at most once every few seconds however often it is asked.
#pragma once

#include <chrono>
#include <cstddef>

namespace platform {

// The least time between two trims.
inline constexpr std::chrono::seconds kTrimEvery{5};

// Asks for the free heap memory to be handed back to the system soon: at
// once when the last trim was at least kTrimEvery ago, else when that much
// time has passed. Never waits; cheap to call after every large free.
void return_free_memory_soon();

// Makes every allocation of at least `bytes` a mapping of its own, handed
// back to the system the moment it is freed. By default the allocator raises
// that bound to the largest block freed so far (up to 32 MiB), so a program
// that builds large texts again and again keeps them in its heap, where only
// a trim returns them; with a fixed bound they never wait for one. Call it
// once, at the start of a program that handles large texts.
void map_large_blocks_apart(std::size_t bytes);

// How many trims were made so far (for tests and measurements).
unsigned long free_memory_trims();

}  // namespace platform
