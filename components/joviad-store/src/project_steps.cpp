#include "project_steps.hpp"

#include <array>
#include <system_error>

#include "crypto/sha256.hpp"
#include "encoding/hex.hpp"
#include "json/read.hpp"
#include "log.hpp"
#include "json/record.hpp"
#include "platform/atomic_file.hpp"
#include "platform/beneath.hpp"
#include "platform/read_file.hpp"

namespace joviad::store {

namespace fs = std::filesystem;

namespace {

// The owners with a drive at the hub that are also linked here.
std::vector<std::string> linked_owners(const Store& store, const HubDrives& hub) {
  std::vector<std::string> owners;
  if (!hub) return owners;
  for (const auto& [owner, drive] : hub->second)
    if (store.linked.contains(owner)) owners.push_back(owner);
  return owners;
}

// A digest of a whole file map (paths and texts, each length-prefixed):
// equal for equal maps only, as far as SHA-256 tells.
std::string digest(const projects::Files& files) {
  crypto::Sha256 hash;
  auto add = [&](std::string_view text) {
    const std::uint64_t size = text.size();
    std::array<std::uint8_t, 8> length{};
    for (std::size_t i = 0; i < length.size(); ++i) length[i] = static_cast<std::uint8_t>(size >> (8 * i));
    hash.update(std::span<const std::uint8_t>(length));
    hash.update(text);
  };
  for (const auto& [path, text] : files) {
    add(path);
    add(text);
  }
  return encoding::to_hex(hash.finish());
}

// An id that names one folder below the owner's: a stored id arrives by
// sync and may hold anything, "..\0" among it.
bool writable_id(const std::string& id) { return platform::is_plain_name(id); }

// A project's folder below the cache: the owner's folder, then the id.
fs::path below_cache(const std::string& owner, const std::string& id) {
  return fs::path(projects::owner_folder(owner)) / id;
}

}  // namespace

Status ProjectSteps::refresh_projects() {
  if (!watch) return {};
  ShelfList list;
  for (const auto& owner : linked_owners(store, hub)) {
    auto owned = store.projects(owner);
    if (!owned) return std::unexpected(owned.error());
    for (const auto& project : *owned) {
      if (project.base) {
        if (auto base = watch->bases.find(*project.base); base != watch->bases.end()) {
          auto filled = store.fill_mod(owner, project.id, base->second);
          if (!filled) {
            store_log().warn({{"error", filled.error().text}, {"project", project.id}}, "could not make the mod");
          } else if (*filled > 0) {
            store_log().info({{"project", project.id}, {"base", *project.base}, {"files", *filled}},
                             "new mod made from its game");
            dirty.insert(owner);
          }
        }
        auto has = store.has_files(project.subject);
        if (!has) return std::unexpected(has.error());
        if (!*has) continue;
      }
      if (!writable_id(project.id)) continue;
      // A project that cannot be written out is left off the shelf alone.
      if (!write_out(owner, project.id)) continue;
      list.push_back(ShelfProject{owner, project.id, project.title, watch->cache / below_cache(owner, project.id),
                                  project.base});
    }
  }
  if (!watch->last || *watch->last != list) {
    watch->sender.send(list);
    watch->last = std::move(list);
  }
  return {};
}

bool ProjectSteps::write_out(const std::string& owner, const std::string& id) {
  const fs::path below = below_cache(owner, id);
  auto changed = store.write_project(owner, id, watch->cache, below);
  if (!changed) {
    store_log().warn({{"error", changed.error().text}, {"project", id}}, "could not write the project out");
    return false;
  }
  if (*changed > 0) store_log().info({{"project", id}, {"changed", *changed}}, "project files written out");
  // What the folder holds now is the store's: only a later edit is saved.
  if (auto now = projects::read_folder(watch->cache / below)) {
    watch->written[watch->cache / below] = digest(*now);
  } else {
    watch->written.erase(watch->cache / below);
  }
  return true;
}

void ProjectSteps::save_projects() {
  if (!watch) return;
  auto text = platform::read_file(watch->file);
  if (!text) return;
  auto entries = json::from_text<std::vector<WatchedFolder>>(*text);
  if (!entries) {
    store_log().warn({{"error", entries.error().display()}, {"file", watch->file.string()}},
                     "unreadable projects file");
    return;
  }
  if (!watch->watched) {
    watch->watched.emplace();
    if (auto kept = platform::read_file(watch->cache / kWatchedDigests)) {
      if (auto digests = json::from_text<std::map<std::string, std::string>>(*kept)) *watch->watched = std::move(*digests);
    }
  }
  bool remembered = false;
  for (const auto& entry : *entries) {
    if (!hub || !hub->second.contains(entry.profile) || !store.linked.contains(entry.profile)) continue;
    auto files = projects::read_folder(entry.dir);
    if (!files) {
      store_log().warn({{"error", files.error().text}, {"dir", entry.dir}}, "could not save the project");
      continue;
    }
    // A folder unchanged since its last save has nothing of its own to add:
    // saving it again would undo edits made since in the shelf's copy.
    std::string sum = digest(*files);
    if (auto last = watch->watched->find(entry.dir); last != watch->watched->end() && last->second == sum) continue;
    auto saved = store.save_project(entry.profile, entry.dir);
    if (!saved) {
      store_log().warn({{"error", saved.error().text}, {"dir", entry.dir}}, "could not save the project");
      continue;
    }
    (*watch->watched)[entry.dir] = std::move(sum);
    remembered = true;
    if (saved->second > 0) {
      store_log().info({{"project", saved->first.id}, {"changed", saved->second}},
                       "project saved to the player's drive");
      dirty.insert(entry.profile);
      refresh_shelf_copy(entry.profile, saved->first.id);
    }
  }
  if (remembered) {
    // Only the folders still listed are kept. A digest that cannot be kept
    // costs one needless save after a restart, nothing more.
    std::map<std::string, std::string> kept;
    for (const auto& entry : *entries) {
      if (auto found = watch->watched->find(entry.dir); found != watch->watched->end()) kept.insert(*found);
    }
    watch->watched = std::move(kept);
    std::error_code ec;
    fs::create_directories(watch->cache, ec);
    (void)platform::replace_file(watch->cache / kWatchedDigests, json::to_text(*watch->watched));
  }
}

void ProjectSteps::refresh_shelf_copy(const std::string& owner, const std::string& id) {
  if (!watch->last) return;
  for (const auto& project : *watch->last) {
    if (project.owner != owner || project.id != id) continue;
    // A copy with an edit of its own is saved at the shelf step instead.
    auto now = projects::read_folder(project.folder);
    auto written = watch->written.find(project.folder);
    if (now && written != watch->written.end() && written->second != digest(*now)) return;
    (void)write_out(owner, id);
    return;
  }
}

void ProjectSteps::save_shelf() {
  if (!watch || !watch->last) return;
  const ShelfList shelf = *watch->last;
  for (const auto& project : shelf) {
    if (!store.linked.contains(project.owner)) continue;
    // The folder must be a folder below the cache reached without links.
    auto below = project.folder.lexically_relative(watch->cache);
    if (below.empty() || !platform::BeneathFolder::open(watch->cache, below, false)) continue;
    auto files = projects::read_folder(project.folder);
    if (!files) {
      store_log().warn({{"error", files.error().text}, {"project", project.id}}, "could not save the project");
      continue;
    }
    // Unchanged since written out or last saved: nothing to save.
    std::string sum = digest(*files);
    if (auto written = watch->written.find(project.folder); written != watch->written.end() && written->second == sum)
      continue;
    auto saved = store.save_project(project.owner, project.folder);
    if (!saved) {
      store_log().warn({{"error", saved.error().text}, {"project", project.id}}, "could not save the project");
      continue;
    }
    watch->written[project.folder] = std::move(sum);
    if (saved->second > 0) {
      store_log().info({{"project", project.id}, {"changed", saved->second}}, "changes to a running project saved");
      dirty.insert(project.owner);
    }
  }
}

}  // namespace joviad::store
