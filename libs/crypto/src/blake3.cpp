/*
 * Wraps the BLAKE3 C library's hasher in a copyable class; the one-shot functions build such an
 * object, feed it once and finish it.
 */
#include "crypto/blake3.hpp"

#include <blake3.h>

#include <string>

#include "encoding/bytes.hpp"

namespace crypto {

struct Blake3::State {
  blake3_hasher hasher;
};

Blake3::Blake3() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->hasher); }

Blake3 Blake3::derive_key(std::string_view context) {
  // Starts as a plain hasher; the init below overwrites that state, so it has to run before any
  // update.
  Blake3 h;
  // The C API takes the context as raw bytes, so any text (even with NUL) works.
  blake3_hasher_init_derive_key_raw(&h.state_->hasher, context.data(), context.size());
  return h;
}

// Defined here because unique_ptr needs the complete State to delete it.
Blake3::~Blake3() = default;
// A deep copy, so both hashers go on independently from the same prefix. With no move operations
// declared, moves copy too and state_ is never null.
Blake3::Blake3(const Blake3& other) : state_(std::make_unique<State>(*other.state_)) {}
Blake3& Blake3::operator=(const Blake3& other) {
  *state_ = *other.state_;
  return *this;
}

void Blake3::update(std::span<const std::uint8_t> data) {
  blake3_hasher_update(&state_->hasher, data.data(), data.size());
}

void Blake3::update(std::string_view data) { update(encoding::as_bytes(data)); }

Blake3Digest Blake3::finish() const {
  Blake3Digest out;
  // Finalizing leaves the hasher unchanged, which lets this method be const.
  blake3_hasher_finalize(&state_->hasher, out.data(), out.size());
  return out;
}

Blake3Digest blake3(std::span<const std::uint8_t> data) {
  Blake3 h;
  h.update(data);
  return h.finish();
}

Blake3Digest blake3(std::string_view data) { return blake3(encoding::as_bytes(data)); }

Blake3Digest blake3_derive_key(std::string_view context, std::span<const std::uint8_t> key_material) {
  Blake3 h = Blake3::derive_key(context);
  h.update(key_material);
  return h.finish();
}

}  // namespace crypto
