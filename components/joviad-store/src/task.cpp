// The store task's loop and its handling of requests.
#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "joviad/protocol/codecs/codecs.hpp"
#include "joviad/store/task.hpp"
#include "log.hpp"
#include "log/streak.hpp"
#include "platform/thread.hpp"
#include "project_steps.hpp"
#include "quillet/kv/trees.hpp"
#include "schemas.hpp"

namespace joviad::store {

struct PendingWrites {
  std::mutex mutex;
  std::map<WriteKey, Write> newest;
  // finish() was called: a sync of several owners starts no further one,
  // and the one under way is cut off.
  std::atomic<bool> finishing = false;
  std::stop_source abandon;
};

namespace {

using Clock = std::chrono::steady_clock;

// "settings of ann in rally", "progress of ann in rally".
std::string named(const WriteKey& key) {
  return fmt::format("{} of {} in {}", key.kind == WriteKey::Kind::settings ? "settings" : "progress", key.owner,
                     key.game);
}

class Worker {
 public:
  Worker(Store store, TaskOptions options, std::shared_ptr<PendingWrites> pending)
      : store_(std::move(store)), options_(std::move(options)), pending_(std::move(pending)) {}

  // `late`: the store opened only after the host started, so the night
  // knows nothing of what it holds; `kept`: the requests that came while
  // it was being opened.
  void run(channel::Receiver<Request>& requests, std::vector<Request> kept, bool late) {
    requests_ = &requests;
    if (late) {
      opened_late();
      for (auto& request : kept) serve(request);
      if (finished_) {
        write_before_the_end();
        return;
      }
    }
    auto owners_deadline = Clock::now() + options_.owners_every;
    // The debounce deadline, set by the first write that was not yet synced
    // and never pushed back by later ones.
    Clock::time_point debounce{};
    bool debouncing = false;
    // The project tick; ticks missed while a step ran are skipped.
    auto next_tick = Clock::now() + options_.project_every;
    while (true) {
      Clock::time_point wake = owners_deadline;
      if (!dirty_.empty() && hub_) {
        if (!debouncing) debounce = Clock::now() + options_.debounce;
        debouncing = true;
        wake = std::min(debounce, owners_deadline);
      } else {
        debouncing = false;
      }
      if (projects_) wake = std::min(wake, next_tick);
      if (retry_at_) wake = std::min(wake, *retry_at_);
      if (let_go_at_) wake = std::min(wake, *let_go_at_);
      if (auto next = requests.recv_until(wake)) {
        serve(*next);
        if (finished_) {
          write_before_the_end();
          return;
        }
        continue;
      }
      if (requests.closed()) {
        write_before_the_end();
        return;
      }
      if (Clock::now() < wake) continue;
      if (retry_at_ && Clock::now() >= *retry_at_) {
        retry_failed();
        continue;
      }
      if (let_go_at_ && Clock::now() >= *let_go_at_) {
        let_go_at_.reset();
        survive("let go", [&] { store_.let_go(); });
        continue;
      }
      if (projects_ && Clock::now() >= next_tick) {
        survive("save projects", [&] { steps().save_projects(); });
        survive("save shelf", [&] { steps().save_shelf(); });
        next_tick = Clock::now() + options_.project_every;
        continue;
      }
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

  // Handles a request; a failure is logged.
  void serve(Request& request) {
    survive("request", [&] {
      if (auto handled = handle(request); !handled)
        store_log().warn({{"error", handled.error().text}}, "could not save to the player store");
    });
  }

  Status handle(Request& request) {
    return std::visit([&](auto& r) { return handle(r); }, request);
  }

  Status handle(Write& write) {
    return std::visit([&](auto& w) { return handle(w); }, write);
  }

  // The newest write of the key, taken out of the pending writes: a write
  // for the key queued from now on waits anew.
  Status handle(request::WriteDue& r) {
    std::optional<Write> write;
    {
      std::lock_guard lock(pending_->mutex);
      auto found = pending_->newest.find(r.key);
      if (found == pending_->newest.end()) return {};
      write = std::move(found->second);
      pending_->newest.erase(found);
    }
    write_now(r.key, std::move(*write));
    return {};
  }

  // Writes the newest write of a key. Written (or refused by the store on
  // purpose), it stands in for an older one of the key that had failed;
  // failed, it waits in its place to be tried again (see retry_failed).
  // While writes fail (a full disk) that is said once, when the first of
  // them fails, and once more when they are written after all.
  void write_now(const WriteKey& key, Write write) {
    // A write with others waiting behind it is not flushed: the last of
    // them flushes them all, so a store that has fallen behind catches up
    // without waiting for the disk between writes.
    store_.flush_writes = !writes_waiting();
    struct Restore {
      Store& store;
      ~Restore() { store.flush_writes = true; }
    } restore{store_};
    auto written = handle(write);
    // What the write kept for the record's next one is let go once the
    // players stopped saving for a while.
    let_go_at_ = Clock::now() + options_.let_go_after;
    if (written || written.error().refused) {
      if (!written) store_log().warn({{"error", written.error().text}}, "could not save to the player store");
      failed_.erase(key);
      if (written && failed_.empty()) written_after_all(1);
      return;
    }
    failed_.insert_or_assign(key, std::move(write));
    if (!retry_at_) retry_at_ = Clock::now() + retry_delay_;
    if (streak_.failed())
      store_log().warn({{"error", written.error().text}}, "could not save to the player store");
  }

  // Every write waiting now, newest per key, written at once; their turns
  // in the queue then find nothing left to write.
  void write_waiting() {
    std::map<WriteKey, Write> waiting;
    {
      std::lock_guard lock(pending_->mutex);
      waiting.swap(pending_->newest);
    }
    for (auto& [key, write] : waiting) survive("write", [&] { write_now(key, std::move(write)); });
  }

  // The end of a streak of failed writes, told once with how many failed.
  void written_after_all(std::size_t written) {
    if (auto failed = streak_.worked())
      store_log().info({{"count", written}, {"failed", failed}}, "saves written to the player store after all");
  }

  // True when any write waits for its turn.
  bool writes_waiting() {
    std::lock_guard lock(pending_->mutex);
    return !pending_->newest.empty();
  }

  // True when a newer write of the key waits for its turn.
  bool newer_waits(const WriteKey& key) {
    std::lock_guard lock(pending_->mutex);
    return pending_->newest.contains(key);
  }

  // The writes that failed (a full disk, most often) are tried again, each
  // unless a newer write of its key waits, which takes its place. While
  // some still fail they are tried again later, each round waiting twice as
  // long as the one before, up to retry_most; once all are written the
  // wait starts over from retry_first.
  void retry_failed() {
    retry_at_.reset();
    auto failed = std::move(failed_);
    failed_.clear();
    std::size_t written = 0;
    for (auto& [key, write] : failed) {
      if (newer_waits(key)) continue;
      survive("retried write", [&] {
        if (auto again = handle(write); again) {
          ++written;
        } else {
          streak_.failed();
          failed_.insert_or_assign(key, std::move(write));
        }
      });
    }
    if (failed_.empty()) {
      retry_delay_ = options_.retry_first;
      written_after_all(written);
      return;
    }
    retry_delay_ = std::min<std::chrono::milliseconds>(retry_delay_ * 2, options_.retry_most);
    retry_at_ = Clock::now() + retry_delay_;
  }

  // At the end of the task: every write still waiting and every one that
  // failed is written; what still cannot be is named in one error.
  void write_before_the_end() {
    std::map<WriteKey, Write> left = std::move(failed_);
    failed_.clear();
    {
      std::lock_guard lock(pending_->mutex);
      for (auto& [key, write] : pending_->newest) left.insert_or_assign(key, std::move(write));
      pending_->newest.clear();
    }
    std::vector<std::string> unsaved;
    std::optional<Error> error;
    for (auto& [key, write] : left) {
      bool written = false;
      survive("write", [&] {
        auto done = handle(write);
        written = done.has_value();
        if (!done) error = done.error();
      });
      if (!written) unsaved.push_back(named(key));
    }
    if (unsaved.empty()) return;
    store_log().error({{"error", error ? error->text : ""}, {"unsaved", fmt::format("{}", fmt::join(unsaved, "; "))}},
                      "the player store stopped with saves it could not write");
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
    if (options_.sync) {
      for (const auto& [owner, drive] : new_links) {
        if (auto synced = sync(owner, drive); !synced) return synced;
        if (auto linked = store_.link_from(owner, owner, drive); !linked) return linked;
        emit({owner});
        dirty_.insert(owner);
      }
    }
    return steps().refresh_projects();
  }

  Status handle(request::FollowProjects& r) {
    projects_ = std::move(r.watch);
    steps().save_projects();
    return steps().refresh_projects();
  }

  Status handle(request::Finish&) {
    finished_ = true;
    return {};
  }

  Status handle(request::ProjectBases& r) {
    if (!projects_ || projects_->bases == r.bases) return {};
    projects_->bases = std::move(r.bases);
    return steps().refresh_projects();
  }

  ProjectSteps steps() { return ProjectSteps{store_, hub_, projects_, dirty_}; }

  // One sync run for an owner's drive: the drive, then, when it is due, the
  // schema drive; the owners whose stored games changed are told.
  Status sync(const std::string& owner, const std::string& drive) {
    if (!hub_ || !options_.sync) return {};
    // Edits in the shelf's folders go into the store before it meets the hub.
    steps().save_shelf();
    auto counts = options_.sync(store_, hub_->first, owner, drive, pending_->abandon.get_token());
    if (!counts) return std::unexpected(counts.error());
    std::set<OwnerGame> changed;
    if (counts->received > 0) {
      auto scanned = store_.scan(drive);
      if (!scanned) return std::unexpected(scanned.error());
      changed.insert(scanned->begin(), scanned->end());
    }
    // A record the scan gave its newest progress holds an edit the hub has
    // yet to get: its owner is synced again after the debounce.
    for (const auto& [settled_owner, game] : std::exchange(store_.settled, {})) dirty_.insert(settled_owner);
    bool learned = false;
    if (!store_.schema_drive) {
      if (auto known = learn_schema_drive(drive); !known) return std::unexpected(known.error());
      learned = store_.schema_drive.has_value();
    }
    if (store_.schema_drive &&
        (!store_.schemas_synced || Clock::now() - *store_.schemas_synced >= kSchemaSyncEvery)) {
      auto received = sync_schemas(owner, learned, changed);
      if (received)
        counts->received += *received;
      else
        store_log().warn({{"error", received.error().text}}, "could not sync the save schemas");
    }
    store_log().info({{"owner", owner}, {"sent", counts->sent}, {"received", counts->received}},
                     "player store synced");
    std::set<std::string> owners;
    for (const auto& [changed_owner, game] : changed) owners.insert(changed_owner);
    emit(owners);
    // What arrived may change the players' projects.
    if (counts->received > 0) {
      if (auto refreshed = steps().refresh_projects(); !refreshed) return refreshed;
    }
    return {};
  }

  // The schema drive a player's drive names under /ns/schemas, kept under
  // the store's own key. A drive that names none is read again next time.
  Status learn_schema_drive(const std::string& drive) {
    auto resource = store_.db->get_resource(::quillet::Subject::from_raw(drive));
    if (!resource) return {};
    auto named = resource->get(ns::SCHEMAS);
    if (!named) return {};
    std::string schema_drive = named->get().to_string();
    if (auto kept = store_.db->kv_store()->insert(::quillet::db::Tree::PluginMeta, kSchemaDriveKey, schema_drive);
        !kept)
      return quillet(kept.error());
    if (auto flushed = store_.db->flush(); !flushed) return quillet(flushed.error());
    store_.schema_drive = std::move(schema_drive);
    return {};
  }

  // Syncs the schema drive and reads its schemas again when it brought
  // anything, or when the drive was only just learned (its schemas may
  // have been in the store all along); changed schemas send every stored
  // game again. The count received.
  Result<std::uint64_t> sync_schemas(const std::string& owner, bool learned, std::set<OwnerGame>& changed) {
    auto counts = options_.sync(store_, hub_->first, owner, *store_.schema_drive, pending_->abandon.get_token());
    if (!counts) return std::unexpected(counts.error());
    store_.schemas_synced = Clock::now();
    if (counts->received > 0 || learned) {
      auto schemas = schema::read_all(*store_.db, store_.schema_drive);
      if (schemas != store_.schemas) {
        store_.schemas = std::move(schemas);
        for (const auto& [pair, subject] : store_.records) changed.insert(pair);
      }
    }
    return counts->received;
  }

  // Syncs the owners of the hub's drive list that are linked to exactly
  // the listed drive (only the given owners, when given), in owner order; a
  // failed owner is tried again after the debounce. A hub may keep each
  // owner's run waiting for many seconds: the writes that came in meanwhile
  // are written before the next owner's run, and once every handle is gone
  // (the host is stopping) no further run starts, so what is queued is
  // written and the task ends.
  void sync_owners(const std::optional<std::set<std::string>>& only) {
    if (!hub_) return;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [owner, drive] : hub_->second) {
      if (only && !only->contains(owner)) continue;
      auto linked = store_.linked.find(owner);
      if (linked != store_.linked.end() && linked->second == drive) pairs.emplace_back(owner, drive);
    }
    for (const auto& [owner, drive] : pairs) {
      if (requests_->abandoned() || pending_->finishing) return;
      write_waiting();
      if (auto synced = sync(owner, drive); !synced) {
        store_log().warn({{"error", synced.error().text}, {"owner", owner}}, "could not sync the player store");
        dirty_.insert(owner);
      }
    }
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

  // The store opened after the host started: the writes that waited are
  // written (progress only over older stored progress, as the night never
  // saw what is stored), then everything stored goes to the daemon.
  void opened_late() {
    {
      std::lock_guard lock(pending_->mutex);
      for (const auto& [key, write] : pending_->newest)
        if (key.kind == WriteKey::Kind::data) store_.unreadable.insert({key.owner, key.game});
    }
    write_waiting();
    if (options_.opened) survive("opened", [&] { options_.opened(store_); });
    if (options_.updates) survive("load", [&] { options_.updates(store_.load()); });
  }

  channel::Receiver<Request>* requests_ = nullptr;
  Store store_;
  TaskOptions options_;
  std::shared_ptr<PendingWrites> pending_;
  HubDrives hub_;
  std::set<std::string> dirty_;
  std::optional<ProjectsWatch> projects_;
  bool finished_ = false;
  // Writes that failed, newest per key, and when they are tried again.
  std::map<WriteKey, Write> failed_;
  std::optional<Clock::time_point> retry_at_;
  std::optional<Clock::time_point> let_go_at_;
  std::chrono::milliseconds retry_delay_ = options_.retry_first;
  logging::Streak streak_;
};

// Until the store opens: it is tried again, less often the longer it
// fails; writes wait in the pending writes under their key, the other
// requests are kept, the newest of each kind in the order the kinds came.
// A task asked to end tries once more; still closed, it names the writes it
// could not make.
std::optional<Store> open_late(const Opener& open, channel::Receiver<Request>& requests, PendingWrites& pending,
                               const TaskOptions& options, std::vector<Request>& kept) {
  auto delay = options.retry_first;
  for (bool ending = false;;) {
    Result<Store> store = std::unexpected(Error{"the player store did not open"});
    try {
      store = open();
    } catch (const std::exception& e) {
      store = std::unexpected(Error{e.what()});
    }
    if (store) return std::move(*store);
    if (ending) {
      std::vector<std::string> unsaved;
      {
        std::lock_guard lock(pending.mutex);
        for (const auto& [key, write] : pending.newest) unsaved.push_back(named(key));
        pending.newest.clear();
      }
      if (!unsaved.empty())
        store_log().error({{"error", store.error().text}, {"unsaved", fmt::format("{}", fmt::join(unsaved, "; "))}},
                          "the player store stopped with saves it could not write");
      return std::nullopt;
    }
    const auto at = Clock::now() + delay;
    delay = std::min<std::chrono::milliseconds>(delay * 2, options.retry_most);
    while (auto next = requests.recv_until(at)) {
      if (std::holds_alternative<request::Finish>(*next)) {
        // Kept last: a store that opens at the last try finishes then.
        kept.push_back(std::move(*next));
        ending = true;
        break;
      }
      if (std::holds_alternative<request::WriteDue>(*next)) continue;
      auto same = std::find_if(kept.begin(), kept.end(), [&](const Request& r) { return r.index() == next->index(); });
      if (same != kept.end()) {
        *same = std::move(*next);
      } else {
        kept.push_back(std::move(*next));
      }
    }
    if (requests.closed()) ending = true;
  }
}

}  // namespace

// The task's thread, shared by the handles (never by the task itself, so
// the last handle is not let go on the thread it would have to join).
struct TaskThread {
  std::thread thread;
  std::thread::id id;  // set before any handle exists; read without the lock
  std::mutex joining;
  ~TaskThread() {
    // Every handle is gone and none stopped the task: it ends by itself
    // once what is queued is written. Joining here could wait for a hub
    // sync whose end the one letting go of the handle is to bring about.
    if (thread.joinable()) thread.detach();
  }
};

StoreHandle StoreHandle::start(Store store, TaskOptions options) {
  auto held = std::make_shared<std::optional<Store>>(std::move(store));
  return launch([held]() -> Result<Store> { return std::move(held->value()); }, std::move(options), false);
}

StoreHandle StoreHandle::start_opening(Opener open, TaskOptions options) {
  return launch(std::move(open), std::move(options), true);
}

StoreHandle StoreHandle::launch(Opener open, TaskOptions options, bool late) {
  auto [sender, receiver] = channel::unbounded<Request>();
  auto pending = std::make_shared<PendingWrites>();
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> ended = done->get_future().share();
  auto thread = std::make_shared<TaskThread>();
  thread->thread = std::thread([open = std::move(open), options = std::move(options), pending,
                                receiver = std::make_shared<channel::Receiver<Request>>(std::move(receiver)), late,
                                done]() mutable {
    platform::set_current_thread_name("player-store");
    std::vector<Request> kept;
    std::optional<Store> store;
    if (late) {
      store = open_late(open, *receiver, *pending, options, kept);
    } else if (auto opened = open()) {
      store = std::move(*opened);
    }
    std::optional<Worker> worker;
    if (store) {
      worker.emplace(std::move(*store), std::move(options), pending);
      store.reset();
      worker->run(*receiver, std::move(kept), late);
    }
    receiver.reset();  // what is sent from now on is dropped, not left waiting
    worker.reset();    // the store and its file are let go before the end is told
    done->set_value();
  });
  thread->id = thread->thread.get_id();
  return StoreHandle(std::move(sender), std::move(pending), std::move(ended), std::move(thread));
}

void StoreHandle::queue(WriteKey key, Write write) const {
  std::lock_guard lock(pending_->mutex);
  auto [waiting, added] = pending_->newest.insert_or_assign(key, std::move(write));
  // A key already waiting keeps its place in the queue with the newer write.
  if (added && !sender_.send(request::WriteDue{std::move(key)})) pending_->newest.erase(waiting);
}

void StoreHandle::put_settings(std::string owner, std::string game, protocol::SettingsMap values) const {
  WriteKey key{owner, game, WriteKey::Kind::settings};
  queue(std::move(key), request::PutSettings{std::move(owner), std::move(game), std::move(values)});
}

void StoreHandle::put_data(std::string owner, std::string game, protocol::SavedPlayerData saved) const {
  WriteKey key{owner, game, WriteKey::Kind::data};
  queue(std::move(key), request::PutData{std::move(owner), std::move(game), std::move(saved)});
}

void StoreHandle::sync_with(std::string hub, std::map<std::string, std::string> drives) const {
  sender_.send(request::SyncWith{std::move(hub), std::move(drives)});
}

channel::Receiver<ShelfList> StoreHandle::follow_projects(std::filesystem::path file,
                                                          std::filesystem::path cache) const {
  auto [lists, receiver] = channel::unbounded<ShelfList>();
  sender_.send(request::FollowProjects{
      ProjectsWatch{std::move(file), std::move(cache), std::move(lists), {}, {}, {}, {}, {}}});
  return std::move(receiver);
}

void StoreHandle::project_bases(BaseFolders bases) const { sender_.send(request::ProjectBases{std::move(bases)}); }

void StoreHandle::finish() const {
  pending_->finishing = true;
  pending_->abandon.request_stop();
  sender_.send(request::Finish{});
}

void StoreHandle::stop() const {
  finish();
  if (std::this_thread::get_id() == thread_->id) return;
  std::lock_guard lock(thread_->joining);
  if (thread_->thread.joinable()) thread_->thread.join();
}

}  // namespace joviad::store
