#include "project_steps.hpp"

#include <system_error>

#include "json/read.hpp"
#include "log.hpp"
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

bool writable_id(const std::string& id) { return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos; }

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
      const fs::path below = below_cache(owner, project.id);
      auto changed = store.write_project(owner, project.id, watch->cache, below);
      if (!changed) return std::unexpected(changed.error());
      if (*changed > 0) store_log().info({{"project", project.id}, {"changed", *changed}}, "project files written out");
      list.push_back(ShelfProject{owner, project.id, project.title, watch->cache / below, project.base});
    }
  }
  if (!watch->last || *watch->last != list) {
    watch->sender.send(list);
    watch->last = std::move(list);
  }
  return {};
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
  for (const auto& entry : *entries) {
    if (!hub || !hub->second.contains(entry.profile) || !store.linked.contains(entry.profile)) continue;
    auto saved = store.save_project(entry.profile, entry.dir);
    if (!saved) {
      store_log().warn({{"error", saved.error().text}, {"dir", entry.dir}}, "could not save the project");
    } else if (saved->second > 0) {
      store_log().info({{"project", saved->first.id}, {"changed", saved->second}},
                       "project saved to the player's drive");
      dirty.insert(entry.profile);
    }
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
    auto saved = store.save_project(project.owner, project.folder);
    if (!saved) {
      store_log().warn({{"error", saved.error().text}, {"project", project.id}}, "could not save the project");
    } else if (saved->second > 0) {
      store_log().info({{"project", project.id}, {"changed", saved->second}}, "changes to a running project saved");
      dirty.insert(project.owner);
    }
  }
}

}  // namespace joviad::store
