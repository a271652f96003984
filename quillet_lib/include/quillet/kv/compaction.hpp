#pragma once
// Startup compaction: at opening, before the store serves anything, decide
// from the file's size and page statistics whether to compact it, and do so.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "quillet/base/errors.hpp"

struct sqlite3;

namespace quillet::db {

struct CompactionPolicy {
  // On-disk size below which startup compaction never runs.
  std::uint64_t floor_bytes = 0;
  // Least share of the on-disk size that must be reclaimable.
  double reclaim_ratio = 0.0;
  bool enabled = false;
};

// The player store's policy: 256 MiB floor, 30 % reclaimable, enabled.
inline constexpr CompactionPolicy kDefaultCompactionPolicy{268'435'456, 0.3, true};

// Length and on-disk bytes of a file; both 0 when its metadata cannot be read.
struct FileSize {
  std::uint64_t file_bytes = 0;
  std::uint64_t disk_bytes = 0;
};

// On-disk bytes from a file's length and its allocated 512-byte blocks: the
// smaller of the two, so a sparse file counts only what is allocated.
std::uint64_t disk_bytes_of(std::uint64_t file_bytes, std::uint64_t blocks_512);
FileSize measure_file(const std::string& path);

struct StoreFileStats {
  std::uint64_t file_bytes = 0;
  std::uint64_t disk_bytes = 0;
  std::uint64_t page_size = 0;
  std::uint64_t allocated_pages = 0;
  std::uint64_t leaf_pages = 0;
  std::uint64_t branch_pages = 0;
  std::uint64_t stored_leaf_bytes = 0;
  std::uint64_t metadata_bytes = 0;
  std::uint64_t fragmented_bytes = 0;
  std::chrono::nanoseconds elapsed{0};

  // allocated_pages × page_size, saturating.
  std::uint64_t live_bytes() const;
  // disk_bytes − live bytes, or 0.
  std::uint64_t reclaimable_bytes() const;
  // reclaimable ÷ disk_bytes; 0 when disk_bytes is 0.
  double reclaimable_share() const;

  // Reads the file's metadata, then the page statistics inside a write
  // transaction that is always aborted.
  static Result<StoreFileStats> collect(sqlite3* db, const std::string& path);
};

struct CompactionRecord {
  std::uint64_t compacted_at_ms = 0;
  std::uint64_t bytes_before = 0;
  std::uint64_t bytes_after = 0;
  std::uint64_t disk_bytes_before = 0;
  std::uint64_t disk_bytes_after = 0;
  std::uint64_t free_bytes_before = 0;
  std::uint64_t duration_ms = 0;
  bool did_compact = false;

  friend bool operator==(const CompactionRecord&, const CompactionRecord&) = default;
};

// Compact JSON with the members in declaration order and no spaces.
std::string to_json(const CompactionRecord& record);

// Why no compaction ran; `message` is set for Failed only.
struct Skip {
  enum class Kind { Disabled, BelowFloor, BelowRatio, Failed };
  Kind kind = Kind::Disabled;
  std::string message;

  friend bool operator==(const Skip&, const Skip&) = default;
};

using CompactionOutcome = std::variant<CompactionRecord, Skip>;

// What the startup policy needs of the store file. The file store passes its
// open SQLite file; tests pass fakes to reach every branch.
class CompactionTarget {
 public:
  virtual ~CompactionTarget() = default;
  virtual FileSize measure() = 0;
  virtual Result<StoreFileStats> collect_stats() = 0;
  // Whether compaction moved anything; errors are "Compaction failed: ...".
  virtual Result<bool> compact() = 0;
};

// The open SQLite file as a compaction target.
class SqliteCompactionTarget final : public CompactionTarget {
 public:
  SqliteCompactionTarget(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  FileSize measure() override { return measure_file(path_); }
  Result<StoreFileStats> collect_stats() override { return StoreFileStats::collect(db_, path_); }
  Result<bool> compact() override;

 private:
  sqlite3* db_;
  std::string path_;
};

namespace compaction {

// Decides and, when due, compacts; every problem ends as Skip Failed after
// one warn line. Logs the size, pages, hint and result lines.
CompactionOutcome run_startup_policy(CompactionTarget& target, std::string_view path,
                                     std::chrono::nanoseconds open_time,
                                     const CompactionPolicy& policy);

// VACUUM on the open file (which needs exclusive use of it), then a WAL
// checkpoint so the file length shows the result. True when the file
// shrank by at least a page.
Result<bool> compact_database(sqlite3* db);

// A duration in its short form: the largest of s, ms, µs, ns whose integer
// part is at least 1, up to nine fractional digits, trailing zeros dropped.
std::string format_duration(std::chrono::nanoseconds duration);

}  // namespace compaction
}  // namespace quillet::db
