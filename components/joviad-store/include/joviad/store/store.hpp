// The player store: one linked-data store in a folder of its own that keeps,
// per player (owner key) and game, the saved match settings and the saved
// progress as one record, signed by the host's own agent.
//
// A Store is used by one thread at a time: the daemon's start-up, then the
// store task alone (see task.hpp). Every write ends with a durable flush.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "joviad/protocol/saved_data.hpp"
#include "joviad/protocol/settings.hpp"
#include "joviad/store/error.hpp"
#include "joviad/store/projects.hpp"
#include "joviad/store/vocabulary.hpp"
#include "platform/data_dir.hpp"
#include "quillet/identity/agents.hpp"
#include "quillet/db/db.hpp"
#include "quillet/base/errors.hpp"
#include "quillet/resources/resources.hpp"

namespace joviad::store {

// A linked-data error as the store reports it (its display text).
std::unexpected<Error> quillet(const quillet::QuilletError& error);

// The per-user data folder (see platform::user_data_dir); none when no
// variable names one.
std::optional<std::filesystem::path> data_root(const platform::EnvLookup& env = platform::process_env);
// The store's folder: JOVIAD_STORE when set, else "joviad/store" in the
// per-user data folder; none when neither is known.
std::optional<std::filesystem::path> default_dir(const platform::EnvLookup& env = platform::process_env);

// The Integer held in /ns/dataRevision; 0 when missing or of another kind.
std::int64_t revision(const quillet::Resource& resource);
std::int64_t revision(const quillet::PropVals& properties);
// Whether a record's property holds a member of its progress stored by a
// save schema: any property but the library's own and the record's owner,
// game, settings, data and revision.
bool save_field(std::string_view property);
// Whether a record's property is part of its progress: /ns/data,
// /ns/dataRevision or a save field.
bool progress_property(std::string_view property);
// A JSON text the store wrote into a property (/ns/data, /ns/settings), as
// written. Read from the resource's state document, since a plain string
// value is read there by its looks: "[]" or ["a"] would come back as a list
// of references.
std::optional<std::string> stored_text(const quillet::Resource& resource, std::string_view property);
// The children of `parent` of a class, each read in full: a shallow read has
// no state document, and without it a stored text such as "[]", ["a"] or
// "did:qd:abc" reads as a list of links or a link, and gives another text
// back (see stored_text). A child whose full read fails comes as read.
std::vector<quillet::Resource> children_in_full(quillet::Db& db, std::string_view parent, std::string_view class_url);
// True when the resource's parent, as text, is exactly `drive`.
bool subject_drive_is(const quillet::Resource& resource, std::string_view drive);

// One property change of a write: a value sets the property, none removes it.
using Change = std::pair<std::string, std::optional<quillet::Value>>;
using Changes = std::vector<Change>;
// Property URL -> datatype tag of a record's state document.
using DatatypeTags = std::map<std::string, std::string>;
// (owner, game) pairs.
using OwnerGame = std::pair<std::string, std::string>;

// Everything stored for some owners: owner -> game -> settings, and
// owner -> game -> progress.
struct Saved {
  protocol::NestedSettingsMap settings;
  protocol::PlayerDataMap data;
  friend bool operator==(const Saved&, const Saved&) = default;
};

// What the store's database keeps of the documents it read and wrote lately
// (see quillet::db::DocumentCache), at most.
inline constexpr std::size_t kKeptDocumentBytes = std::size_t{40} << 20;

// The name of a newly created host agent.
inline constexpr std::string_view kAgentName = "Tavelo host";

class Store {
 public:
  // Opens the store in `dir`, creating what is missing: the database file
  // quillet.db (retried while another process holds it, 50 times 100 ms
  // apart), the host agent kept in agent.secret (written 0600 through a
  // fresh temporary and a rename), its private drive, the linked drives,
  // the save schemas and the record index. An agent.secret that exists but
  // cannot be read, is empty or does not decode makes opening fail: the
  // host's identity is never replaced behind its back.
  static Result<Store> open(const std::filesystem::path& dir);

  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;
  ~Store();

  // Writes one owner's record for a game: applies the changes in order to
  // the indexed record, or creates the record (in the owner's linked drive,
  // else the store's own) with the changes that carry a value. Then flushes
  // (see flush_writes).
  Status put(const std::string& owner, const std::string& game, Changes changes);
  // As above, with the changes made from the datatype tags the record's
  // state document holds before the write and the properties the record
  // holds (none of either for a new record).
  Status put(const std::string& owner, const std::string& game,
             const std::function<Changes(const DatatypeTags& tags, const std::vector<std::string>& held)>& make_changes);
  // The owner's settings for a game, as one compact JSON object.
  Status put_settings(const std::string& owner, const std::string& game, const protocol::SettingsMap& values);
  // The owner's progress for a game: split by the game's save schema when
  // the store has one, the rest as JSON text in /ns/data, the revision.
  Status put_data(const std::string& owner, const std::string& game, const protocol::SavedPlayerData& saved);
  // Brings the record index up to date with the drive's player-game
  // records (the higher revision wins, then the smaller subject); the pairs
  // seen, one per record. A record whose progress was saved on several
  // hosts at once, and merged, is given the progress of its newest revision
  // by an edit of this store (noted in `settled`).
  Result<std::vector<OwnerGame>> scan(std::string_view drive);
  // Makes `drive` the owner's linked drive and moves the owner's records
  // into it: newer local progress is copied, settings merged (the drive's
  // values win), local copies in the store's own drive destroyed.
  Status link_from(const std::string& from, const std::string& to, const std::string& drive);
  // The linked drives as a JSON object under "joviad:linked-drives", flushed.
  Status save_links();
  // Everything stored, read through the record index. A record that cannot
  // be read is logged and left out; unreadable texts are logged and skipped.
  // The documents opened to read them are not kept.
  Saved load();
  // Lets go of what is kept to make the next writes cheaper (the database's
  // documents, the store file's page caches and idle connections, and what
  // this thread kept for its next save: the CRDT library's exports and
  // encoded histories, compressors, text buffers) and asks for the freed
  // memory to go back to the system: for when no write is expected soon, on
  // the thread that writes. The next write of each record opens its
  // document again.
  void let_go();
  // --- players' projects (see projects.hpp) ---------------------------------
  // The owner's /ns/GameProject resources whose /ns/owner is exactly the
  // owner key: those in the store's own drive, then those in the owner's
  // linked drive.
  Result<std::vector<quillet::Resource>> project_resources(const std::string& owner);
  // The owner's projects not marked removed, by title then id; a project
  // right after one of the same id is left out.
  Result<std::vector<Project>> projects(const std::string& owner);
  // The first of the owner's projects not marked removed with this id;
  // "{owner} has no project {id}" when there is none.
  Result<quillet::Resource> project_resource(const std::string& owner, const std::string& id);
  // The project's /ns/ProjectFile resources by path (the last one found wins).
  Result<std::map<std::string, quillet::Resource>> files_of(const std::string& project);
  // The project's current files: path -> text, removed ones left out.
  Result<projects::Files> texts_of(const std::string& project);
  Result<bool> has_files(const std::string& project);
  // Brings the project's file resources in line with `files`: new files are
  // created, changed or returning ones rewritten, missing ones marked
  // removed with an empty text. The number of resources created or changed.
  Result<std::uint64_t> save_files(const std::string& project, const projects::Files& files);
  // Saves a project folder into the owner's projects (made in the owner's
  // linked drive, else the store's own, when its id is new), flushes, and
  // gives the project as stored with the number save_files gave.
  Result<std::pair<Project, std::uint64_t>> save_project(const std::string& owner, const std::filesystem::path& folder);
  // Fills a mod project that has no files yet from its base game's folder,
  // with id and title set in its game.toml; the number of files saved.
  Result<std::uint64_t> fill_mod(const std::string& owner, const std::string& id, const std::filesystem::path& base);
  // Mirrors the project's stored files into `cache`/`below` (created as
  // needed, never through a symbolic link): changed files written through a
  // temporary sibling, files no longer stored removed. The number of files
  // written or removed.
  Result<std::uint64_t> write_project(const std::string& owner, const std::string& id,
                                      const std::filesystem::path& cache, const std::filesystem::path& below);

  // The host agent's subject; none without a default agent.
  std::optional<std::string> agent() const;
  // A copy of the host agent, which signs what the store sends to a hub.
  Result<quillet::Agent> signer() const;

  std::unique_ptr<quillet::Db> db;
  std::string drive;                            // the store's own drive
  std::map<std::string, std::string> linked;    // owner -> drive
  std::map<OwnerGame, std::string> records;     // (owner, game) -> record subject
  std::optional<std::string> schema_drive;
  std::map<std::string, schema::SaveSchema> schemas;  // game -> save schema
  std::optional<std::chrono::steady_clock::time_point> schemas_synced;
  // Pairs whose record could not be read by load(): their progress is
  // written only over an older stored revision.
  std::set<OwnerGame> unreadable;
  // Pairs whose record scan() gave its newest revision's progress by an
  // edit the hub has yet to get; the store task takes them to sync them.
  std::set<OwnerGame> settled;
  // False: put() leaves its commit to be made durable by a later flush (the
  // next write's, or the database's durable flush within 100 ms). A commit
  // outlives the process at once; the flush is what outlives a power cut.
  bool flush_writes = true;

 private:
  Store() = default;
};

// Meta keys of the store's own.
inline constexpr std::string_view kLinkedDrivesKey = "joviad:linked-drives";
inline constexpr std::string_view kSchemaDriveKey = "joviad:schema-drive";

namespace schema {
// Takes a progress document apart: the members the schema stores as typed
// properties (in name order), and the rest as an object. A document that is
// not an object is all rest. `tags` are the datatype tags the record's state
// document holds already: a tag stays when a value of a kind without one
// replaces its property's value, and is then applied to that value on loading.
std::pair<std::vector<std::pair<std::string, quillet::Value>>, json::Value> split(const json::Value& save,
                                                                                   const SaveSchema& schema,
                                                                                   const DatatypeTags& tags = {});
// Puts a document back together from the rest and the field properties;
// none when nothing at all is there.
std::optional<json::Value> join(const quillet::Resource& resource, std::optional<json::Value> rest,
                                const SaveSchema& schema);
// The properties a write of `values` makes stale through lenses.
std::vector<std::string> superseded(quillet::Db& db, const std::vector<std::pair<std::string, quillet::Value>>& values);
}  // namespace schema

// Moves the old player-settings.json into the store once, then renames it
// to "player-settings.json.migrated". A missing file is no error.
Status migrate_settings_file(Store& store, const std::filesystem::path& path);

}  // namespace joviad::store
