/*
 * Measures how much of a SQLite store file is dead space and, at startup, rebuilds the file when
 * enough of it can be won back. The startup policy takes the file's size, then its page
 * statistics, compares the reclaimable bytes and their share with the configured limits, and only
 * then compacts and measures again. Page counts come from SQLite while the size on disk comes from
 * the file system, and the gap between the two is what counts as reclaimable. A failed measurement
 * or compaction is logged and returned as a skip, so the caller can carry on with the store as it
 * is.
 */
#include "quillet/kv/compaction.hpp"

#include <fmt/core.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <limits>

#include "kv_log.hpp"

namespace quillet::db {
namespace {

using detail::kv_log;
using detail::KvLogLevel;
using Clock = std::chrono::steady_clock;

// 1 GiB on disk; a store of exactly this size already gets the warning.
constexpr std::uint64_t kWarnSizeBytes = 1ULL << 30;

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

// Returns a copy, because SQLite may overwrite its message buffer on the next call on the same
// connection.
std::string sqlite_text(sqlite3* db) { return sqlite3_errmsg(db); }

// Runs one statement that returns nothing of interest.
bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

Result<std::int64_t> pragma_int(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return fail(sqlite_text(db));
  std::int64_t value = 0;
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) value = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(sqlite_text(db));
  return value;
}

// Page statistics from the dbstat table: B-tree leaf and overflow pages hold
// stored data; interior pages are branches; page headers and cell pointers
// count as metadata, free space inside pages as fragmentation.
Status read_page_stats(sqlite3* db, StoreFileStats& stats) {
  auto page_size = pragma_int(db, "PRAGMA page_size");
  if (!page_size) return std::unexpected(page_size.error());
  auto page_count = pragma_int(db, "PRAGMA page_count");
  if (!page_count) return std::unexpected(page_count.error());
  auto freelist = pragma_int(db, "PRAGMA freelist_count");
  if (!freelist) return std::unexpected(freelist.error());
  stats.page_size = static_cast<std::uint64_t>(*page_size);
  // page_count includes the pages on the free list, so they are taken off: 1000 pages with 300
  // free leave 700 allocated.
  stats.allocated_pages = static_cast<std::uint64_t>(*page_count - *freelist);

  sqlite3_stmt* stmt = nullptr;
  // dbstat is present only in SQLite builds that enable it; elsewhere the prepare fails and so
  // does the whole measurement. Free-list pages belong to no B-tree and do not show up in these
  // rows.
  const char* sql =
      "SELECT pagetype, count(*), sum(payload), sum(unused), sum(pgsize) FROM dbstat "
      "GROUP BY pagetype";
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return fail(sqlite_text(db));
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::string_view type(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    auto pages = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 1));
    auto payload = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 2));
    auto unused = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 3));
    auto size = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 4));
    // Everything that is not an interior page, overflow pages included, counts as a leaf. Payload
    // held in interior pages goes into none of the byte totals, so stored, metadata and fragmented
    // bytes can add up to less than the live size.
    if (type == "internal") {
      stats.branch_pages += pages;
    } else {
      stats.leaf_pages += pages;
      stats.stored_leaf_bytes += payload;
    }
    // What is neither payload nor free space is overhead: a 4096-byte page with 3000 bytes of
    // payload and 900 unused adds 196.
    stats.metadata_bytes += size - payload - unused;
    stats.fragmented_bytes += unused;
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) return fail(sqlite_text(db));
  return {};
}

// The level follows the bytes on disk and not the file length, so a long but sparse file stays at
// debug level.
void log_size_line(std::string_view path, const FileSize& size, std::chrono::nanoseconds open) {
  std::string took = compaction::format_duration(open);
  if (size.disk_bytes >= kWarnSizeBytes) {
    kv_log(KvLogLevel::Warn,
           fmt::format("Store {} is {:.1f} MiB on disk ({:.1f} MiB long) and took {} to open; "
                       "open time grows with file size. `quillet-server compact` reclaims dead "
                       "pages while the server is stopped.",
                       path, mib(size.disk_bytes), mib(size.file_bytes), took));
  } else {
    kv_log(KvLogLevel::Debug, fmt::format("Store {} is {:.1f} MiB on disk ({:.1f} MiB long), opened in {}",
                                         path, mib(size.disk_bytes), mib(size.file_bytes), took));
  }
}

void log_pages_line(const StoreFileStats& s) {
  kv_log(KvLogLevel::Debug,
         fmt::format("Store pages: {} allocated ({} leaf, {} branch) × {} B = {:.1f} MiB live; "
                     "{:.1f} MiB stored + {:.1f} MiB metadata + {:.1f} MiB fragmented; {:.1f} MiB "
                     "({:.0f}%) reclaimable by compaction (measured in {})",
                     s.allocated_pages, s.leaf_pages, s.branch_pages, s.page_size,
                     mib(s.live_bytes()), mib(s.stored_leaf_bytes), mib(s.metadata_bytes),
                     mib(s.fragmented_bytes), mib(s.reclaimable_bytes()),
                     s.reclaimable_share() * 100.0, compaction::format_duration(s.elapsed)));
}

// Wall-clock milliseconds since the epoch. A clock set before the epoch gives 0, since a negative
// count would wrap to a huge unsigned value. Whole seconds and the remainder are converted apart:
// 1.234567890 s becomes 1000 + 234 = 1234.
std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000 +
         static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

}  // namespace

// Caps the allocated blocks at the file length. A 1000-byte file in 8 blocks (4096 bytes) counts
// as 1000, while a sparse 1 MiB file with 8 blocks counts as 4096. A block count too large to
// multiply saturates first, so the length wins.
std::uint64_t disk_bytes_of(std::uint64_t file_bytes, std::uint64_t blocks_512) {
  std::uint64_t allocated = blocks_512 > std::numeric_limits<std::uint64_t>::max() / 512
                                ? std::numeric_limits<std::uint64_t>::max()
                                : blocks_512 * 512;
  return std::min(allocated, file_bytes);
}

// A file that cannot be read by stat gives zero for both sizes, which callers cannot tell from an
// empty file.
FileSize measure_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  auto length = static_cast<std::uint64_t>(st.st_size);
  return {length, disk_bytes_of(length, static_cast<std::uint64_t>(st.st_blocks))};
}

// Saturates instead of wrapping; the zero test comes first because the overflow check divides by
// page_size. 700 pages of 4096 bytes give 2,867,200.
std::uint64_t StoreFileStats::live_bytes() const {
  if (page_size != 0 && allocated_pages > std::numeric_limits<std::uint64_t>::max() / page_size) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return allocated_pages * page_size;
}

// Live pages can exceed the bytes on disk, for example in a sparse file, and then nothing is
// reclaimable. With 4,096,000 bytes on disk and 2,867,200 live, 1,228,800 remain.
std::uint64_t StoreFileStats::reclaimable_bytes() const {
  std::uint64_t live = live_bytes();
  return live > disk_bytes ? 0 : disk_bytes - live;
}

// A fraction from 0 to 1, not a percentage: 1,228,800 of 4,096,000 bytes is 0.3. An empty file
// gives 0 and avoids dividing by zero.
double StoreFileStats::reclaimable_share() const {
  if (disk_bytes == 0) return 0.0;
  return static_cast<double>(reclaimable_bytes()) / static_cast<double>(disk_bytes);
}

Result<StoreFileStats> StoreFileStats::collect(sqlite3* db, const std::string& path) {
  StoreFileStats stats;
  FileSize size = measure_file(path);
  stats.file_bytes = size.file_bytes;
  stats.disk_bytes = size.disk_bytes;
  auto start = Clock::now();
  if (!exec(db, "BEGIN IMMEDIATE")) {
    return fail("Could not open the measurement transaction: " + sqlite_text(db));
  }
  // The result is held back until after the rollback; returning early on a failed read would leave
  // the transaction, and its write lock, open on the connection.
  Status read = read_page_stats(db, stats);
  if (!exec(db, "ROLLBACK")) {
    return fail("Could not abort the measurement transaction: " + sqlite_text(db));
  }
  if (!read) return fail("Could not read the page statistics: " + read.error().message);
  stats.elapsed = Clock::now() - start;
  return stats;
}

// The doubled braces are fmt's escape for literal ones, and did_compact prints as true or false.
std::string to_json(const CompactionRecord& r) {
  return fmt::format(
      "{{\"compacted_at_ms\":{},\"bytes_before\":{},\"bytes_after\":{},\"disk_bytes_before\":{},"
      "\"disk_bytes_after\":{},\"free_bytes_before\":{},\"duration_ms\":{},\"did_compact\":{}}}",
      r.compacted_at_ms, r.bytes_before, r.bytes_after, r.disk_bytes_before, r.disk_bytes_after,
      r.free_bytes_before, r.duration_ms, r.did_compact);
}

Result<bool> SqliteCompactionTarget::compact() { return compaction::compact_database(db_); }

namespace compaction {

// Returns true only when the page count went down; a store that was already dense gives false,
// which is not an error. VACUUM cannot run inside an open transaction, so the connection must have
// none.
Result<bool> compact_database(sqlite3* db) {
  auto before = pragma_int(db, "PRAGMA page_count");
  if (!before) return fail("Compaction failed: " + before.error().message);
  // In WAL mode the rebuilt pages first land in the log; the checkpoint carries them into the main
  // file, which is what lets that file shrink, and cuts the log to zero length.
  if (!exec(db, "VACUUM") || !exec(db, "PRAGMA wal_checkpoint(TRUNCATE)")) {
    return fail("Compaction failed: " + sqlite_text(db));
  }
  auto after = pragma_int(db, "PRAGMA page_count");
  if (!after) return fail("Compaction failed: " + after.error().message);
  return *after < *before;
}

// Picks the largest unit that fits and drops trailing zeros, so 1,500,000 ns prints as 1.5ms.
// Negative durations count as zero.
std::string format_duration(std::chrono::nanoseconds duration) {
  auto total = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
  struct Unit {
    std::uint64_t nanos;
    int digits;
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}};
  for (const Unit& unit : kUnits) {
    // The nanosecond row accepts any value, so a zero duration ends there as 0ns.
    if (total < unit.nanos && unit.nanos != 1) continue;
    std::string text = fmt::format("{}", total / unit.nanos);
    if (unit.digits > 0 && total % unit.nanos != 0) {
      // Padding keeps the leading zeros: 1,050,000 ns leaves 50,000, written as 050000 and trimmed
      // to 1.05ms. The trimming stops in time because the remainder is not zero.
      std::string frac = fmt::format("{:0{}}", total % unit.nanos, unit.digits);
      while (frac.back() == '0') frac.pop_back();
      text += "." + frac;
    }
    return text + unit.name;
  }
  return "0ns";
}

CompactionOutcome run_startup_policy(CompactionTarget& target, std::string_view path,
                                     std::chrono::nanoseconds open_time,
                                     const CompactionPolicy& policy) {
  FileSize before = target.measure();
  log_size_line(path, before, open_time);
  // Checked before the statistics are collected, so a disabled policy costs only the size
  // measurement.
  if (!policy.enabled) {
    kv_log(KvLogLevel::Info,
           "Automatic store compaction is disabled; skipping the reclaimable-space measurement");
    return Skip{Skip::Kind::Disabled, {}};
  }
  auto stats = target.collect_stats();
  if (!stats) {
    kv_log(KvLogLevel::Warn, "Could not measure the store file: " + stats.error().message);
    return Skip{Skip::Kind::Failed, stats.error().message};
  }
  log_pages_line(*stats);
  std::uint64_t reclaimable = stats->reclaimable_bytes();
  double share = stats->reclaimable_share();
  // The limit is inclusive: a share equal to the configured ratio is enough.
  bool ratio_met = policy.reclaim_ratio <= share;
  if (stats->disk_bytes < policy.floor_bytes || !ratio_met) {
    // With the ratio met, only the floor can have stopped the compaction here. The hint appears
    // once a quarter of the floor is reclaimable: for a 64 MiB floor, from 16 MiB.
    if (reclaimable >= (policy.floor_bytes >> 2) && ratio_met) {
      kv_log(KvLogLevel::Info,
             fmt::format("{:.1f} MiB reclaimable but the store is below the {:.0f} MiB automatic "
                         "compaction floor; run `quillet-server compact` to reclaim it now",
                         mib(reclaimable), mib(policy.floor_bytes)));
    }
    // A store that misses both limits is reported as below the floor.
    return Skip{stats->disk_bytes < policy.floor_bytes ? Skip::Kind::BelowFloor
                                                       : Skip::Kind::BelowRatio,
                {}};
  }

  kv_log(KvLogLevel::Warn,
         fmt::format("Compacting store {} before serving: {:.1f} MiB on disk of which {:.1f} MiB "
                     "({:.0f}%) is reclaimable. This is O(file size); the server listens when it "
                     "finishes. Set QUILLET_AUTO_COMPACT=false to skip.",
                     path, mib(before.disk_bytes), mib(reclaimable), share * 100.0));
  auto start = Clock::now();
  auto moved = target.compact();
  if (!moved) {
    kv_log(KvLogLevel::Warn, "Automatic store compaction failed; continuing with the store as it is: " +
                                 moved.error().message);
    return Skip{Skip::Kind::Failed, moved.error().message};
  }
  auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  FileSize after = target.measure();
  // The file may have grown, and an unsigned subtraction would then wrap, so the saving stops at
  // zero.
  std::uint64_t saved = before.disk_bytes > after.disk_bytes ? before.disk_bytes - after.disk_bytes : 0;
  double saved_share = before.disk_bytes == 0 ? 0.0
                                              : static_cast<double>(saved) * 100.0 /
                                                    static_cast<double>(before.disk_bytes);
  kv_log(KvLogLevel::Info,
         fmt::format("{} in {}: {:.1f} MiB → {:.1f} MiB on disk (saved {:.1f} MiB, {:.0f}%), file "
                     "length {:.1f} MiB → {:.1f} MiB",
                     *moved ? "Compacted store" : "Store already dense, nothing moved",
                     format_duration(took), mib(before.disk_bytes), mib(after.disk_bytes),
                     mib(saved), saved_share, mib(before.file_bytes), mib(after.file_bytes)));
  // Returned even when nothing moved, with did_compact false. free_bytes_before is the estimate
  // made before compacting, not the bytes saved, and duration_ms covers the compaction alone, cut
  // to whole milliseconds.
  return CompactionRecord{
      .compacted_at_ms = now_ms(),
      .bytes_before = before.file_bytes,
      .bytes_after = after.file_bytes,
      .disk_bytes_before = before.disk_bytes,
      .disk_bytes_after = after.disk_bytes,
      .free_bytes_before = reclaimable,
      .duration_ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
      .did_compact = *moved,
  };
}

}  // namespace compaction
}  // namespace quillet::db
