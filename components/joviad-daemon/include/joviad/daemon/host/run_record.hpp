// The process groups a daemon starts, written down in its run folder, so
// that the start after a daemon that was killed (SIGKILL, the OOM killer, a
// crash) ends what it left running: the members of a group whose leader the
// kernel's parent-death signal ended, and what left the group.
//
// One file per daemon, named after its pid and start time; one line per
// group: the leader's pid and start time, and the name of the launch's mark
// with the SHA-256 of the whole mark (the mark is the launch token, which is
// never written). A daemon that ends cleanly removes its file.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <sys/types.h>

namespace joviad::daemon {

class RunRecord {
 public:
  // Ends what daemons that no longer run left recorded in `folder` (with
  // one INFO line when there was anything), removes their files, and starts
  // this daemon's. None when the folder cannot be made.
  static std::unique_ptr<RunRecord> open(const std::filesystem::path& folder);
  ~RunRecord();
  RunRecord(const RunRecord&) = delete;
  RunRecord& operator=(const RunRecord&) = delete;

  // Notes a group just started: its leader and the mark ("NAME=value")
  // its processes carry. Failures are ignored: the record only helps.
  void started(pid_t leader, const std::string& mark);

 private:
  RunRecord(std::filesystem::path file, int fd);
  std::filesystem::path file_;
  int fd_;
};

// What daemons that no longer run left in `folder`: the recorded leaders
// that still run (same pid and start time) with their groups, and every
// process carrying a recorded mark, asked to end (SIGTERM) and killed after
// `grace`; their files are removed. Returns how many processes it ended.
std::size_t end_left_behind(const std::filesystem::path& folder, std::chrono::milliseconds grace);

}  // namespace joviad::daemon
