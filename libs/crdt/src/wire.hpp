#pragma once
// Byte-level helpers of the blob format: LEB128 integers, length-prefixed
// strings and UTF-8 conversion. The reader never reads past its input: a
// short or malformed input sets a sticky failure that callers check.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace crdt::wire {

class Writer {
 public:
  Writer() = default;
  // Writes into `buffer`'s storage (emptied first), so a caller can reuse one
  // buffer's capacity across many writes.
  explicit Writer(std::vector<std::uint8_t> buffer) : out_(std::move(buffer)) { out_.clear(); }

  void u8(std::uint8_t v) { out_.push_back(v); }
  void uleb(std::uint64_t v);
  void sleb(std::int64_t v) { uleb((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63)); }
  void u32le(std::uint32_t v);
  void f64(double v);
  void raw(std::span<const std::uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  void str(std::string_view s);
  std::vector<std::uint8_t>& bytes() { return out_; }

 private:
  std::vector<std::uint8_t> out_;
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
