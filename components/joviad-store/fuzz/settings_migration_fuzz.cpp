// Feeds bytes to the one-time move of the old player-settings.json into the
// player store. A refused file stays where it was, unchanged, and the
// refusal says why; a file that is moved is renamed to
// "player-settings.json.migrated" as it was, and every owner's settings
// (party players' aside) load back from the store as the file held them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_store.hpp"
#include "joviad/protocol/codecs/codecs.hpp"
#include "joviad/store/store.hpp"
#include "json/read.hpp"
#include "json/record.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using joviad::protocol::NestedSettingsMap;
using test_support::read_all;

[[noreturn]] void fail(const std::string& what, const std::string& text) {
  std::fprintf(stderr, "%s\nfile: %s\n", what.c_str(), text.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static joviad::store::fuzz::FuzzStore fixture("store_settings_migration_fuzz");
  joviad::store::Store& store = fixture.get();
  const fs::path file = fixture.dir() / "player-settings.json";
  const fs::path migrated = fixture.dir() / "player-settings.json.migrated";
  fs::remove(migrated);
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;

  auto moved = joviad::store::migrate_settings_file(store, file);
  if (!moved) {
    if (moved.error().text.empty()) fail("a refusal without a reason", text);
    if (fs::exists(migrated) || read_all(file) != text) fail("a refused file was moved or changed", text);
    return 0;
  }
  if (fs::exists(file) || read_all(migrated) != text) fail("the moved file was not renamed as it was", text);

  // The file's settings as the move read them.
  auto value = json::parse(text);
  if (!value) fail("a file that does not read was moved", text);
  const json::Value* players = value->find("players");
  auto owners = json::from_value<NestedSettingsMap>(players ? *players : json::Value());
  if (!owners) fail("a file whose players do not read was moved", text);
  const NestedSettingsMap loaded = store.load().settings;
  for (const auto& [owner, games] : *owners) {
    if (owner.starts_with("party:")) continue;
    for (const auto& [game, values] : games) {
      const auto found_owner = loaded.find(owner);
      const bool found = found_owner != loaded.end() && found_owner->second.contains(game);
      if (!found && values.empty()) continue;
      if (!found || !(found_owner->second.at(game) == values)) fail("settings of " + owner + "/" + game + " do not load back", text);
    }
  }
  return 0;
}
