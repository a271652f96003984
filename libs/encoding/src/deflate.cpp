/*
 * Compresses whole buffers to raw deflate through libdeflate and lends out zlib streams for raw
 * deflate. Both keep their state per thread and per level, create it on first use and free it from
 * a ThreadKept callback or when the thread ends. A borrowed stream must therefore stay on its
 * thread.
 */
#include "encoding/deflate.hpp"

#include <array>
#include <optional>
#include <utility>

#include <libdeflate.h>

#include "platform/thread_kept.hpp"

namespace encoding {
namespace {

libdeflate_compressor* compressor(int level) {
  struct Owned {
    std::array<libdeflate_compressor*, 13> by_level{};
    // A compressor takes 200 KiB (level 1) to 650 KiB, and near 9 MiB from
    // level 10.
    platform::ThreadKept kept{[this] { free(); }};
    ~Owned() { free(); }
    void free() {
      // Nulling each slot lets free() run again without a double free, and makes the next use
      // allocate anew.
      for (auto*& c : by_level) libdeflate_free_compressor(std::exchange(c, nullptr));
    }
  };
  thread_local Owned owned;
  if (level < 1 || level > 12) return nullptr;
  auto*& c = owned.by_level[static_cast<std::size_t>(level)];
  if (!c) c = libdeflate_alloc_compressor(level);
  return c;
}

template <typename Out>
bool deflate_onto(const void* data, std::size_t size, int level, Out& out) {
  libdeflate_compressor* c = compressor(level);
  if (!c) return false;
  const std::size_t bound = libdeflate_deflate_compress_bound(c, size);
  const std::size_t at = out.size();
  out.resize(at + bound);
  // The bound always suffices; 0 would mean it did not.
  const std::size_t written = libdeflate_deflate_compress(c, data, size, out.data() + at, bound);
  // Trims the worst-case growth to the real size; on failure this restores the old length.
  out.resize(at + written);
  return written != 0;
}

}  // namespace

// Asking again for the same level resets the stream lent before, so finish one use before starting
// the next.
z_stream* kept_raw_deflater(int level) {
  struct Streams {
    // zlib's state points back at its stream, so these never move.
    std::array<std::optional<z_stream>, 10> by_level;
    platform::ThreadKept kept{[this] { end(); }};
    ~Streams() { end(); }
    void end() {
      for (auto& stream : by_level) {
        if (stream) deflateEnd(&*stream);
        stream.reset();
      }
    }
  };
  thread_local Streams streams;
  // zlib's default level means 6, so both share a slot.
  const int index = level == Z_DEFAULT_COMPRESSION ? 6 : level;
  if (index < 0 || index > 9) return nullptr;
  auto& slot = streams.by_level[static_cast<std::size_t>(index)];
  if (slot) return deflateReset(&*slot) == Z_OK ? &*slot : nullptr;
  slot.emplace();
  // Negative window bits select raw deflate, with no zlib header or checksum, and a 32 KiB window.
  if (deflateInit2(&*slot, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    slot.reset();
    return nullptr;
  }
  return &*slot;
}

bool deflate_whole(std::span<const std::uint8_t> data, int level, std::vector<std::uint8_t>& out) {
  return deflate_onto(data.data(), data.size(), level, out);
}

bool deflate_whole(std::string_view data, int level, std::string& out) {
  return deflate_onto(data.data(), data.size(), level, out);
}

}  // namespace encoding
