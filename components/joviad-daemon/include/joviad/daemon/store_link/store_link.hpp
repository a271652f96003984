// The host's link to the player store: opened once at start-up (old
// settings imported, everything saved loaded), then handed to the store
// task; the night hears of what the store holds through PlayerStoreSynced.
#pragma once

#include <thread>

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "joviad/store/store.hpp"
#include "joviad/store/task.hpp"

namespace joviad::daemon {

class Shared;

// Where the store and the old settings file are (none: not known).
struct StoreLocation {
  std::optional<std::filesystem::path> dir;           // JOVIAD_STORE, else in the per-user data folder
  std::optional<std::filesystem::path> old_settings;  // joviad/player-settings.json there
};

// The store as start-up leaves it for the night: open, or, when it could
// not be opened (a full disk), the way to open it, which its task tries
// again until it works.
struct OpenedStore {
  std::optional<store::Store> store;
  store::Opener open;
  store::Saved loaded;
  std::optional<std::string> agent;
  // The store task, once the store is linked: its owner stops it when the
  // daemon ends, and `ended()` tells when it has.
  std::optional<store::StoreHandle> task;
};

// Opens the store, imports the old settings file and loads what is saved.
// A store that cannot be opened yet (a full disk) is left to its task to
// open; none (logged) without a data folder, or when another daemon holds
// the store. Blocks; run it before the night starts.
std::shared_ptr<OpenedStore> open_player_store(const StoreLocation& location);

// While holding the shared state: hands what was loaded to the night,
// starts the store task (which opens a store not open yet, and then hands
// what it holds to the night as an update) and keeps its handle and the
// store's agent.
// Updates from the store reach the night through the shared state's poster.
// The store itself moves to its task, kept in `opened.task`.
// Returns the thread that puts the players' projects on the shelf (none
// without a data folder); destroying it stops and joins it.
[[nodiscard]] std::jthread link_player_store(Shared& shared, OpenedStore& opened);

}  // namespace joviad::daemon
