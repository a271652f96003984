// Players' projects in the store: one /ns/GameProject resource per project
// and one /ns/ProjectFile resource per file, in the owner's linked drive or
// the store's own; saving folders into them and writing them out again.
#include <algorithm>

#include "joviad/store/store.hpp"
#include "log.hpp"
#include "encoding/hex.hpp"
#include "platform/beneath.hpp"
#include "platform/random.hpp"
#include "quillet/base/urls.hpp"

namespace joviad::store {

namespace q = ::quillet;
namespace fs = std::filesystem;

namespace {

std::unexpected<Error> fail(std::string text) { return std::unexpected(Error{std::move(text)}); }

// A value that is missing or not a Boolean counts as not removed, so only an explicit true hides a
// resource.
bool removed(const q::Resource& resource) {
  auto value = resource.get(ns::REMOVED);
  return value && value->get().kind() == q::Value::Kind::Boolean && value->get().as_bool();
}

std::string no_project(const std::string& owner, const std::string& id) { return owner + " has no project " + id; }

// The properties are all set on `resource` first and saved in one go: when one is refused, the
// function returns before save_locally, so none of them is saved. It does not flush; the public
// callers do that once, after their last change.
Status set_and_save(q::Db& db, q::Resource& resource, std::vector<std::pair<std::string_view, q::Value>> values) {
  for (auto& [property, value] : values) {
    if (auto set = resource.set_unsafe(std::string(property), std::move(value)); !set) return quillet(set.error());
  }
  if (auto saved = resource.save_locally(db); !saved) return quillet(saved.error());
  return {};
}

// The temporary sibling a file is written through: a fixed short prefix and
// a random suffix, so it stays a legal name whatever the file's length (a
// name of 255 bytes with a suffix added would not be), and begins with "."
// so a leftover is never read as a project file.
std::string temporary_name() {
  // Eight random bytes give 16 hex digits, so with the 12-character prefix the name is 28 bytes
  // long.
  return ".joviad-tmp-" + encoding::to_hex(platform::random_array<8>());
}

// The folder holding the file at `parts` (all but the last) below `folder`.
Result<platform::BeneathFolder> parent_of(const platform::BeneathFolder& folder, const std::vector<std::string>& parts,
                                          bool create) {
  fs::path below;
  // Writing the bound as `i + 1 < size` leaves out the file name without a subtraction that would
  // wrap round on an empty list. {"src", "ui", "a.lua"} gives src/ui; a lone "game.toml" leaves
  // `below` empty.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) below /= parts[i];
  auto opened = folder.sub(below, create);
  if (!opened) return fail(opened.error().message);
  return std::move(*opened);
}

}  // namespace

// Searches the store's own drive first and the linked one second, and callers that take the first
// match rely on that order. Removed projects are returned too, so each caller has to test
// removed() where it matters.
Result<std::vector<q::Resource>> Store::project_resources(const std::string& owner) {
  std::vector<std::string> drives{drive};
  if (auto linked_drive = linked.find(owner); linked_drive != linked.end()) drives.push_back(linked_drive->second);
  std::vector<q::Resource> found;
  for (const auto& searched : drives) {
    for (auto& resource : children_in_full(*db, searched, ns::GAME_PROJECT)) {
      if (projects::text_of(resource, ns::OWNER) == owner) found.push_back(std::move(resource));
    }
  }
  return found;
}

Result<std::vector<Project>> Store::projects(const std::string& owner) {
  auto resources = project_resources(owner);
  if (!resources) return std::unexpected(resources.error());
  std::vector<Project> list;
  for (const auto& resource : *resources)
    if (!removed(resource)) list.push_back(projects::project_of(owner, resource));
  // Ordered by title, with the id deciding between equal titles. The sort is stable, so entries
  // equal in both stay in drive order, the store's own drive first.
  std::stable_sort(list.begin(), list.end(), [](const Project& a, const Project& b) {
    return std::tie(a.title, a.id) < std::tie(b.title, b.id);
  });
  // std::unique compares neighbours only, so it has to follow the sort; of a run with the same id
  // the first entry stays.
  list.erase(std::unique(list.begin(), list.end(), [](const Project& a, const Project& b) { return a.id == b.id; }),
             list.end());
  return list;
}

Result<q::Resource> Store::project_resource(const std::string& owner, const std::string& id) {
  auto resources = project_resources(owner);
  if (!resources) return std::unexpected(resources.error());
  for (auto& resource : *resources) {
    if (!removed(resource) && projects::text_of(resource, ns::PROJECT_ID) == id) return std::move(resource);
  }
  return fail(no_project(owner, id));
}

// Removed files are included, so that save_files can bring one back instead of creating a second
// resource for its path. A resource without a path is left out, and when two share a path the
// later one wins.
Result<std::map<std::string, q::Resource>> Store::files_of(const std::string& project) {
  std::map<std::string, q::Resource> files;
  for (auto& resource : children_in_full(*db, project, ns::PROJECT_FILE)) {
    if (auto path = projects::text_of(resource, ns::PATH)) files.insert_or_assign(std::move(*path), std::move(resource));
  }
  return files;
}

// The live view of files_of: removed files are dropped, and a file with no stored text reads as
// empty but still counts as a file.
Result<projects::Files> Store::texts_of(const std::string& project) {
  auto files = files_of(project);
  if (!files) return std::unexpected(files.error());
  projects::Files texts;
  for (const auto& [path, resource] : *files) {
    if (!removed(resource)) texts.emplace(path, projects::text_of(resource, ns::TEXT).value_or(""));
  }
  return texts;
}

Result<bool> Store::has_files(const std::string& project) {
  auto texts = texts_of(project);
  if (!texts) return std::unexpected(texts.error());
  return !texts->empty();
}

// Makes the project's stored files match `files` and returns how many were created, changed or
// removed. With a.lua and b.lua stored, saving an unchanged a.lua and a new c.lua creates c.lua,
// removes b.lua and returns 2. The caller must flush.
Result<std::uint64_t> Store::save_files(const std::string& project, const projects::Files& files) {
  auto existing = files_of(project);
  if (!existing) return std::unexpected(existing.error());
  std::uint64_t count = 0;
  for (const auto& [path, text] : files) {
    // Taking the entry out of `existing` is what leaves only the files absent from `files` for the
    // last loop.
    auto stored = existing->extract(path);
    if (!stored) {
      auto created = db->create_resource(ns::PROJECT_FILE, project, path,
                                         {{std::string(ns::PATH), q::Value::string(path)},
                                          {std::string(ns::TEXT), q::Value::string(text)}});
      if (!created) return quillet(created.error());
      ++count;
      continue;
    }
    q::Resource& resource = stored.mapped();
    // The text alone is not enough: a removed file is stored with an empty text, so an empty file
    // that comes back would look unchanged and stay removed.
    if (projects::text_of(resource, ns::TEXT) == text && !removed(resource)) continue;
    if (auto saved = set_and_save(*db, resource, {{ns::TEXT, q::Value::string(text)}, {ns::REMOVED, q::Value::boolean(false)}});
        !saved)
      return std::unexpected(saved.error());
    ++count;
  }
  // What is left is no longer in the folder. It is marked and emptied rather than deleted, and
  // keeps its path, so a later save finds it again. Those already marked are skipped and not
  // counted twice.
  for (auto& [path, resource] : *existing) {
    if (removed(resource)) continue;
    if (auto saved = set_and_save(*db, resource, {{ns::REMOVED, q::Value::boolean(true)}, {ns::TEXT, q::Value::string("")}});
        !saved)
      return std::unexpected(saved.error());
    ++count;
  }
  return count;
}

// The folder's own game.toml decides which project is saved: its id is looked up among the owner's
// projects, and one is created when none has it. A folder without a valid id fails before anything
// is stored. The returned count covers files only, not a changed title.
Result<std::pair<Project, std::uint64_t>> Store::save_project(const std::string& owner, const fs::path& folder) {
  auto files = projects::read_folder(folder);
  if (!files) return std::unexpected(files.error());
  auto identity = projects::identity(*files);
  if (!identity) return std::unexpected(identity.error());
  auto resources = project_resources(owner);
  if (!resources) return std::unexpected(resources.error());
  std::string subject;
  auto found = std::find_if(resources->begin(), resources->end(), [&](const q::Resource& resource) {
    return projects::text_of(resource, ns::PROJECT_ID) == identity->id;
  });
  if (found != resources->end()) {
    subject = found->subject().to_string();
    if (projects::text_of(*found, ns::PROJECT_TITLE) != identity->title) {
      if (auto saved = set_and_save(*db, *found, {{ns::PROJECT_TITLE, q::Value::string(identity->title)}}); !saved)
        return std::unexpected(saved.error());
    }
  } else {
    // A new project goes into the owner's linked drive, or into the store's own when the owner has
    // none.
    auto linked_drive = linked.find(owner);
    const std::string& parent = linked_drive != linked.end() ? linked_drive->second : drive;
    auto created = db->create_resource(ns::GAME_PROJECT, parent, identity->title,
                                       {{std::string(ns::OWNER), q::Value::string(owner)},
                                        {std::string(ns::PROJECT_ID), q::Value::string(identity->id)},
                                        {std::string(ns::PROJECT_TITLE), q::Value::string(identity->title)}});
    if (!created) return quillet(created.error());
    subject = std::move(*created);
  }
  auto count = save_files(subject, *files);
  if (!count) return std::unexpected(count.error());
  if (auto flushed = db->flush(); !flushed) return quillet(flushed.error());
  // Read back from the store, as a new project is known here only by its subject.
  auto resource = db->get_resource(q::Subject::from_raw(subject));
  if (!resource) return quillet(resource.error());
  return std::make_pair(projects::project_of(owner, *resource), *count);
}

Result<std::uint64_t> Store::fill_mod(const std::string& owner, const std::string& id, const fs::path& base) {
  auto resource = project_resource(owner, id);
  if (!resource) return std::unexpected(resource.error());
  Project project = projects::project_of(owner, *resource);
  auto stored = texts_of(project.subject);
  if (!stored) return std::unexpected(stored.error());
  // Makes repeated calls harmless: refresh_projects calls this on each pass, and a mod that has
  // files is left as it is. Removed files do not count, so a mod with no others is filled again.
  if (!stored->empty()) return 0;
  auto files = projects::read_folder(base);
  if (!files) return std::unexpected(files.error());
  auto toml = files->find("game.toml");
  if (toml == files->end()) return fail("The game has no game.toml");
  // The copied game.toml still carries the base game's id, and save_project finds projects by that
  // id: left alone, later edits to the mod would be saved into the base game. An id or title that
  // set_toml refuses ends the call before any file is stored.
  auto with_id = projects::set_toml(toml->second, "id", project.id);
  if (!with_id) return std::unexpected(with_id.error());
  auto with_title = projects::set_toml(*with_id, "title", project.title);
  if (!with_title) return std::unexpected(with_title.error());
  toml->second = std::move(*with_title);
  auto count = save_files(project.subject, *files);
  if (!count) return count;
  if (auto flushed = db->flush(); !flushed) return quillet(flushed.error());
  return count;
}

// Brings the cache folder in line with the stored files and returns how many differed. The project
// is looked up through projects(), so a removed one fails here.
Result<std::uint64_t> Store::write_project(const std::string& owner, const std::string& id, const fs::path& cache,
                                           const fs::path& below) {
  auto list = projects(owner);
  if (!list) return std::unexpected(list.error());
  auto project = std::find_if(list->begin(), list->end(), [&](const Project& p) { return p.id == id; });
  if (project == list->end()) return fail(no_project(owner, id));
  // Every folder under the cache is opened without following links, so a
  // link planted in the cache never sends a write outside it.
  auto folder = platform::BeneathFolder::open(cache, below, true);
  if (!folder) return fail(folder.error().message);
  // A folder that cannot be read counts as empty: every stored file with a plain path is then
  // written, and none is deleted.
  auto found = projects::read_folder(cache / below).value_or(projects::Files{});
  auto stored = texts_of(project->subject);
  if (!stored) return std::unexpected(stored.error());
  std::uint64_t changed = 0;
  for (const auto& [path, text] : *stored) {
    auto parts = projects::plain_parts(path);
    if (!parts) {
      store_log().warn({{"path", path}, {"project", id}, {"owner", owner}}, "project file outside its folder skipped");
      continue;
    }
    // The entry is extracted even when its text differs, which keeps the file about to be
    // rewritten out of the deletion loop below.
    if (auto was = found.extract(path); was && was.mapped() == text) continue;
    auto parent = parent_of(*folder, *parts, true);
    if (!parent) return std::unexpected(parent.error());
    if (auto written = parent->replace(parts->back(), temporary_name(), text); !written)
      return fail(written.error().message);
    ++changed;
  }
  // Left over are files on disk that the store does not have. read_folder reports only the kept
  // text types and skips dot names, so an image in the folder, for example, is not touched.
  for (const auto& [path, text] : found) {
    auto parts = projects::plain_parts(path);
    if (!parts) continue;
    // Opened without creating, since a deletion should not make folders.
    if (auto parent = parent_of(*folder, *parts, false)) (void)parent->remove(parts->back());
    ++changed;
  }
  return changed;
}

}  // namespace joviad::store
