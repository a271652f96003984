#pragma once

// BLAKE3 (plain hash and derive-key mode), 32-byte output.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace crypto {

using Blake3Digest = std::array<std::uint8_t, 32>;

Blake3Digest blake3(std::span<const std::uint8_t> data);
Blake3Digest blake3(std::string_view data);

// Derive-key mode: `context` is the application's fixed context string,
// `key_material` the input.
Blake3Digest blake3_derive_key(std::string_view context, std::span<const std::uint8_t> key_material);

// Incremental BLAKE3. Copyable (the state is plain bytes).
class Blake3 {
 public:
  Blake3();  // plain hash
  static Blake3 derive_key(std::string_view context);
  ~Blake3();
  Blake3(const Blake3&);
  Blake3& operator=(const Blake3&);

  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  // The digest of everything fed so far; more may be fed afterwards.
  Blake3Digest finish() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace crypto
