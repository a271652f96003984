// Feeds bytes to ServerMessage::from_json, the reader of every text the web
// server takes from the daemon (welcomes, party states, playlist and
// onboarding answers). A message read must be written in a form that reads
// back as the same message, and a refusal must say what is wrong.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "joviad/protocol/messages/server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using joviad::protocol::ServerMessage;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = ServerMessage::from_json(text);
  if (!message) {
    if (message.error().display().empty()) std::abort();
    return 0;
  }
  const std::string written = message->to_json();
  auto again = ServerMessage::from_json(written);
  if (!again || !(*again == *message)) {
    std::fprintf(stderr, "read %.*s\nwrote %s\n", static_cast<int>(text.size()), text.data(), written.c_str());
    std::abort();
  }
  return 0;
}
