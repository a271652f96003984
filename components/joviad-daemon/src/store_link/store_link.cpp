#include "joviad/daemon/store_link/store_link.hpp"

#include "joviad/daemon/projects/project_shelf.hpp"
#include "joviad/daemon/host/shared.hpp"
#include "joviad/store/task.hpp"
#include "log_targets.hpp"

namespace joviad::daemon {

namespace {

const logging::Logger& log = daemon_log();

// The store task's handle as the host core uses it.
class TaskStore final : public PlayerStore {
 public:
  explicit TaskStore(store::StoreHandle handle) : handle_(std::move(handle)) {}
  void put_settings(const std::string& owner, const GameId& game, const protocol::SettingsMap& values) override {
    handle_.put_settings(owner, game, values);
  }
  void put_data(const std::string& owner, const GameId& game, const core::SavedPlayerData& data) override {
    handle_.put_data(owner, game, data);
  }
  void sync_with(const std::string& url, const std::map<std::string, std::string>& drives) override {
    handle_.sync_with(url, drives);
  }
  void project_bases(const std::map<std::string, std::filesystem::path>& bases) override {
    handle_.project_bases(bases);
  }
  void finish() override { handle_.finish(); }

 private:
  store::StoreHandle handle_;
};

// Opens the store and moves the old settings file in.
store::Result<store::Store> open_and_migrate(const std::filesystem::path& dir,
                                             const std::optional<std::filesystem::path>& old_settings) {
  auto opened = store::Store::open(dir);
  if (opened && old_settings) {
    if (auto moved = store::migrate_settings_file(*opened, *old_settings); !moved)
      log.warn({{"error", moved.error().text}, {"path", *old_settings}},
               "could not move old player settings into the store");
  }
  return opened;
}

}  // namespace

std::shared_ptr<OpenedStore> open_player_store(const StoreLocation& location) {
  if (!location.dir) {
    log.warn({{"error", "no per-user data folder and no JOVIAD_STORE"}, {"dir", ""}},
             "player store unavailable; saving nothing tonight");
    return nullptr;
  }
  auto opened = open_and_migrate(*location.dir, location.old_settings);
  if (!opened) {
    const std::string& error = opened.error().text;
    if (error.find("already open") != std::string::npos) {
      // The usual cause: a second daemon started on the same data folder.
      log.warn({{"dir", *location.dir}},
               "another joviad-daemon holds the player store; this night plays on but keeps no saved settings or "
               "progress. Stop the other daemon, or give this one a store of its own with JOVIAD_STORE");
      return nullptr;
    }
    if (opened.error().refused) {
      log.warn({{"error", error}, {"dir", *location.dir}}, "player store unavailable; saving nothing tonight");
      return nullptr;
    }
    // Most often a full disk: the night plays on, its saves wait, and the
    // store task opens the store once it can.
    log.warn({{"error", error}, {"dir", *location.dir}},
             "player store unavailable for now; saves wait and it is opened as soon as it can be");
    auto later = std::make_shared<OpenedStore>();
    later->open = [dir = *location.dir, old = location.old_settings] { return open_and_migrate(dir, old); };
    return later;
  }
  auto loaded = opened->load();
  auto agent = opened->agent();
  auto ready = std::make_shared<OpenedStore>();
  ready->store.emplace(std::move(*opened));
  ready->loaded = std::move(loaded);
  ready->agent = std::move(agent);
  return ready;
}

std::jthread link_player_store(Shared& shared, OpenedStore& opened) {
  shared.store.stored_settings = opened.loaded.settings;
  shared.dispatch([&](core::Joviad& night) {
    night.load_player_settings(std::move(opened.loaded.settings));
    night.load_player_data(std::move(opened.loaded.data));
    return core::Effects{};
  });
  store::TaskOptions options;
  options.sync = store::sync_drive_with_hub;
  // The store-update step: each update is merged into what the host knows
  // to be stored, then handed to the night.
  options.updates = [post = shared.poster](store::Saved saved) {
    if (!post) return;
    post([saved = std::move(saved)](Shared& shared) mutable {
      for (const auto& [owner, games] : saved.settings)
        for (const auto& [game, values] : games) shared.store.stored_settings[owner][game] = values;
      shared.dispatch(core::command::PlayerStoreSynced{std::move(saved.settings), std::move(saved.data)}, nullptr);
    });
  };
  // A store opened late: the host learns its agent then, and what it holds
  // reaches the night as an update.
  options.opened = [post = shared.poster](const store::Store& store) {
    if (post) post([agent = store.agent()](Shared& shared) mutable { shared.store.agent = std::move(agent); });
  };
  auto handle = opened.store ? store::StoreHandle::start(std::move(*opened.store), std::move(options))
                             : store::StoreHandle::start_opening(std::move(opened.open), std::move(options));
  opened.task = handle;
  // Players' projects: followed by the store, put on the shelf by the host.
  std::jthread shelf;
  if (auto root = store::data_root()) {
    shelf = spawn_project_shelf(shared.poster, handle.follow_projects(*root / "joviad" / "projects.json",
                                                                      *root / "joviad" / "project-cache"));
  }
  shared.store.player_store = std::make_shared<TaskStore>(std::move(handle));
  shared.store.agent = std::move(opened.agent);
  return shelf;
}

}  // namespace joviad::daemon
