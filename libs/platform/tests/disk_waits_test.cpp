#include "platform/disk_waits.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "platform/atomic_file.hpp"
#include "platform/serial_writer.hpp"
#include "test_support/temp_dir.hpp"

namespace platform {
namespace {

// A replace and a serial writer's flush made in a section are faults; the
// same calls outside it, on another thread while it is open, or handing a
// content to the writer without waiting are not.
TEST(DiskWaits, WritesThatWaitForTheDiskInASectionAreFaults) {
  test_support::TempDir dir;
  DiskWaitFaults faults;
  SerialFileWriter writer("test-writer", replace_file_writer(dir / "a.json"), {});
  ASSERT_TRUE(replace_file(dir / "a.json", "1"));
  writer.flush();
  EXPECT_EQ(faults.count(), 0u);
  {
    NoDiskWaits section;
    EXPECT_TRUE(in_no_disk_waits());
    writer.write("2");
    std::thread([&] {
      EXPECT_FALSE(in_no_disk_waits());
      ASSERT_TRUE(replace_file(dir / "b.json", "1"));
    }).join();
    EXPECT_EQ(faults.count(), 0u);
    {
      NoDiskWaits nested;
    }
    EXPECT_TRUE(in_no_disk_waits()) << "sections nest";
    ASSERT_TRUE(replace_file(dir / "a.json", "3"));
    EXPECT_EQ(faults.count(), 1u);
    writer.flush();
    EXPECT_EQ(faults.count(), 2u);
  }
  EXPECT_FALSE(in_no_disk_waits());
  ASSERT_TRUE(replace_file(dir / "a.json", "4"));
  EXPECT_EQ(faults.count(), 2u);
}

#ifndef NDEBUG
// With assertions on, a fault that no test counts stops the process.
TEST(DiskWaitsDeathTest, AnUncountedFaultStopsTheProcess) {
  test_support::TempDir dir;
  EXPECT_DEATH(
      {
        NoDiskWaits section;
        (void)replace_file(dir / "a.json", "1");
      },
      "waits for the disk");
}
#endif

}  // namespace
}  // namespace platform
