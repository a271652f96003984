// Plausibility of a game's performance sample.
#include <gtest/gtest.h>

#include <functional>

#include "joviad/protocol/session.hpp"

namespace joviad::protocol {
namespace {

// Tests PerformanceSample::valid() by starting from one acceptable sample, applying a small change
// per table row and comparing the verdict. Most limits are tried at the last accepted value and
// one step past it. The base values must stay valid, since otherwise rows that expect a refusal
// would pass for the wrong reason.
PerformanceSample plausible() {
  return {.frames = 100, .elapsed_us = 1'000'000, .slow_frames = 3, .max_frame_us = 40'000};
}

TEST(SessionRules, SampleLimits) {
  struct Row {
    const char* name;
    // Edits the base sample in place, so a row states only the fields that matter to it.
    std::function<void(PerformanceSample&)> change;
    bool valid;
  };
  const std::string two_byte = "\xc3\xa9";  // é
  std::string cpu_256, cpu_257;
  // 128 letters of two bytes give 256 bytes, and one more byte gives 257 in just 129 characters,
  // so the limit on the cpu text counts bytes.
  for (int i = 0; i < 128; ++i) cpu_256 += two_byte;
  cpu_257 = cpu_256 + "x";
  // Rows with 0 or 1 frames also clear slow_frames, because the base value 3 would exceed the
  // frame count and be refused for that instead. Seven days are 604,800 seconds, here in
  // microseconds, and 16 TiB are 16 * 1024 * 1024 MiB. U+009F is the last control character
  // refused, and U+00A0 right after it is accepted.
  const Row rows[] = {
      {"plain", [](auto&) {}, true},
      {"frames 1", [](auto& s) { s.frames = 1; s.slow_frames = 0; }, true},
      {"frames 1e9", [](auto& s) { s.frames = 1'000'000'000; }, true},
      {"frames 0", [](auto& s) { s.frames = 0; s.slow_frames = 0; }, false},
      {"frames 1e9+1", [](auto& s) { s.frames = 1'000'000'001; }, false},
      {"elapsed 1", [](auto& s) { s.elapsed_us = 1; }, true},
      {"elapsed seven days", [](auto& s) { s.elapsed_us = 604'800'000'000; }, true},
      {"elapsed 0", [](auto& s) { s.elapsed_us = 0; }, false},
      {"elapsed over seven days", [](auto& s) { s.elapsed_us = 604'800'000'001; }, false},
      {"slow equal to frames", [](auto& s) { s.slow_frames = 100; }, true},
      {"slow above frames", [](auto& s) { s.slow_frames = 101; }, false},
      {"max frame 0", [](auto& s) { s.max_frame_us = 0; }, true},
      {"max frame one minute", [](auto& s) { s.max_frame_us = 60'000'000; }, true},
      {"max frame over a minute", [](auto& s) { s.max_frame_us = 60'000'001; }, false},
      {"cpu 256 bytes", [&](auto& s) { s.cpu = cpu_256; }, true},
      {"cpu 257 bytes", [&](auto& s) { s.cpu = cpu_257; }, false},
      {"gpu tab", [](auto& s) { s.gpu = "a\tb"; }, false},
      {"gpu line feed", [](auto& s) { s.gpu = "a\n"; }, false},
      {"gpu NUL", [](auto& s) { s.gpu = std::string("a\0b", 3); }, false},
      {"gpu DEL", [](auto& s) { s.gpu = "a\x7f"; }, false},
      {"gpu U+0085", [](auto& s) { s.gpu = "a\xc2\x85"; }, false},
      {"gpu U+009F", [](auto& s) { s.gpu = "\xc2\x9f"; }, false},
      {"gpu U+00A0", [](auto& s) { s.gpu = "a\xc2\xa0"; }, true},
      {"os U+2028 and emoji", [](auto& s) { s.os = "\xe2\x80\xa8\xf0\x9f\x8e\xae"; }, true},
      {"os control", [](auto& s) { s.os = "\x1f"; }, false},
      {"memory 16 TiB", [](auto& s) { s.memory_mib = 16'777'216; }, true},
      {"memory above", [](auto& s) { s.memory_mib = 16'777'217; }, false},
      {"width limit", [](auto& s) { s.width = 32'768; s.height = 32'768; }, true},
      {"width above", [](auto& s) { s.width = 32'769; }, false},
      {"height above", [](auto& s) { s.height = 32'769; }, false},
  };
  for (const Row& r : rows) {
    // A new sample for each row keeps one row's change from leaking into the next.
    PerformanceSample s = plausible();
    r.change(s);
    EXPECT_EQ(s.valid(), r.valid) << r.name;
  }
}

}  // namespace
}  // namespace joviad::protocol
