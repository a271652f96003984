#pragma once
// The start-up migrations an opening runs to bring an older file up to date.
// Each decides from its own markers in the meta table whether it is due and
// keeps its progress there, so an opening that stops part-way resumes.
// This base runs the real ones; tests replace them through
// Db::set_migrations.

#include <cstddef>
#include <cstdint>

#include "quillet/base/errors.hpp"

namespace quillet {

class Db;

// Where a migration stands after one step.
struct MigrationProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool finished = true;
};

class StartupMigrations {
 public:
  virtual ~StartupMigrations() = default;

  // Identifier spellings made canonical.
  virtual Status migrate_canonical_scheme_if_needed(Db& db);
  // Index rows rebuilt in the current key layout.
  virtual Status migrate_index_keys(Db& db);
  // Old chat messages moved into chat logs, `budget` messages at a time.
  virtual Result<bool> message_migration_pending(Db& db);
  virtual Result<MigrationProgress> migrate_messages_step(Db& db, std::size_t budget);
  // Old AI conversations moved into chat logs, `budget` messages at a time.
  virtual Result<bool> ai_chat_migration_pending(Db& db);
  virtual Result<MigrationProgress> migrate_ai_chats_step(Db& db, std::size_t budget);
};

}  // namespace quillet
