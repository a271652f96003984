// The store task's loop and its handling of requests.
#include <exception>
#include <set>
#include <thread>

#include "joviad/protocol/codecs.hpp"
#include "joviad/store/task.hpp"
#include "log.hpp"
#include "platform/thread.hpp"

namespace joviad::store {

namespace {

using Clock = std::chrono::steady_clock;

class Worker {
 public:
  Worker(Store store, TaskOptions options) : store_(std::move(store)), options_(std::move(options)) {}

  void run(channel::Receiver<Request>& requests) {
    auto owners_deadline = Clock::now() + options_.owners_every;
    // The debounce deadline, set by the first write that was not yet synced
    // and never pushed back by later ones.
    Clock::time_point debounce{};
    bool debouncing = false;
    while (true) {
      Clock::time_point wake = owners_deadline;
      if (!dirty_.empty() && hub_) {
        if (!debouncing) debounce = Clock::now() + options_.debounce;
        debouncing = true;
        wake = std::min(debounce, owners_deadline);
      } else {
        debouncing = false;
      }
      if (auto next = requests.recv_until(wake)) {
        survive("request", [&] {
          if (auto handled = handle(std::move(*next)); !handled)
            store_log().warn({{"error", handled.error().text}}, "could not save to the player store");
        });
        continue;
      }
      if (requests.closed()) return;
      if (Clock::now() < wake) continue;
      if (Clock::now() >= owners_deadline) {
        dirty_.clear();
        survive("owners sync", [&] { sync_owners(std::nullopt); });
        owners_deadline = Clock::now() + options_.owners_every;
      } else {
        auto owners = std::move(dirty_);
        dirty_.clear();
        survive("debounced sync", [&] { sync_owners(owners); });
      }
      debouncing = false;
    }
  }

 private:
  // Runs one step; an exception that escapes it is logged and the task goes on.
  template <class Step>
  void survive(std::string_view, Step&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      store_log().error({{"message", e.what()}}, "the player store recovered from a panic");
    } catch (...) {
      store_log().error({{"message", ""}}, "the player store recovered from a panic");
    }
  }

  Status handle(Request request) {
    return std::visit([&](auto& r) { return handle(r); }, request);
  }

  Status handle(request::PutSettings& r) {
    if (auto written = store_.put_settings(r.owner, r.game, r.values); !written) return written;
    dirty_.insert(r.owner);
    return {};
  }

  Status handle(request::PutData& r) {
    if (auto written = store_.put_data(r.owner, r.game, r.saved); !written) return written;
    dirty_.insert(r.owner);
    return {};
  }

  Status handle(request::SyncWith& r) {
    std::vector<std::pair<std::string, std::string>> new_links;
    for (const auto& [owner, drive] : r.drives) {
      auto linked = store_.linked.find(owner);
      if (linked == store_.linked.end() || linked->second != drive) new_links.emplace_back(owner, drive);
    }
    hub_ = std::make_pair(r.hub, r.drives);
    // Linking moves an owner's records into a drive, which is only sound
    // once that drive has been brought over from the hub.
    if (!options_.sync) return {};
    for (const auto& [owner, drive] : new_links) {
      if (auto synced = sync(owner, drive); !synced) return synced;
      if (auto linked = store_.link_from(owner, owner, drive); !linked) return linked;
      emit({owner});
      dirty_.insert(owner);
    }
    return {};
  }

  Status sync(const std::string& owner, const std::string& drive) {
    auto counts = options_.sync(store_, hub_->first, owner, drive);
    if (!counts) return std::unexpected(counts.error());
    store_log().info({{"owner", owner}, {"sent", counts->sent}, {"received", counts->received}},
                     "player store synced");
    if (counts->received > 0) {
      if (auto scanned = store_.scan(drive); !scanned) return std::unexpected(scanned.error());
    }
    return {};
  }

  // Syncs the linked drives of the given owners (every linked owner when
  // none are given) with the hub; a failed owner is tried again later.
  void sync_owners(const std::optional<std::set<std::string>>& only) {
    if (!hub_ || !options_.sync) return;
    std::set<std::string> changed;
    for (const auto& [owner, drive] : store_.linked) {
      if (only && !only->contains(owner)) continue;
      auto before = store_.records;
      if (auto synced = sync(owner, drive); !synced) {
        store_log().warn({{"error", synced.error().text}}, "could not sync the player store");
        dirty_.insert(owner);
        continue;
      }
      if (before != store_.records) changed.insert(owner);
    }
    if (!changed.empty()) emit(changed);
  }

  // Sends what is stored for these owners to the daemon.
  void emit(const std::set<std::string>& owners) {
    if (!options_.updates || owners.empty()) return;
    Saved all = store_.load();
    Saved mine;
    for (auto& [owner, games] : all.settings)
      if (owners.contains(owner)) mine.settings.emplace(owner, std::move(games));
    for (auto& [owner, games] : all.data)
      if (owners.contains(owner)) mine.data.emplace(owner, std::move(games));
    options_.updates(std::move(mine));
  }

  Store store_;
  TaskOptions options_;
  std::optional<std::pair<std::string, std::map<std::string, std::string>>> hub_;
  std::set<std::string> dirty_;
};

}  // namespace

StoreHandle StoreHandle::start(Store store, TaskOptions options) {
  auto [sender, receiver] = channel::unbounded<Request>();
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> ended = done->get_future().share();
  std::thread([worker = std::make_shared<Worker>(std::move(store), std::move(options)),
               receiver = std::make_shared<channel::Receiver<Request>>(std::move(receiver)), done]() mutable {
    platform::set_current_thread_name("player-store");
    worker->run(*receiver);
    worker.reset();  // the store and its file are let go before the end is told
    done->set_value();
  }).detach();
  return StoreHandle(std::move(sender), std::move(ended));
}

void StoreHandle::put_settings(std::string owner, std::string game, protocol::SettingsMap values) const {
  sender_.send(request::PutSettings{std::move(owner), std::move(game), std::move(values)});
}

void StoreHandle::put_data(std::string owner, std::string game, core::SavedPlayerData saved) const {
  sender_.send(request::PutData{std::move(owner), std::move(game), std::move(saved)});
}

void StoreHandle::sync_with(std::string hub, std::map<std::string, std::string> drives) const {
  sender_.send(request::SyncWith{std::move(hub), std::move(drives)});
}

}  // namespace joviad::store
