// Feeds bytes to the remembered-players file (players.json) as it is read at
// start. A file that is refused stays as it was and the refusal names it; a
// file that is read is written back (with a device identity when it had
// none) and must read back as the same record.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "joviad/local_web/memory/memory.hpp"
#include "platform/atomic_file.hpp"
#include "platform/read_file.hpp"
#include "test_support/fuzz_folder.hpp"

namespace {

namespace fs = std::filesystem;
using joviad::local_web::memory::Memory;


[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s\nfile: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path dir = test_support::fuzz_folder("local_web_players_file_fuzz");
  const fs::path file = dir / "players.json";
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!platform::replace_file(file, text, {.mode = 0600})) fail("could not write the file", text);

  auto loaded = Memory::load(file);
  if (!loaded) {
    if (loaded.error().text.find(file.string()) == std::string::npos) fail("the refusal does not name the file", text);
    auto kept = platform::read_file(file);
    if (!kept || *kept != text) fail("a refused file was changed", text);
    return 0;
  }
  if (loaded->device.empty() || loaded->path != file) fail("the record has no device or path", text);
  if (!loaded->save()) fail("could not save the record", text);
  auto again = Memory::load(file);
  if (!again || !(*again == *loaded)) fail("the record does not read back equal", text);
  return 0;
}
