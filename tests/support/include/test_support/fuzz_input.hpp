// A fuzz program's input read as small pieces: single bytes, and
// length-prefixed pieces (one byte of length, then that many bytes, cut
// short at the end). Reading past the end gives zero bytes and empty pieces.
//
//   test_support::FuzzInput in(data, size);
//   while (!in.empty()) files[in.piece()] = in.piece();
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace test_support {

class FuzzInput {
 public:
  explicit FuzzInput(std::string_view data) : data_(data) {}
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return data_.empty(); }
  std::uint8_t byte() {
    if (data_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(data_.front());
    data_.remove_prefix(1);
    return b;
  }
  std::string piece() {
    const std::size_t length = std::min<std::size_t>(byte(), data_.size());
    std::string out(data_.substr(0, length));
    data_.remove_prefix(length);
    return out;
  }
  // Every byte not read yet.
  std::string rest() {
    std::string out(data_);
    data_ = {};
    return out;
  }

 private:
  std::string_view data_;
};

}  // namespace test_support
