// Sections of code that others wait on (a lock held, a state's owner
// busy) must not wait for the disk. A thread marks such a section while it
// is in it; every write that waits until its content is on disk checks
// first. A write made in a section is a fault: it is counted and, in
// builds with assertions, stops the process unless a test counts faults.
#pragma once

#include <cstdint>

namespace platform {

// Marks the calling thread as in a section that must not wait for the disk
// for as long as it lives. Sections nest; neither copied nor moved.
class NoDiskWaits {
 public:
  NoDiskWaits();
  ~NoDiskWaits();
  NoDiskWaits(const NoDiskWaits&) = delete;
  NoDiskWaits& operator=(const NoDiskWaits&) = delete;
};

// Whether the calling thread is in such a section.
bool in_no_disk_waits();

// Called by every write that waits for the disk (replace_file, a serial
// writer's flush) before it does: in a section, counts the fault and, with
// assertions on and no DiskWaitFaults alive, aborts.
void check_disk_wait();

// While one lives, faults are only counted (a test that makes one on
// purpose); `count` gives how many were made since it was made.
class DiskWaitFaults {
 public:
  DiskWaitFaults();
  ~DiskWaitFaults();
  DiskWaitFaults(const DiskWaitFaults&) = delete;
  DiskWaitFaults& operator=(const DiskWaitFaults&) = delete;

  std::uint64_t count() const;

 private:
  std::uint64_t start_;
};

}  // namespace platform
