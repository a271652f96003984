// libFuzzer target for ClientMessage::from_json, the reader every text from
// a host connection goes through. Besides crashes and sanitizer reports it
// checks that a message read is written in a form that reads back as the
// same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "joviad/protocol/messages/client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using joviad::protocol::ClientMessage;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = ClientMessage::from_json(text);
  if (!message) {
    (void)message.error().display();
    return 0;
  }
  auto again = ClientMessage::from_json(message->to_json());
  if (!again || !(*again == *message)) std::abort();
  return 0;
}
