/*
 * Counts writes that wait for the disk while the calling thread is inside a NoDiskWaits section;
 * check_disk_wait asserts unless some DiskWaitFaults is alive to count them.
 */
#include "platform/disk_waits.hpp"

#include <atomic>
#include <cassert>

namespace platform {

namespace {

// A count, not a flag, so that sections can nest.
thread_local int sections = 0;
std::atomic<std::uint64_t> faults{0};
std::atomic<int> counting{0};

}  // namespace

NoDiskWaits::NoDiskWaits() { ++sections; }
NoDiskWaits::~NoDiskWaits() { --sections; }

bool in_no_disk_waits() { return sections > 0; }

void check_disk_wait() {
  if (sections == 0) return;
  faults.fetch_add(1);
  [[maybe_unused]] const bool counted = counting.load() > 0;
  assert(counted && "a write that waits for the disk was made in a section others wait on");
}

DiskWaitFaults::DiskWaitFaults() : start_(faults.load()) { counting.fetch_add(1); }
DiskWaitFaults::~DiskWaitFaults() { counting.fetch_sub(1); }

std::uint64_t DiskWaitFaults::count() const { return faults.load() - start_; }

}  // namespace platform
