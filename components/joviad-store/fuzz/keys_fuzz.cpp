// Saves settings and progress under an owner key and a game id of any looks
// into a real store, opens the store again and reads everything back: every
// pair saved since the store was made comes back as exactly its two texts,
// each under its own record, and this pair holds what was saved. The input is
// the owner key (one byte of length, then its bytes) and the game id (the
// rest); texts that are not UTF-8 are not keys the daemon makes, and are
// skipped.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "fuzz_store.hpp"
#include "joviad/store/store.hpp"
#include "platform/utf8.hpp"
#include "test_support/fuzz_input.hpp"

namespace {

namespace store = joviad::store;

[[noreturn]] void fail(const char* what, const std::string& owner, const std::string& game) {
  std::fprintf(stderr, "%s: owner %s, game %s\n", what, owner.c_str(), game.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  test_support::FuzzInput in(data, size);
  const std::string owner = in.piece();
  const std::string game = in.rest();
  if (!platform::utf8::is_valid(owner) || !platform::utf8::is_valid(game)) return 0;
  // Renewed often: each use reads every record of the store again.
  static store::fuzz::FuzzStore fixture("store_keys_fuzz", 64);
  static std::set<store::OwnerGame> saved;
  bool fresh = false;
  store::Store& before = fixture.get(&fresh);
  if (fresh) saved.clear();

  const std::uint64_t revision = fixture.uses();
  const joviad::protocol::SettingsMap settings{
      {"seat", joviad::protocol::SettingValue::number(static_cast<std::int64_t>(revision))}};
  const json::Value progress(owner + "\n" + game);
  if (!before.put_settings(owner, game, settings)) fail("settings not saved", owner, game);
  if (!before.put_data(owner, game, {progress, revision})) fail("progress not saved", owner, game);
  saved.emplace(owner, game);

  store::Store& after = fixture.reopen();
  std::set<store::OwnerGame> indexed;
  for (const auto& [key, subject] : after.records) indexed.insert(key);
  if (indexed != saved) fail("the keys read back are not the keys saved", owner, game);
  store::Saved loaded = after.load();
  const auto& back = loaded.data[owner][game];
  if (back.revision != revision || !(back.data == progress)) fail("other progress read back", owner, game);
  if (loaded.settings[owner][game] != settings) fail("other settings read back", owner, game);
  return 0;
}
