#include "quillet/kv/file_kv_store.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kv_batch.hpp"
#include "quillet/kv/compressed_kv.hpp"
#include "quillet/kv/memory_kv_store.hpp"
#include "row_counts.hpp"
#include "platform/file_lock.hpp"
#include "platform/thread.hpp"
#include "kv_log.hpp"
#include "sqlite_connection.hpp"

namespace quillet::db {

using detail::bind_bytes;
using detail::column_bytes;
using detail::Connection;
using detail::kEngine;
using detail::PlainSql;
using detail::StmtScope;
using detail::TableSql;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBusyTimeoutMs = 5000;
// Pages of the write-ahead log that start a checkpoint (SQLite's default is
// 1,000, about 4 MiB), and the size the log is cut back to once checkpointed.
// The log goes past its checkpoint size by the pages of the write that
// starts the checkpoint (a few hundred KiB for a large record), and a log cut
// back below that grows again before the next checkpoint: every growth
// takes new blocks of the file system, which the next sync writes out too.
// So the log keeps up to twice its checkpoint size and is written in place.
constexpr int kLogCheckpointPages = 256;
constexpr int kLogKeptBytes = 2 << 20;
constexpr const char* kFlushSentinel = "__flush_sentinel__";

QuilletError step_error(std::string_view label, std::string_view text) {
  return detail::step_error(kEngine, label, text);
}

std::string table_error_text(Connection& conn, Tree tree) {
  if (tree_index(tree) >= kTreeCount) {
    return fmt::format("no such table number {}", tree_index(tree));
  }
  return conn.error_text();
}

// Step labels of one transaction write: the ordinary batch write, or the
// durable write of the flush sentinel.
struct WriteLabels {
  std::string_view begin;
  std::string_view open_table;
  std::string_view insert;
  std::string_view remove;
  std::string_view commit;
};
constexpr WriteLabels kBatchLabels{"write tx", "open table", "batch insert", "batch remove",
                                   "commit batch"};
constexpr WriteLabels kFlushLabels{"flush begin_write", "flush open table", "flush sentinel",
                                   "flush sentinel", "flush commit"};

// Creates the store's folder (0700) when missing.
Status create_folder(const std::string& path) {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty() || std::filesystem::exists(folder, ec)) return {};
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  if (::chmod(folder.c_str(), 0700) != 0) return fail(std::strerror(errno));
  return {};
}

// Creates the file with mode 0600 (or narrows an older file to it): it holds
// private key material.
Status create_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::strerror(errno));
  int rc = ::fchmod(fd, 0600);
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(std::strerror(err));
  return {};
}

// Rows added (positive) or removed per leading key part, over one write
// transaction, for the tables that keep prefix counts. A batch touches few
// parts, so a list searched from its end serves.
struct PrefixDeltas {
  struct Item {
    Tree tree;
    std::string_view prefix;  // into the operation's key
    std::int64_t delta;
  };
  std::vector<Item> items;

  void add(const Operation& op, std::int64_t delta) {
    const std::size_t size = counted_prefix_size(op.tree);
    if (size == 0 || op.key.size() < size || delta == 0) return;
    const std::string_view prefix = std::string_view(op.key).substr(0, size);
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      if (it->tree == op.tree && it->prefix == prefix) {
        it->delta += delta;
        return;
      }
    }
    items.push_back({op.tree, prefix, delta});
  }
};

}  // namespace

namespace {

// A mutex that knows whether the calling thread holds it, so that a read
// made while this thread writes (or reads on the writer) never tries to take
// it again.
class WriterMutex {
 public:
  void lock() {
    mutex_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  bool try_lock() {
    if (held_here() || !mutex_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void unlock() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }

 private:
  // Only the holder stores its own id, so a thread reads back its own id
  // exactly while it holds the mutex.
  bool held_here() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_;
};

}  // namespace

struct FileKvStore::Impl : std::enable_shared_from_this<FileKvStore::Impl> {
  std::string path;
  // Exclusive flock on "<path>.lock" for the life of the store. A separate
  // file is locked because closing any descriptor of the database file
  // itself would drop SQLite's own POSIX locks on it in this process.
  std::optional<platform::FileLock> lock;
  // The one writer connection; write_mutex admits one write transaction at a
  // time inside the process.
  WriterMutex write_mutex;
  std::unique_ptr<Connection> writer;
  // Idle read connections; each read takes one for the length of one
  // statement, which is its read transaction.
  std::mutex readers_mutex;
  std::vector<std::unique_ptr<Connection>> readers;
  detail::WriteBatch batch;
  detail::UnflushedFlag unflushed;
  detail::RowCounts counts;
  // Set once the opening has finished; only an opened store saves counts.
  bool opened = false;

  ~Impl() {
    readers.clear();
    save_counts();
    writer.reset();  // closing the last connection checkpoints the WAL
    lock.reset();
  }

  // A clean close saves the row counts durably, so the next opening need
  // not count the tables. A failure only costs that opening a count.
  void save_counts() {
    if (!opened) return;
    std::lock_guard guard(write_mutex);
    durably("write tx", [&]() -> Status {
      if (!writer->run(PlainSql::Begin) || !counts.save(*writer) || !writer->run(PlainSql::Commit)) {
        abandon(QuilletError());
      }
      return {};
    });
  }

  // Borrowed read connection, returned to the pool when dropped.
  struct Reader {
    Impl* owner;
    std::unique_ptr<Connection> conn;
    Reader(Impl* o, std::unique_ptr<Connection> c) : owner(o), conn(std::move(c)) {}
    Reader(Reader&&) = default;
    Reader& operator=(Reader&&) = delete;
    ~Reader() {
      if (conn) {
        std::lock_guard guard(owner->readers_mutex);
        owner->readers.push_back(std::move(conn));
      }
    }
    Connection* operator->() const { return conn.get(); }
  };

  Result<Reader> reader() {
    {
      std::lock_guard guard(readers_mutex);
      if (!readers.empty()) {
        Reader r{this, std::move(readers.back())};
        readers.pop_back();
        return r;
      }
    }
    std::string error;
    auto conn = std::make_unique<Connection>(
        path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, error);
    if (!conn->db()) return std::unexpected(step_error("read tx", error));
    sqlite3_busy_timeout(conn->db(), kBusyTimeoutMs);
    return Reader{this, std::move(conn)};
  }

  // One read statement on `tree`, prepared and reset; the callback binds,
  // steps and builds the result. With `writer_when_free`, for a statement
  // whose callback does not use the store again, it runs on the writer when
  // no write holds it: the writer never leaves a transaction open between
  // writes, so one statement on it reads what is committed, as a read
  // connection does, and its page cache still holds the rows it wrote last,
  // which a read connection has to read from the file again after every
  // write (a record read back for its next save is one).
  template <class T, class Run>
  Result<T> read(Tree tree, TableSql which, Run&& run, bool writer_when_free = false) {
    if (writer_when_free && write_mutex.try_lock()) {
      std::lock_guard guard(write_mutex, std::adopt_lock);
      // Not while a transaction is open (one a failed rollback left): the
      // statement would read what it holds.
      if (sqlite3_get_autocommit(writer->db())) {
        sqlite3_stmt* stmt = writer->table_stmt(tree, which);
        if (!stmt) return std::unexpected(step_error("open table", table_error_text(*writer, tree)));
        StmtScope scope(stmt);
        return run(stmt, *writer);
      }
    }
    auto r = reader();
    if (!r) return std::unexpected(r.error());
    sqlite3_stmt* stmt = (*r)->table_stmt(tree, which);
    if (!stmt) return std::unexpected(step_error("open table", table_error_text(*r->conn, tree)));
    StmtScope scope(stmt);
    return run(stmt, *r->conn);
  }

  // Rows of one query in its key order, read as they are taken: the
  // sequence holds a read connection, and with it one read transaction,
  // until it ends or is dropped. The first row is read at once, so the
  // sequence sees the file as it is when it is made. A row that cannot be
  // read ends the sequence with an error item rather than being left out.
  KvIter rows(Tree tree, TableSql which, std::string_view lower, std::string_view upper) {
    auto r = reader();
    if (!r) return KvIter::failed(r.error());
    sqlite3_stmt* stmt = (*r)->table_stmt(tree, which);
    if (!stmt) return KvIter::failed(step_error("open table", table_error_text(*r->conn, tree)));
    auto stream = std::make_shared<RowStream>(shared_from_this(), std::move(*r), stmt, lower, upper);
    bind_range(stmt, which, stream->lower, stream->upper);
    stream->ahead = step_row(stmt, *stream->reader.conn);
    return KvIter([stream]() { return stream->next(); });
  }

  // The keys of one query, in its key order, read in place within one
  // statement.
  Status visit_keys(Tree tree, TableSql which, std::string_view lower, std::string_view upper,
                    const KvStore::KeyVisitor& visit) {
    return read<void>(tree, which, [&](sqlite3_stmt* stmt, Connection& conn) -> Status {
      bind_range(stmt, which, lower, upper);
      while (true) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) return {};
        if (rc != SQLITE_ROW) return std::unexpected(step_error("scan entry", conn.error_text()));
        const void* data = sqlite3_column_blob(stmt, 0);
        const int size = sqlite3_column_bytes(stmt, 0);
        std::string_view key;
        if (data && size > 0) key = std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(size));
        if (!visit(key)) return {};
      }
    });
  }

  static void bind_range(sqlite3_stmt* stmt, TableSql which, std::string_view lower, std::string_view upper) {
    if (which != TableSql::All) bind_bytes(stmt, 1, lower);
    if (which == TableSql::Range || which == TableSql::KeysRange || which == TableSql::RangeDesc ||
        which == TableSql::KeysRangeDesc)
      bind_bytes(stmt, 2, upper);
  }

  // The one number of a stepped count statement, or none without a row.
  static Result<std::optional<std::uint64_t>> step_count(sqlite3_stmt* stmt, Connection& conn) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) return static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 0));
    if (rc == SQLITE_DONE) return std::nullopt;
    return std::unexpected(step_error("count", conn.error_text()));
  }

  // The next row of a stepped statement, an error item, or none at the end.
  static std::optional<KvItem> step_row(sqlite3_stmt* stmt, Connection& conn) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) return KvItem(KvPair(column_bytes(stmt, 0), column_bytes(stmt, 1)));
    if (rc == SQLITE_DONE) return std::nullopt;
    return KvItem(std::unexpected(step_error("scan entry", conn.error_text())));
  }

  // A statement being read row by row on a borrowed connection. The store's
  // state is kept alive with it; the statement is reset (ending its read
  // transaction) before the connection goes back to the pool.
  struct RowStream {
    std::shared_ptr<Impl> owner;
    Reader reader;
    sqlite3_stmt* stmt;
    std::string lower, upper;  // bound without copies: they live as long as the statement
    std::optional<KvItem> ahead;

    RowStream(std::shared_ptr<Impl> o, Reader r, sqlite3_stmt* s, std::string_view lo, std::string_view up)
        : owner(std::move(o)), reader(std::move(r)), stmt(s), lower(lo), upper(up) {}
    RowStream(const RowStream&) = delete;
    RowStream& operator=(const RowStream&) = delete;
    ~RowStream() { finish(); }

    void finish() {
      if (stmt) sqlite3_reset(stmt);
      stmt = nullptr;
    }
    std::optional<KvItem> next() {
      std::optional<KvItem> out = std::move(ahead);
      ahead.reset();
      if (out && out->has_value() && stmt) ahead = step_row(stmt, *reader.conn);
      if (!ahead) finish();
      return out;
    }
  };

  // Ends a failed write transaction; nothing of it is written.
  QuilletError abandon(QuilletError error) {
    if (!sqlite3_get_autocommit(writer->db())) writer->run(PlainSql::Rollback);
    return error;
  }

  // One write transaction over `operations`, under write_mutex. The stored
  // prefix counts change in the same transaction, by the rows each
  // operation really added or removed; the table row counts change in
  // memory once it commits.
  Status write(const std::vector<Operation>& operations, const WriteLabels& labels) {
    if (!writer->run(PlainSql::Begin)) {
      return std::unexpected(step_error(labels.begin, writer->error_text()));
    }
    detail::CountDeltas deltas{};
    PrefixDeltas prefix_deltas;
    for (const Operation& op : operations) {
      if (op.method == Method::Insert) {
        std::string_view value = op.value ? std::string_view(*op.value) : std::string_view();
        sqlite3_stmt* insert = writer->table_stmt(op.tree, TableSql::InsertNew);
        sqlite3_stmt* update = writer->table_stmt(op.tree, TableSql::Update);
        if (!insert || !update) {
          return std::unexpected(
              abandon(step_error(labels.open_table, table_error_text(*writer, op.tree))));
        }
        StmtScope insert_scope(insert);
        bind_bytes(insert, 1, op.key);
        bind_bytes(insert, 2, value);
        if (sqlite3_step(insert) != SQLITE_DONE) {
          return std::unexpected(abandon(step_error(labels.insert, writer->error_text())));
        }
        if (sqlite3_changes(writer->db()) == 1) {
          ++deltas[tree_index(op.tree)];
          prefix_deltas.add(op, 1);
          continue;
        }
        StmtScope update_scope(update);
        bind_bytes(update, 1, op.key);
        bind_bytes(update, 2, value);
        if (sqlite3_step(update) != SQLITE_DONE) {
          return std::unexpected(abandon(step_error(labels.insert, writer->error_text())));
        }
      } else {
        sqlite3_stmt* remove = writer->table_stmt(op.tree, TableSql::Delete);
        if (!remove) {
          return std::unexpected(
              abandon(step_error(labels.open_table, table_error_text(*writer, op.tree))));
        }
        StmtScope scope(remove);
        bind_bytes(remove, 1, op.key);
        if (sqlite3_step(remove) != SQLITE_DONE) {
          return std::unexpected(abandon(step_error(labels.remove, writer->error_text())));
        }
        const int removed = sqlite3_changes(writer->db());
        deltas[tree_index(op.tree)] -= removed;
        prefix_deltas.add(op, -removed);
      }
    }
    for (const auto& [tree, prefix, delta] : prefix_deltas.items) {
      if (delta == 0) continue;
      sqlite3_stmt* add = writer->table_stmt(tree, TableSql::PrefixCountAdd);
      if (!add) return std::unexpected(abandon(step_error(labels.open_table, writer->error_text())));
      StmtScope scope(add);
      bind_bytes(add, 1, prefix);
      sqlite3_bind_int64(add, 2, delta);
      if (sqlite3_step(add) != SQLITE_DONE) {
        return std::unexpected(abandon(step_error(labels.insert, writer->error_text())));
      }
    }
    if (!writer->run(PlainSql::Commit)) {
      return std::unexpected(abandon(step_error(labels.commit, writer->error_text())));
    }
    counts.apply(deltas);
    return {};
  }

  // Counts the rows under a kept prefix whose count is not stored yet (a new
  // prefix, or rows written before counts were kept) and stores the count,
  // under the write lock, so that no write slips between the count and the
  // first update of the stored count.
  Result<std::uint64_t> store_prefix_count(Tree tree, std::string_view prefix, std::string_view bound) {
    std::lock_guard guard(write_mutex);
    if (!writer->run(PlainSql::Begin)) return std::unexpected(step_error("write tx", writer->error_text()));
    sqlite3_stmt* store = writer->table_stmt(tree, TableSql::PrefixCountStore);
    sqlite3_stmt* get = writer->table_stmt(tree, TableSql::PrefixCountGet);
    if (!store || !get) return std::unexpected(abandon(step_error("open table", table_error_text(*writer, tree))));
    StmtScope store_scope(store);
    bind_bytes(store, 1, prefix);
    bind_bytes(store, 2, bound);
    if (sqlite3_step(store) != SQLITE_DONE) return std::unexpected(abandon(step_error("count", writer->error_text())));
    StmtScope get_scope(get);
    bind_bytes(get, 1, prefix);
    auto n = step_count(get, *writer);
    if (!n || !*n) return std::unexpected(abandon(n ? step_error("count", "not stored") : n.error()));
    const std::uint64_t counted = **n;
    sqlite3_reset(store);
    sqlite3_reset(get);
    if (!writer->run(PlainSql::Commit)) {
      return std::unexpected(abandon(step_error("commit count", writer->error_text())));
    }
    unflushed.mark();
    return counted;
  }

  // A write that does not wait for the disk (the connection's default).
  Status write_batch(const std::vector<Operation>& operations) {
    std::lock_guard guard(write_mutex);
    Status result = write(operations, kBatchLabels);
    if (result) unflushed.mark();
    return result;
  }

  // Runs `body` with the connection's commits durable, then restores the
  // non-durable default. Caller holds write_mutex.
  template <class Body>
  Status durably(std::string_view begin_label, Body&& body) {
    if (!writer->run(PlainSql::SyncFull)) {
      return std::unexpected(step_error(begin_label, writer->error_text()));
    }
    Status result = body();
    writer->run(PlainSql::SyncNormal);
    return result;
  }
};

FileKvStore::FileKvStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Row sequences may keep the file open after the store goes; the flush
// thread ends with the store itself.
FileKvStore::~FileKvStore() { impl_->unflushed.signal()->close(); }

Result<FileKvOpened> FileKvStore::new_file_with_policy(const std::string& path,
                                                       const CompactionPolicy& policy) {
  auto open_failed = [&](std::string_view text) {
    return fail(fmt::format("Failed to create the store at {}: {}", path, text));
  };
  auto started = Clock::now();
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  if (auto folder = create_folder(path); !folder) return open_failed(folder.error().message);
  auto lock = platform::FileLock::try_lock(path + ".lock");
  if (!lock) {
    return open_failed(lock.error().kind == platform::ErrorKind::locked
                           ? "Database already open. Cannot acquire lock."
                           : lock.error().message);
  }
  impl->lock.emplace(std::move(*lock));
  // Only the lock holder touches the file itself: closing a descriptor of it
  // while another store of this process has it open would drop that store's
  // SQLite locks.
  if (auto file = create_file(path); !file) return open_failed(file.error().message);
  std::string error;
  impl->writer = std::make_unique<Connection>(
      path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, error);
  if (!impl->writer->db()) return open_failed(error);
  Connection& writer = *impl->writer;
  sqlite3_busy_timeout(writer.db(), kBusyTimeoutMs);
  // The log is copied into the file (checkpointed) once it holds about
  // kLogCheckpointPages pages (a MiB), and cut back to kLogKeptBytes after,
  // so it never takes more than about 2 MiB beside the file.
  if (!writer.exec("PRAGMA journal_mode = WAL") || !writer.run(PlainSql::SyncNormal) ||
      !writer.exec(fmt::format("PRAGMA wal_autocheckpoint = {}", kLogCheckpointPages)) ||
      !writer.exec(fmt::format("PRAGMA journal_size_limit = {}", kLogKeptBytes))) {
    return open_failed(writer.error_text());
  }
  auto opened = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started);
  detail::kv_log(detail::KvLogLevel::Debug, fmt::format("Opened store file {} in {}", path,
                                               compaction::format_duration(opened)));

  SqliteCompactionTarget target(writer.db(), path);
  CompactionOutcome outcome = compaction::run_startup_policy(target, path, opened, policy);

  auto tables_started = Clock::now();
  // A durable commit: the tables exist on disk before the store serves.
  Status created = [&]() -> Status {
    if (!writer.run(PlainSql::SyncFull) || !writer.run(PlainSql::Begin)) {
      return fail("Failed to begin write tx: " + writer.error_text());
    }
    // A table that cannot be created or dropped here reports its error at
    // its first use.
    for (std::uint8_t t : kTreeCreationOrder) {
      std::string_view name = kTreeNames[t];
      writer.exec(fmt::format(
          "CREATE TABLE IF NOT EXISTS \"{}\"(k BLOB PRIMARY KEY NOT NULL, v BLOB NOT NULL) WITHOUT ROWID",
          name));
    }
    writer.exec(fmt::format(
        "CREATE TABLE IF NOT EXISTS {}(t INTEGER NOT NULL, p BLOB NOT NULL, n INTEGER NOT NULL, "
        "PRIMARY KEY(t, p)) WITHOUT ROWID",
        detail::kPrefixCountsTable));
    for (std::string_view name : kLegacyTreeNames) {
      writer.exec(fmt::format("DROP TABLE IF EXISTS \"{}\"", name));
    }
    impl->counts.load(writer);
    if (!writer.run(PlainSql::Commit)) {
      QuilletError error("Failed to commit initial tables: " + writer.error_text());
      writer.run(PlainSql::Rollback);
      return std::unexpected(error);
    }
    return {};
  }();
  writer.run(PlainSql::SyncNormal);
  if (!created) return std::unexpected(created.error());
  impl->opened = true;
  detail::kv_log(detail::KvLogLevel::Debug,
                 fmt::format("Created the store's tables in {}",
                             compaction::format_duration(Clock::now() - tables_started)));
  return FileKvOpened{std::shared_ptr<FileKvStore>(new FileKvStore(std::move(impl))),
                      std::move(outcome)};
}

Result<std::optional<std::string>> FileKvStore::get(Tree tree, std::string_view key) {
  if (auto pending = impl_->batch.pending(tree, key)) return std::move(*pending);
  return impl_->read<std::optional<std::string>>(
      tree, TableSql::Get, [&](sqlite3_stmt* stmt, Connection& conn) -> Result<std::optional<std::string>> {
        bind_bytes(stmt, 1, key);
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) return column_bytes(stmt, 0);
        if (rc == SQLITE_DONE) return std::nullopt;
        return std::unexpected(step_error("get", conn.error_text()));
      },
      true);
}

Status FileKvStore::insert(Tree tree, std::string_view key, std::string_view value) {
  return apply_batch({Operation::insert(tree, std::string(key), std::string(value))});
}

Status FileKvStore::remove(Tree tree, std::string_view key) {
  return apply_batch({Operation::remove(tree, std::string(key))});
}

Result<bool> FileKvStore::contains_key(Tree tree, std::string_view key) {
  return impl_->read<bool>(tree, TableSql::Contains,
                           [&](sqlite3_stmt* stmt, Connection& conn) -> Result<bool> {
                             bind_bytes(stmt, 1, key);
                             int rc = sqlite3_step(stmt);
                             if (rc == SQLITE_ROW) return true;
                             if (rc == SQLITE_DONE) return false;
                             return std::unexpected(step_error("contains_key", conn.error_text()));
                           },
                           true);
}

KvIter FileKvStore::scan_prefix(Tree tree, std::string_view prefix) {
  auto bound = detail::prefix_upper_bound(prefix);
  if (!bound) return impl_->rows(tree, TableSql::ScanFrom, prefix, {});
  return impl_->rows(tree, TableSql::Range, prefix, *bound);
}

KvIter FileKvStore::range(Tree tree, std::string start, std::string end, bool reverse) {
  return impl_->rows(tree, reverse ? TableSql::RangeDesc : TableSql::Range, start, end);
}

Status FileKvStore::visit_prefix_keys(Tree tree, std::string_view prefix, const KeyVisitor& visit) {
  auto bound = detail::prefix_upper_bound(prefix);
  if (!bound) return impl_->visit_keys(tree, TableSql::KeysFrom, prefix, {}, visit);
  return impl_->visit_keys(tree, TableSql::KeysRange, prefix, *bound, visit);
}

Status FileKvStore::visit_range_keys(Tree tree, std::string_view start, std::string_view end, bool reverse,
                                     const KeyVisitor& visit) {
  return impl_->visit_keys(tree, reverse ? TableSql::KeysRangeDesc : TableSql::KeysRange, start, end, visit);
}

Result<std::vector<KvPair>> FileKvStore::range_page(Tree tree, std::string start,
                                                    std::string end, std::uint64_t limit) {
  return impl_->read<std::vector<KvPair>>(
      tree, TableSql::RangeLimit,
      [&](sqlite3_stmt* stmt, Connection& conn) -> Result<std::vector<KvPair>> {
        std::vector<KvPair> page;
        if (limit == 0) return page;
        bind_bytes(stmt, 1, start);
        bind_bytes(stmt, 2, end);
        sqlite3_bind_int64(stmt, 3, static_cast<sqlite3_int64>(
                                        std::min<std::uint64_t>(limit, INT64_MAX)));
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
          page.emplace_back(column_bytes(stmt, 0), column_bytes(stmt, 1));
        }
        if (rc != SQLITE_DONE) return std::unexpected(step_error("range entry", conn.error_text()));
        return page;
      });
}

Result<std::uint64_t> FileKvStore::count_prefix(Tree tree, std::string_view prefix) {
  auto bound = detail::prefix_upper_bound(prefix);
  if (!bound) return KvStore::count_prefix(tree, prefix);
  const bool kept = prefix.size() == counted_prefix_size(tree);
  auto n = impl_->read<std::optional<std::uint64_t>>(
      tree, kept ? TableSql::PrefixCountGet : TableSql::CountRange, [&](sqlite3_stmt* stmt, Connection& conn) {
        bind_bytes(stmt, 1, prefix);
        if (!kept) bind_bytes(stmt, 2, *bound);
        return Impl::step_count(stmt, conn);
      });
  if (!n) return std::unexpected(n.error());
  if (*n) return **n;
  return impl_->store_prefix_count(tree, prefix, *bound);
}

KvIter FileKvStore::iter_tree(Tree tree) { return impl_->rows(tree, TableSql::All, {}, {}); }

Result<std::optional<KvPair>> FileKvStore::first_entry(Tree tree) {
  return impl_->read<std::optional<KvPair>>(
      tree, TableSql::First, [&](sqlite3_stmt* stmt, Connection& conn) -> Result<std::optional<KvPair>> {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) return KvPair(column_bytes(stmt, 0), column_bytes(stmt, 1));
        if (rc == SQLITE_DONE) return std::nullopt;
        return std::unexpected(step_error("first entry", conn.error_text()));
      });
}

Status FileKvStore::clear_tree(Tree tree) {
  std::lock_guard guard(impl_->write_mutex);
  Connection& writer = *impl_->writer;
  // A durable commit: it also makes every earlier commit durable.
  return impl_->durably("write tx", [&]() -> Status {
    if (!writer.run(PlainSql::Begin)) return std::unexpected(step_error("write tx", writer.error_text()));
    sqlite3_stmt* clear = writer.table_stmt(tree, TableSql::Clear);
    if (!clear) {
      return std::unexpected(impl_->abandon(step_error("open table", table_error_text(writer, tree))));
    }
    StmtScope clear_scope(clear);
    if (sqlite3_step(clear) != SQLITE_DONE) {
      return std::unexpected(impl_->abandon(step_error("remove in clear", writer.error_text())));
    }
    if (counted_prefix_size(tree) != 0) {
      sqlite3_stmt* counts = writer.table_stmt(tree, TableSql::PrefixCountClear);
      if (!counts) return std::unexpected(impl_->abandon(step_error("open table", writer.error_text())));
      StmtScope counts_scope(counts);
      if (sqlite3_step(counts) != SQLITE_DONE) {
        return std::unexpected(impl_->abandon(step_error("remove in clear", writer.error_text())));
      }
    }
    if (!writer.run(PlainSql::Commit)) {
      return std::unexpected(impl_->abandon(step_error("commit clear", writer.error_text())));
    }
    impl_->counts.reset(tree);
    return {};
  });
}

Status FileKvStore::apply_batch(const std::vector<Operation>& operations) {
  if (operations.empty()) return {};
  if (impl_->batch.buffer(operations)) return {};
  return impl_->write_batch(operations);
}

Status FileKvStore::flush() {
  // The flag is taken under the write lock: a flush that finds it clear
  // while another thread's durable write is under way (the durable-flush
  // thread's) returns only once that write is done, so what it answers for
  // is durable.
  std::lock_guard guard(impl_->write_mutex);
  return impl_->unflushed.flush([this]() -> Status {
    // The sentinel is deleted and stored again: rewriting an unchanged row
    // leaves every page clean, and SQLite then commits without writing or
    // syncing the log, which would leave earlier commits unsynced.
    return impl_->durably("flush begin_write", [&]() -> Status {
      return impl_->write({Operation::remove(Tree::DriveMapping, kFlushSentinel),
                           Operation::insert(Tree::DriveMapping, kFlushSentinel, "")},
                          kFlushLabels);
    });
  });
}

std::shared_ptr<detail::FlushSignal> FileKvStore::flush_signal() { return impl_->unflushed.signal(); }

void FileKvStore::begin_batch() { impl_->batch.begin(); }

Status FileKvStore::commit_batch() {
  std::vector<Operation> operations = impl_->batch.take();
  if (operations.empty()) return {};
  return impl_->write_batch(operations);
}

Result<std::uint64_t> FileKvStore::len(Tree tree) { return impl_->counts.get(tree); }

void FileKvStore::release_memory() {
  {
    std::lock_guard guard(impl_->readers_mutex);
    impl_->readers.clear();
  }
  std::lock_guard guard(impl_->write_mutex);
  sqlite3_db_release_memory(impl_->writer->db());
}

std::size_t FileKvStore::cache_bytes() {
  const auto of = [](const Connection& conn) {
    int used = 0, highest = 0;
    sqlite3_db_status(conn.db(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
    return static_cast<std::size_t>(used);
  };
  std::size_t total = 0;
  {
    std::lock_guard guard(impl_->readers_mutex);
    for (const auto& reader : impl_->readers) total += of(*reader);
  }
  std::lock_guard guard(impl_->write_mutex);
  return total + of(*impl_->writer);
}

void durable_flush_loop(std::stop_token stop, std::weak_ptr<KvStore> store, std::chrono::milliseconds interval) {
  std::shared_ptr<detail::FlushSignal> signal;
  if (auto strong = store.lock()) signal = strong->flush_signal();
  std::mutex mutex;
  std::condition_variable_any stopped;
  for (;;) {
    // Asleep until a commit is made, then one interval more, so the commits
    // of that interval share one durable write. A stop cuts the interval
    // short: what was committed is flushed before the loop ends.
    if (signal) {
      if (!signal->wait(stop)) return;
    } else if (stop.stop_requested()) {
      return;
    }
    {
      std::unique_lock lock(mutex);
      stopped.wait_for(lock, stop, interval, [] { return false; });
    }
    std::shared_ptr<KvStore> strong = store.lock();
    if (!strong) return;
    if (Status flushed = strong->flush(); !flushed) {
      detail::kv_log(detail::KvLogLevel::Warn, "periodic durable flush failed: " + flushed.error().message);
      // A flush that fails (a full disk) leaves its notice pending: on a
      // stop the loop ends here rather than trying again for ever.
      if (stop.stop_requested()) return;
    }
  }
}

std::jthread spawn_durable_flush_thread(std::weak_ptr<KvStore> store, std::chrono::milliseconds interval) {
  try {
    return platform::start_named_thread("durable-flush", durable_flush_loop, std::move(store), interval);
  } catch (const std::system_error&) {
    fmt::print(stderr, "spawn durable-flush thread\n");
    std::abort();
  }
}

}  // namespace quillet::db
