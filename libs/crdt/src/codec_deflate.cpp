// Deflating snapshot bodies, short ones whole and longer ones in pieces,
// each a piece of one raw deflate stream, so that a longer history takes the
// pieces it shares with one this thread deflated before; and inflating
// bodies whole.
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include <libdeflate.h>
#include <zlib.h>

#include "codec_internal.hpp"
#include "encoding/deflate.hpp"
#include "platform/thread_kept.hpp"

namespace crdt::detail {
namespace {

// Snapshot bodies are deflated in pieces, side by side one raw deflate
// stream that any reader inflates: every piece but the last is compressed by
// zlib on its own, with the kWindow bytes of body before it as its
// dictionary, and ends on a byte boundary (a sync flush); the last is
// compressed on its own by libdeflate (several times quicker than zlib, but
// with no dictionary and no way to end anywhere but at the stream's end).
// Where pieces begin and end follows from the body's length alone, and so do
// the bytes. What the pieces buy: a record saved again and again exports its
// whole history after every save, all of it but the last piece or two
// compressed for the export before, so a piece this thread compressed for a
// body with the same bytes there is taken as it was, and what is new is
// mostly the last piece. The body is cut into large pieces (which cost
// little more than one stream over the same bytes) up to the last
// kLargePiece boundary before its end, and what is left into small ones, so
// that the few pieces a longer history changes are small. A body shorter
// than one small piece is one piece, deflated whole.
constexpr std::size_t kLargePiece = 256 * 1024;
constexpr std::size_t kSmallPiece = 8 * 1024;
constexpr std::size_t kWindow = 4 * 1024;
constexpr int kDeflateLevel = 1;
// Deflate cannot expand data more than about 1032 times; a body that claims
// more is refused before anything is allocated for it.
constexpr std::uint64_t kMaxInflateRatio = 1032;


// Compresses the piece [start, end) of `body`, which ends before the body
// does, onto the end of `out`; false when zlib fails (no memory), with `out`
// as it was.
bool deflate_piece(std::span<const std::uint8_t> body, std::size_t start, std::size_t end,
                   std::vector<std::uint8_t>& out) {
  // The thread's stream, reset: setting one up costs more than a piece.
  z_stream* z = encoding::kept_raw_deflater(kDeflateLevel);
  if (!z) return false;
  const std::size_t length = end - start;
  const std::size_t window = std::min(kWindow, start);
  if (window > 0 && deflateSetDictionary(z, body.data() + start - window, static_cast<uInt>(window)) != Z_OK)
    return false;
  // The bound covers a finished stream; a sync flush adds an empty stored
  // block (5 bytes) and at most a few bits before it.
  const std::size_t bound = deflateBound(z, static_cast<uLong>(length)) + 16;
  const std::size_t at = out.size();
  out.resize(at + bound);
  z->next_in = const_cast<Bytef*>(body.data() + start);
  z->avail_in = static_cast<uInt>(length);
  z->next_out = out.data() + at;
  z->avail_out = static_cast<uInt>(bound);
  if (deflate(z, Z_SYNC_FLUSH) != Z_OK || z->avail_in != 0) {
    out.resize(at);
    return false;
  }
  out.resize(at + bound - z->avail_out);
  return true;
}

// A decompressor kept per thread; nullptr when there is no memory for one.
libdeflate_decompressor* inflater() {
  struct Owned {
    libdeflate_decompressor* d = nullptr;
    platform::ThreadKept kept{[this] { libdeflate_free_decompressor(std::exchange(d, nullptr)); }};
    ~Owned() { libdeflate_free_decompressor(d); }
  };
  thread_local Owned owned;
  if (!owned.d) owned.d = libdeflate_alloc_decompressor();
  return owned.d;
}

}  // namespace

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
  return libdeflate_crc32(0, bytes.data(), bytes.size());
}

std::vector<std::size_t> piece_ends(std::size_t length) {
  std::vector<std::size_t> ends;
  const std::size_t large_end = (length - 1) / kLargePiece * kLargePiece;
  for (std::size_t at = kLargePiece; at <= large_end; at += kLargePiece) ends.push_back(at);
  for (std::size_t at = large_end + kSmallPiece; at < length; at += kSmallPiece) ends.push_back(at);
  ends.push_back(length);
  return ends;
}

std::size_t PackedPieces::shared(std::span<const std::uint8_t> earlier, std::span<const std::uint8_t> body,
                                 const std::vector<std::size_t>& ends) const {
  const std::size_t usable = std::min(plain_ends.size(), ends.size() - 1);
  std::size_t n = 0;
  for (std::size_t start = 0; n < usable && plain_ends[n] == ends[n]; start = ends[n++])
    if (std::memcmp(earlier.data() + start, body.data() + start, ends[n] - start) != 0) break;
  return n;
}

bool deflate_into(wire::Writer& w, std::span<const std::uint8_t> raw, std::span<const std::uint8_t> earlier,
                  PackedPieces& pieces) {
  const std::vector<std::size_t> ends = piece_ends(raw.size());
  const std::size_t reused = pieces.shared(earlier, raw, ends);
  pieces.plain_ends.resize(reused);
  pieces.packed_ends.resize(reused);
  pieces.packed.resize(reused == 0 ? 0 : pieces.packed_ends.back());
  for (std::size_t i = reused; i + 1 < ends.size(); ++i) {
    if (!deflate_piece(raw, i == 0 ? 0 : ends[i - 1], ends[i], pieces.packed)) return false;
    pieces.plain_ends.push_back(ends[i]);
    pieces.packed_ends.push_back(pieces.packed.size());
  }
  std::vector<std::uint8_t> tail;
  if (!encoding::deflate_whole(raw.subspan(ends.size() == 1 ? 0 : ends[ends.size() - 2]), kDeflateLevel, tail))
    return false;
  w.uleb(raw.size());
  w.raw(pieces.packed);
  w.raw(tail);
  return true;
}

std::optional<std::span<const std::uint8_t>> inflate_body(std::span<const std::uint8_t> in, wire::Storage& out) {
  wire::Reader r(in);
  std::uint64_t size = r.uleb();
  auto stream = in.subspan(std::min(r.position(), in.size()));
  if (!r.ok() || size > std::numeric_limits<std::uint32_t>::max() ||
      stream.size() > std::numeric_limits<std::uint32_t>::max() || size > stream.size() * kMaxInflateRatio + 64) {
    return std::nullopt;
  }
  libdeflate_decompressor* d = inflater();
  if (!d) return std::nullopt;
  const auto length = static_cast<std::size_t>(size);
  if (out.size() < length) {
    // A length the process cannot even reserve room for is refused.
    try {
      wire::Storage(length).swap(out);
    } catch (const std::bad_alloc&) {
      return std::nullopt;
    }
  }
  std::size_t read = 0;
  std::size_t given = 0;
  if (libdeflate_deflate_decompress_ex(d, stream.data(), stream.size(), out.data(), length, &read, &given) !=
          LIBDEFLATE_SUCCESS ||
      read != stream.size() || given != length) {
    return std::nullopt;
  }
  return std::span<const std::uint8_t>(out.data(), length);
}

}  // namespace crdt::detail
