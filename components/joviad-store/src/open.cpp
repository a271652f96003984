// Opening the player store: the database file, the host agent, the store's
// own keys, the save schemas and the record index.
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "joviad/store/store.hpp"
#include "json/read.hpp"
#include "log.hpp"
#include "schemas.hpp"
#include "platform/atomic_file.hpp"
#include "platform/read_file.hpp"
#include "platform/utf8.hpp"
#include "quillet/kv/file_kv_store.hpp"
#include "quillet/kv/trees.hpp"
#include "quillet/resources/schema.hpp"
#include "quillet/base/urls.hpp"
#include "quillet/identity/agents.hpp"

namespace joviad::store {

namespace {

using namespace std::chrono_literals;
namespace q = ::quillet;

constexpr int kAlreadyOpenRetries = 50;
constexpr auto kRetryPause = 100ms;
constexpr auto kDurableFlush = 100ms;

constexpr std::size_t kSecretLimit = 64 * 1024;

const std::string kNameProperty = std::string(q::urls::VOCABULARY_ORIGIN) + "/properties/name";

std::unexpected<Error> os_error(const std::string& what, int code) {
  return std::unexpected(Error{what + ": " + std::strerror(code)});
}

// One attempt at the database: the file, the library's opening sequence,
// the durable flush.
Result<std::unique_ptr<q::Db>> open_database(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(Error{"Failed to create database directory " + dir.string() + ": " + ec.message()});
  auto opened = q::db::FileKvStore::new_file_with_policy((dir / "quillet.db").string(), q::db::kDefaultCompactionPolicy);
  if (!opened) return quillet(opened.error());
  auto db = q::Db::from_kv(dir, opened->store, std::nullopt);
  if (const auto* record = std::get_if<q::db::CompactionRecord>(&opened->compaction)) {
    if (auto recorded = db->record_compaction(*record); !recorded)
      store_log().warn("Could not record the startup compaction: {}", recorded.error().display());
  }
  auto ready = q::Db::open(std::move(db));
  if (!ready) return quillet(ready.error());
  (*ready)->spawn_durable_flush(kDurableFlush);
  return std::move(*ready);
}

// The database, retried while another process still holds the file.
Result<std::unique_ptr<q::Db>> open_database_retrying(const std::filesystem::path& dir) {
  store_log().info("opening the player store database in \"{}\"", dir.string());
  for (int retries = 0;; ++retries) {
    auto db = open_database(dir);
    if (db) return db;
    if (retries >= kAlreadyOpenRetries || db.error().text.find("already open") == std::string::npos) return db;
    std::this_thread::sleep_for(kRetryPause);
  }
}

// The secret's text: none when the file does not exist; an error when it
// exists but cannot be read.
Result<std::optional<std::string>> read_secret(const std::filesystem::path& path) {
  auto text = platform::read_file(path, kSecretLimit);
  if (text) return std::move(*text);
  if (text.error().os_code == ENOENT) return std::nullopt;
  if (text.error().os_code == EFBIG)
    return std::unexpected(Error{path.string() + " is too large to be an agent secret", true});
  return os_error("could not read " + path.string(), text.error().os_code);
}

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The agent of an existing secret; its drive is the active one, else its
// private drive.
Result<std::string> load_agent(q::Db& db, std::string_view secret) {
    // A secret that does not hold an agent stays so until someone changes the
  // file: opening again would fail the same way.
  if (secret.empty()) return std::unexpected(Error{"the agent secret is empty", true});
  if (auto agent = q::Agent::from_secret(secret); !agent) {
    Error error = quillet(agent.error()).error();
    error.refused = true;
    return std::unexpected(std::move(error));
  }
  if (auto loaded = db.load_agent_from_secret(secret); !loaded) return quillet(loaded.error());
  if (auto active = db.get_active_drive()) return *active;
  auto drive = db.ensure_private_drive();
  if (!drive) return quillet(drive.error());
  return *drive;
}

// A new host agent with its private drive, written to agent.secret.
Result<std::string> create_agent(q::Db& db, const std::filesystem::path& secret_path) {
  auto agent = db.create_agent(std::string(kAgentName));
  if (!agent) return quillet(agent.error());
  db.set_default_agent(*agent);
  auto drive = db.ensure_private_drive();
  if (!drive) return quillet(drive.error());
  if (auto active = db.set_active_drive(*drive); !active) return quillet(active.error());
  if (auto resource = db.get_resource(q::Subject::from_raw(*drive))) {
    if (auto named = resource->set_unsafe(kNameProperty, q::Value::string(std::string(kAgentName) + "'s Drive"));
        !named)
      return quillet(named.error());
    if (auto stored = db.add_resource_opts(*resource, false, true, true); !stored) return quillet(stored.error());
  }
  agent->initial_drive = q::Subject::from_raw(*drive);
  db.set_default_agent(*agent);
  auto resource = agent->to_resource();
  if (!resource) return quillet(resource.error());
  if (auto stored = db.add_resource_opts(*resource, false, true, true); !stored) return quillet(stored.error());
  auto secret = agent->build_secret();
  if (!secret) return quillet(secret.error());
  // A fresh temporary (0600, exclusive), synced, renamed over the secret,
  // and the folder synced: the secret is never readable by others, never
  // half written.
  if (auto written = platform::replace_file(secret_path, *secret, {.mode = 0600}); !written)
    return std::unexpected(Error{written.error().message});
  if (auto flushed = db.flush(); !flushed) return quillet(flushed.error());
  return *drive;
}

std::map<std::string, std::string> read_links(q::Db& db) {
  std::map<std::string, std::string> links;
  auto bytes = db.kv_store()->get(q::db::Tree::PluginMeta, kLinkedDrivesKey);
  if (!bytes || !*bytes) return links;
  auto parsed = json::from_text<std::map<std::string, std::string>>(**bytes);
  if (!parsed) return links;
  return std::move(*parsed);
}

std::optional<std::string> read_schema_drive(q::Db& db) {
  auto bytes = db.kv_store()->get(q::db::Tree::PluginMeta, kSchemaDriveKey);
  if (!bytes || !*bytes || !platform::utf8::is_valid(**bytes)) return std::nullopt;
  return **bytes;
}

// The store's own classes, kept in the database: a save's class checks
// then find them locally instead of asking their origin, which does not
// serve them, on every commit. Ones already stored are left alone.
Status register_classes(q::Db& db) {
  struct Own {
    std::string_view subject;
    std::string_view shortname;
    std::string_view description;
  };
  static constexpr Own kClasses[] = {
      {ns::PLAYER_GAME, "player-game", "One owner's saved match settings and saved progress for one game."},
      {ns::GAME_SCHEMA, "game-schema", "One game's save schema."},
      {ns::GAME_PROJECT, "game-project", "A player's game project."},
      {ns::PROJECT_FILE, "project-file", "One file of a game project."},
  };
  for (const auto& own : kClasses) {
    if (db.has_stored_resource(q::Subject::from_raw(own.subject))) continue;
    q::Class record;
    record.subject = std::string(own.subject);
    record.shortname = std::string(own.shortname);
    record.description = std::string(own.description);
    auto resource = record.to_resource();
    if (!resource) return quillet(resource.error());
    if (auto stored = db.add_resource_opts(*resource, false, false, false); !stored) return quillet(stored.error());
  }
  return {};
}

}  // namespace

Result<Store> Store::open(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(Error{"could not create " + dir.string() + ": " + ec.message()});
  const auto secret_path = dir / "agent.secret";

  auto db = open_database_retrying(dir);
  if (!db) return std::unexpected(db.error());

  auto secret = read_secret(secret_path);
  if (!secret) return std::unexpected(secret.error());
  auto drive = *secret ? load_agent(**db, trim(**secret)) : create_agent(**db, secret_path);
  if (!drive) return std::unexpected(drive.error());
  if (auto registered = register_classes(**db); !registered) return std::unexpected(registered.error());

  Store store;
  store.db = std::move(*db);
  // Room for what twelve players' records take once each was saved a
  // thousand times, so that a household saving in turn goes on from each
  // record's kept document instead of opening it again.
  store.db->document_cache().set_max_bytes(kKeptDocumentBytes);
  store.drive = std::move(*drive);
  store.linked = read_links(*store.db);
  store.schema_drive = read_schema_drive(*store.db);
  store.schemas = schema::read_all(*store.db, store.schema_drive);

  if (auto scanned = store.scan(store.drive); !scanned) return std::unexpected(scanned.error());
  std::set<std::string> drives;
  for (const auto& [owner, linked] : store.linked) drives.insert(linked);
  for (const auto& linked : drives) {
    if (auto scanned = store.scan(linked); !scanned) return std::unexpected(scanned.error());
  }
  store_log().info({{"dir", dir.string()}, {"records", store.records.size()}}, "player store open");
  return store;
}

}  // namespace joviad::store
