// The store task's project steps: saving watched folders and shelf folders
// into the store, and writing every linked owner's projects out into the
// cache for the shelf. They run on the store task, one at a time.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "joviad/store/task.hpp"

namespace joviad::store {

// The hub's URL and each owner's drive, as the last SyncWith gave them.
using HubDrives = std::optional<std::pair<std::string, std::map<std::string, std::string>>>;

struct ProjectSteps {
  Store& store;
  const HubDrives& hub;
  std::optional<ProjectsWatch>& watch;
  std::set<std::string>& dirty;

  // Writes each linked owner's projects out into the cache (filling new
  // mods from their base first) and sends the shelf list when it changed.
  // Failures of reading the store or writing the cache end it unlogged.
  Status refresh_projects();
  // Saves the folders the projects file lists into their owners' stores.
  void save_projects();
  // Saves edits made in the cache folders of the projects on the shelf.
  void save_shelf();

 private:
  // Writes one project out into its cache folder and remembers what the
  // folder holds; false (logged) when it could not be written.
  bool write_out(const std::string& owner, const std::string& id);
  // After a watched folder's save: the shelf's copy of that project, unless
  // it has an unsaved edit, is written out again.
  void refresh_shelf_copy(const std::string& owner, const std::string& id);
  // "could not save the project" for `folder`, unless this failure is the
  // one last warned of for it; `field` names the folder in the line.
  void refused(const std::filesystem::path& folder, const std::string& error,
               std::pair<std::string_view, std::string> field);
  // The folder was read or saved: a later failure is warned of again.
  void accepted(const std::filesystem::path& folder);
};

}  // namespace joviad::store
