#include "joviad/protocol/session.hpp"

namespace joviad::protocol {
namespace {

constexpr std::uint64_t kMaxFrames = 1'000'000'000;
constexpr std::uint64_t kMaxElapsedUs = 604'800'000'000;  // seven days
constexpr std::uint64_t kMaxFrameUs = 60'000'000;         // one minute
constexpr std::size_t kMaxTextBytes = 256;
constexpr std::uint64_t kMaxMemoryMib = 16'777'216;  // 16 TiB
constexpr std::uint32_t kMaxSide = 32'768;

// At most 256 bytes and no C0 or C1 control character. C1 characters
// (U+0080..U+009F) are the two-byte sequences C2 80..C2 9F; bytes are taken
// as they are held, so an invalid sequence is simply not a control character.
bool plain_text(const std::string& text) {
  if (text.size() > kMaxTextBytes) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

}  // namespace

bool PerformanceSample::valid() const {
  return frames >= 1 && frames <= kMaxFrames &&               //
         elapsed_us >= 1 && elapsed_us <= kMaxElapsedUs &&   //
         slow_frames <= frames && max_frame_us <= kMaxFrameUs &&
         plain_text(cpu) && plain_text(gpu) && plain_text(os) &&
         memory_mib <= kMaxMemoryMib && width <= kMaxSide && height <= kMaxSide;
}

}  // namespace joviad::protocol
