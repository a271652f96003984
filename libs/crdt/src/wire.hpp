#pragma once
// Byte-level helpers of the blob format: LEB128 integers, length-prefixed
// strings and UTF-8 conversion. The reader never reads past its input: a
// short or malformed input sets a sticky failure that callers check.

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace crdt::wire {

// An allocator whose value-initialising construct leaves the bytes as they
// are: a vector of it grows without writing zeros over memory that the
// writer is about to fill anyway.
template <class T>
struct UnfilledAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnfilledAllocator<U>;
  };
  UnfilledAllocator() = default;
  template <class U>
  UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Raw storage for a Writer: growing it leaves the new bytes unset.
using Storage = std::vector<std::uint8_t, UnfilledAllocator<std::uint8_t>>;

// Writes into a caller's storage: the bytes written are [data(), data() +
// size()), and the storage is only resized to grow (its earlier contents count
// as capacity), so one buffer kept by the caller serves many writes without
// clearing or filling it again. The integer writers reserve their longest
// form once and store through a local pointer.
class Writer {
 public:
  explicit Writer(Storage& storage) : out_(storage) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void u8(std::uint8_t v) { *room(1) = v; ++size_; }
  void uleb(std::uint64_t v) {
    std::uint8_t* p = room(10);
    std::uint8_t* const start = p;
    while (v >= 0x80) {
      *p++ = static_cast<std::uint8_t>(v | 0x80);
      v >>= 7;
    }
    *p++ = static_cast<std::uint8_t>(v);
    size_ += static_cast<std::size_t>(p - start);
  }
  void sleb(std::int64_t v) { uleb((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63)); }
  void u32le(std::uint32_t v);
  void f64(double v);
  void raw(std::span<const std::uint8_t> bytes) { raw(bytes.data(), bytes.size()); }
  void str(std::string_view s) {
    uleb(s.size());
    raw(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }

  // At least `n` writable bytes at the end; `advance` then counts those written.
  std::uint8_t* room(std::size_t n) {
    if (out_.size() - size_ < n) grow(n);
    return out_.data() + size_;
  }
  void advance(std::size_t n) { size_ += n; }

  std::size_t size() const { return size_; }
  std::uint8_t* data() { return out_.data(); }
  std::span<const std::uint8_t> bytes() const { return {out_.data(), size_}; }

 private:
  void raw(const std::uint8_t* bytes, std::size_t n) {
    if (n == 0) return;
    std::memcpy(room(n), bytes, n);
    size_ += n;
  }
  void grow(std::size_t n);

  Storage& out_;
  std::size_t size_ = 0;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  std::uint8_t u8();
  std::uint64_t uleb();
  std::int64_t sleb() {
    std::uint64_t v = uleb();
    return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
  }
  std::uint32_t u32le();
  double f64();
  // A count of items each at least one byte long: refused when the input
  // cannot hold that many.
  std::size_t count();
  std::string_view str();
  // A string that must be well-formed UTF-8 (names, keys, text values).
  std::string_view text();
  std::span<const std::uint8_t> raw(std::size_t n);

  void fail(const char* why) {
    if (!error_) error_ = why;
  }
  bool ok() const { return !error_; }
  const char* error() const { return error_ ? error_ : ""; }
  std::size_t remaining() const { return in_.size() - pos_; }
  std::size_t position() const { return pos_; }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  const char* error_ = nullptr;
};

// UTF-8 <-> Unicode scalar values; decoding refuses malformed input,
// overlong forms and surrogates.
std::optional<std::u32string> utf8_decode(std::string_view s);
void utf8_append(std::string& out, std::u32string_view chars);
std::string utf8_encode(std::u32string_view chars);

}  // namespace crdt::wire
