// A small filesystem for one test, to see what a full disk does:
//
//   test_support::SmallFilesystem disk(dir / "disk", 8 << 20);
//   if (!disk.mounted()) GTEST_SKIP() << disk.why();
//   disk.fill();    // no byte left
//   disk.free();    // the room given back
//
// A tmpfs of the given size is mounted at the folder (made as needed) in a
// mount namespace of the test process's own, so nothing outside the process
// sees it and it goes with the process. As root the process only leaves the
// machine's mount namespace; otherwise it first enters a user namespace of
// its own, which works only while it has one thread: make the filesystem
// before anything starts a thread. The calling thread's namespaces are the
// ones changed: threads started later inherit them.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace test_support {

class SmallFilesystem {
 public:
  SmallFilesystem(std::filesystem::path folder, std::size_t bytes) : folder_(std::move(folder)) {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (ec) {
      why_ = "cannot make " + folder_.string() + ": " + ec.message();
      return;
    }
    if (!leave_mount_namespace()) return;
    const std::string size = "size=" + std::to_string(bytes);
    if (::mount("joviad-test", folder_.c_str(), "tmpfs", 0, size.c_str()) != 0) {
      why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallFilesystem() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallFilesystem(const SmallFilesystem&) = delete;
  SmallFilesystem& operator=(const SmallFilesystem&) = delete;

  bool mounted() const { return mounted_; }
  // Why no filesystem could be made.
  const std::string& why() const { return why_; }
  const std::filesystem::path& path() const { return folder_; }

  // Fills every byte left with files of filler, small ones last, so that
  // even a one-page write has no room.
  void fill() {
    std::vector<char> block(64 * 1024, 'x');
    for (std::size_t size = block.size(); size >= 512; size /= 2) {
      const auto name = folder_ / ("filler-" + std::to_string(fillers_++));
      int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) return;
      while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
      }
      ::close(fd);
    }
  }
  // Removes what fill() wrote.
  void free() {
    for (int i = 0; i < fillers_; ++i) std::filesystem::remove(folder_ / ("filler-" + std::to_string(i)));
    fillers_ = 0;
  }

 private:
  bool leave_mount_namespace() {
    if (::unshare(CLONE_NEWNS) != 0) {
      const uid_t uid = ::geteuid();
      const gid_t gid = ::getegid();
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        why_ = std::string("no mount namespace of our own: ") + std::strerror(errno);
        return false;
      }
      std::ofstream("/proc/self/setgroups") << "deny";
      std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
      std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    // Mounts made from here on stay in this namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why_ = std::string("cannot make the mounts private: ") + std::strerror(errno);
      return false;
    }
    return true;
  }

  std::filesystem::path folder_;
  std::string why_;
  bool mounted_ = false;
  int fillers_ = 0;
};

}  // namespace test_support
