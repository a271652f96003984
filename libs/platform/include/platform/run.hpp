// Runs a program to its end with its output captured and a time limit: for
// the short outside tools a service asks something (named, fixed arguments,
// never a shell). Blocks the calling thread; call it from a blocking pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include "platform/error.hpp"
#include "platform/process.hpp"

namespace platform {

struct RunOutput {
  WaitStatus status;
  std::string out;  // standard output
  std::string err;  // standard error
};

struct RunFailure {
  bool timed_out = false;  // killed at the time limit
  Error error;             // why it could not be run or waited for
};

// Starts the program (standard input empty, output and error captured),
// waits for it at most `limit`, and kills it when the limit passes. Keeps at
// most `max_output` bytes of each of its output and error; the rest is read
// and dropped.
std::expected<RunOutput, RunFailure> run_captured(SpawnOptions options, std::chrono::milliseconds limit,
                                                  std::size_t max_output = 1 << 20);

}  // namespace platform
