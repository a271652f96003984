// Feeds bytes to the sync frame decoders as a received frame (type byte,
// then payload). A push that decodes is written again and must decode to the
// same record.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "quillet/sync/protocol.hpp"

using namespace quillet::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> payload(data + 1, size - 1);
  switch (data[0]) {
    case SYNC_CHALLENGE: (void)decode_challenge(payload); break;
    case SYNC_ERROR: (void)decode_error(payload); break;
    case SYNC_DIFF: (void)decode_sync_diff(payload); break;
    case SYNC_RESEND: (void)decode_sync_resend(payload); break;
    default: {
      auto push = decode_sync_push(payload);
      if (!push) break;
      auto again = encode_sync_push_with_envelopes(push->drive, push->entries, push->envelopes, push->final);
      if (!again) std::abort();
      auto back = decode_sync_push(std::span<const std::uint8_t>(*again).subspan(1));
      if (!back || back->drive != push->drive || back->entries != push->entries ||
          back->envelopes != push->envelopes || back->final != push->final)
        std::abort();
    }
  }
  return 0;
}
