// Startup compaction: the decision table with its log lines, the record's
// JSON, and a real compaction of a file with dead pages.
#include <gtest/gtest.h>

#include <filesystem>

#include "log/capture.hpp"
#include "quillet/kv/file_kv_store.hpp"

namespace quillet::db {
namespace {

using compaction::format_duration;
using compaction::run_startup_policy;
constexpr std::uint64_t MiB = 1048576;

// Scripted target for the policy. The test sets the sizes, statistics and compaction result
// beforehand, and the counters show afterwards which steps were reached, for example that a
// skipped file was never compacted.
class FakeTarget final : public CompactionTarget {
 public:
  FileSize before{}, after{};
  std::optional<StoreFileStats> stats;  // none: measuring fails
  Result<bool> compact_result = true;
  int measured = 0, collected = 0, compacted = 0;

  // The first call answers with the size before compaction and later calls with the size after it.
  // The policy therefore has to measure once before compacting and again afterwards for the
  // record's numbers to come out right.
  FileSize measure() override { return measured++ == 0 ? before : after; }
  Result<StoreFileStats> collect_stats() override {
    ++collected;
    if (!stats) return fail("Could not read the page statistics: disk I/O error");
    return *stats;
  }
  Result<bool> compact() override {
    ++compacted;
    return compact_result;
  }
};

// A file of `disk` bytes on disk of which `reclaimable` are dead, in 4 KiB pages.
FakeTarget target(std::uint64_t disk, std::uint64_t reclaimable) {
  FakeTarget t;
  // The first number is the file's length and the second its bytes on disk. The extra 4096 keeps
  // the two apart, so a record that swapped them would fail the checks on bytes_before and
  // disk_bytes_before.
  t.before = {disk + 4096, disk};
  t.after = {disk - reclaimable, disk - reclaimable};
  StoreFileStats s;
  s.file_bytes = disk + 4096;
  s.disk_bytes = disk;
  s.page_size = 4096;
  // Live pages are what remains once the dead bytes are taken away: 200 MiB with 100 MiB
  // reclaimable gives 104857600 / 4096 = 25600 pages. The ten branch pages below come out of this
  // total, so the live part must be at least ten pages or the unsigned leaf count wraps.
  s.allocated_pages = (disk - reclaimable) / 4096;
  s.leaf_pages = s.allocated_pages - 10;
  s.branch_pages = 10;
  s.stored_leaf_bytes = 3 * MiB;
  s.metadata_bytes = MiB / 2;
  s.fragmented_bytes = MiB / 4;
  s.elapsed = std::chrono::microseconds(12500);
  t.stats = s;
  return t;
}

// Keeps only the library's own lines, in order, so that output logged under another target cannot
// shift the indexes the tests use.
std::vector<std::pair<logging::Level, std::string>> lines(const logging::CaptureSink& capture) {
  std::vector<std::pair<logging::Level, std::string>> out;
  for (const auto& line : capture.lines()) {
    if (line.target == "quillet_lib") out.emplace_back(line.level, line.message);
  }
  return out;
}

// The rows sit on both sides of the 256 MiB floor and the 0.3 share. 10 MiB and 200 MiB are below
// the floor, but only the latter, with 100 MiB to gain, also earns the hint. At 300 MiB the share
// decides: 60 / 300 = 0.2 is skipped, while 90 / 300 = 0.3 compacts, so the limit itself counts as
// reached.
TEST(StartupCompaction, DecisionTable) {
  using L = logging::Level;
  const CompactionPolicy policy = kDefaultCompactionPolicy;
  struct Case {
    const char* name;
    std::uint64_t disk, reclaimable;
    std::vector<L> levels;  // after the size line
    std::optional<Skip::Kind> skip;
  };
  // The size and page lines of every opening are debug; what is done or
  // advised about the file is said at info or above.
  std::vector<Case> cases = {
      {"10 MiB file", 10 * MiB, 1 * MiB, {L::debug}, Skip::Kind::BelowFloor},
      {"200 MiB, 100 reclaimable: hint", 200 * MiB, 100 * MiB, {L::debug, L::info}, Skip::Kind::BelowFloor},
      {"300 MiB, share 0.2", 300 * MiB, 60 * MiB, {L::debug}, Skip::Kind::BelowRatio},
      {"300 MiB, share exactly 0.3", 300 * MiB, 90 * MiB, {L::debug, L::warn, L::info}, std::nullopt},
  };
  for (const Case& c : cases) {
    logging::CaptureSink capture;
    FakeTarget t = target(c.disk, c.reclaimable);
    auto outcome = run_startup_policy(t, "/s/quillet.db", std::chrono::milliseconds(250), policy);
    auto got = lines(capture);
    // The size line comes on top of the listed levels, hence the one extra. This has to be an
    // ASSERT because the loop below indexes got by the expected count.
    ASSERT_EQ(got.size(), c.levels.size() + 1) << c.name;
    EXPECT_EQ(got[0].first, L::debug) << c.name;
    for (std::size_t i = 0; i < c.levels.size(); ++i) EXPECT_EQ(got[i + 1].first, c.levels[i]) << c.name;
    if (c.skip) {
      ASSERT_TRUE(std::holds_alternative<Skip>(outcome)) << c.name;
      EXPECT_EQ(std::get<Skip>(outcome).kind, *c.skip) << c.name;
      EXPECT_EQ(t.compacted, 0) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<CompactionRecord>(outcome)) << c.name;
      EXPECT_EQ(t.compacted, 1);
    }
  }
}

TEST(StartupCompaction, LogLinesWordForWord) {
  logging::CaptureSink capture;
  FakeTarget t = target(200 * MiB, 100 * MiB);
  run_startup_policy(t, "/s/quillet.db", std::chrono::milliseconds(1500), kDefaultCompactionPolicy);
  auto got = lines(capture);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].second, "Store /s/quillet.db is 200.0 MiB on disk (200.0 MiB long), opened in 1.5s");
  // The reclaimable figure is disk size minus live pages: 200 MiB - 25600 × 4096 B = 100 MiB,
  // which is 50% of the disk size. The quarter MiB of fragmentation prints as 0.2 at one decimal.
  EXPECT_EQ(got[1].second,
            "Store pages: 25600 allocated (25590 leaf, 10 branch) × 4096 B = 100.0 MiB live; 3.0 MiB "
            "stored + 0.5 MiB metadata + 0.2 MiB fragmented; 100.0 MiB (50%) reclaimable by "
            "compaction (measured in 12.5ms)");
  EXPECT_EQ(got[2].second,
            "100.0 MiB reclaimable but the store is below the 256 MiB automatic compaction floor; "
            "run `quillet-server compact` to reclaim it now");

  // The same sink goes on capturing, so the first run's three lines must go before the second
  // run's are counted from zero.
  capture.clear();
  FakeTarget ran = target(300 * MiB, 90 * MiB);
  auto outcome = run_startup_policy(ran, "/s/quillet.db", std::chrono::milliseconds(3), kDefaultCompactionPolicy);
  got = lines(capture);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].second,
            "Compacting store /s/quillet.db before serving: 300.0 MiB on disk of which 90.0 MiB "
            "(30%) is reclaimable. This is O(file size); the server listens when it finishes. Set "
            "QUILLET_AUTO_COMPACT=false to skip.");
  // The time taken is real and differs from run to run, so only the text on either side of it is
  // compared.
  EXPECT_TRUE(got[3].second.starts_with("Compacted store in ")) << got[3].second;
  EXPECT_TRUE(got[3].second.ends_with(
      ": 300.0 MiB → 210.0 MiB on disk (saved 90.0 MiB, 30%), file length 300.0 MiB → 210.0 MiB"))
      << got[3].second;
  const auto& record = std::get<CompactionRecord>(outcome);
  EXPECT_EQ(record.bytes_before, 300 * MiB + 4096);
  EXPECT_EQ(record.bytes_after, 210 * MiB);
  EXPECT_EQ(record.disk_bytes_before, 300 * MiB);
  EXPECT_EQ(record.disk_bytes_after, 210 * MiB);
  EXPECT_EQ(record.free_bytes_before, 90 * MiB);
  EXPECT_TRUE(record.did_compact);
  // The bound proves the unit: a current time in seconds has ten digits and would fall far below
  // this thirteen-digit number.
  EXPECT_GT(record.compacted_at_ms, 1'600'000'000'000u);
}

TEST(StartupCompaction, EdgesOfTheTable) {
  using L = logging::Level;
  {  // Disabled: size line, disabled line, no measurement.
    logging::CaptureSink capture;
    FakeTarget t = target(300 * MiB, 200 * MiB);
    // The policy's fields are the floor in bytes, the smallest share and the on/off switch. With
    // no floor and 200 of 300 MiB dead, the switch is the only thing that can stop this
    // compaction.
    auto outcome = run_startup_policy(t, "p", {}, CompactionPolicy{0, 0.3, false});
    EXPECT_EQ(std::get<Skip>(outcome), (Skip{Skip::Kind::Disabled, ""}));
    EXPECT_EQ(t.collected, 0);
    EXPECT_EQ(lines(capture).back().second,
              "Automatic store compaction is disabled; skipping the reclaimable-space measurement");
  }
  {  // Measuring fails.
    logging::CaptureSink capture;
    FakeTarget t = target(300 * MiB, 200 * MiB);
    // Without statistics collect_stats() returns its error, whose text must appear after the
    // policy's own prefix in the warning.
    t.stats.reset();
    auto outcome = run_startup_policy(t, "p", {}, kDefaultCompactionPolicy);
    EXPECT_EQ(std::get<Skip>(outcome).kind, Skip::Kind::Failed);
    EXPECT_EQ(lines(capture).back(),
              std::pair(L::warn, std::string("Could not measure the store file: Could not read the page "
                                             "statistics: disk I/O error")));
  }
  {  // Compaction fails: the store is used as it is.
    logging::CaptureSink capture;
    FakeTarget t = target(300 * MiB, 200 * MiB);
    // The error's message is carried unchanged in the Skip, while the log line puts its own words
    // in front of it.
    t.compact_result = std::unexpected(QuilletError("Compaction failed: disk full"));
    auto outcome = run_startup_policy(t, "p", {}, kDefaultCompactionPolicy);
    EXPECT_EQ(std::get<Skip>(outcome), (Skip{Skip::Kind::Failed, "Compaction failed: disk full"}));
    EXPECT_EQ(lines(capture).back().second,
              "Automatic store compaction failed; continuing with the store as it is: Compaction "
              "failed: disk full");
  }
  {  // Nothing moved: still a record.
    logging::CaptureSink capture;
    FakeTarget t = target(300 * MiB, 200 * MiB);
    // A false result is a success that moved nothing, unlike the error above, so the outcome is a
    // record with did_compact false and not a Skip.
    t.compact_result = false;
    auto outcome = run_startup_policy(t, "p", {}, kDefaultCompactionPolicy);
    EXPECT_FALSE(std::get<CompactionRecord>(outcome).did_compact);
    EXPECT_TRUE(lines(capture).back().second.starts_with("Store already dense, nothing moved in "));
  }
  // 1 GiB on disk gets the warn-level size line; one byte less the debug line.
  for (std::uint64_t disk : {1024 * MiB, 1024 * MiB - 1}) {
    logging::CaptureSink capture;
    FakeTarget t = target(disk, 0);
    // Compaction is switched off here because only the first line, the size line, is of interest.
    run_startup_policy(t, "p", std::chrono::seconds(2), CompactionPolicy{0, 0.3, false});
    auto first = lines(capture).front();
    EXPECT_EQ(first.first, disk == 1024 * MiB ? L::warn : L::debug);
    if (disk == 1024 * MiB) {
      EXPECT_EQ(first.second,
                "Store p is 1024.0 MiB on disk (1024.0 MiB long) and took 2s to open; open time "
                "grows with file size. `quillet-server compact` reclaims dead pages while the "
                "server is stopped.");
    }
  }
}

TEST(StartupCompaction, Quantities) {
  // Blocks count as 512 bytes, so 8 of them make 4096, and the smaller of that and the length is
  // taken. A block count whose product would overflow falls back to the length.
  EXPECT_EQ(disk_bytes_of(10000, 8), 4096u);            // sparse: allocated blocks win
  EXPECT_EQ(disk_bytes_of(1000, 8), 1000u);             // the length wins
  EXPECT_EQ(disk_bytes_of(1000, UINT64_MAX / 2), 1000u);  // overflowing block count
  StoreFileStats s;
  s.disk_bytes = 100;
  s.page_size = 4096;
  s.allocated_pages = UINT64_MAX / 2;
  // Pages times page size would overflow here, so the live size stops at the maximum. Reclaimable
  // space then comes out as zero instead of wrapping below it.
  EXPECT_EQ(s.live_bytes(), UINT64_MAX);
  EXPECT_EQ(s.reclaimable_bytes(), 0u);
  // An empty file has no disk size to divide by, and its share must be zero.
  EXPECT_EQ(StoreFileStats{}.reclaimable_share(), 0.0);

  using namespace std::chrono;
  std::vector<std::pair<nanoseconds, std::string>> durations = {
      {seconds(0), "0ns"},         {nanoseconds(7), "7ns"},     {nanoseconds(12500), "12.5µs"},
      {milliseconds(250), "250ms"}, {milliseconds(1500), "1.5s"}, {nanoseconds(1000000001), "1.000000001s"},
  };
  // Each duration is written in the largest unit that gives at least one, with trailing zeros
  // dropped: 1500 ms becomes 1.5s, while a single extra nanosecond keeps all nine decimals.
  for (const auto& [d, text] : durations) EXPECT_EQ(format_duration(d), text);
}

TEST(StartupCompaction, RecordJson) {
  // Every number differs, so two fields exchanged in the JSON would show.
  CompactionRecord r{123, 900, 600, 800, 500, 300, 45, true};
  EXPECT_EQ(to_json(r),
            R"({"compacted_at_ms":123,"bytes_before":900,"bytes_after":600,"disk_bytes_before":800,)"
            R"("disk_bytes_after":500,"free_bytes_before":300,"duration_ms":45,"did_compact":true})");
}

// A real file with dead pages is compacted at opening and keeps its rows.
TEST(StartupCompaction, CompactsARealFile) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("kv_compact_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  std::string path = (dir / "quillet.db").string();
  {
    // Compaction is off while the file is filled. The store closes at the end of this block, which
    // must happen before the next opening because a store can be open only once.
    auto opened = FileKvStore::new_file_with_policy(path, CompactionPolicy{0, 0.3, false});
    ASSERT_TRUE(opened);
    std::vector<Operation> batch;
    for (int i = 0; i < 2000; ++i) {
      batch.push_back(Operation::insert(Tree::Blobs, "k" + std::to_string(i), std::string(1000, 'x')));
    }
    ASSERT_TRUE(opened->store->apply_batch(batch));
    // This row lives in another tree than the one cleared, so it shows that compaction keeps live
    // data.
    ASSERT_TRUE(opened->store->insert(Tree::PluginMeta, "kept", "yes"));
    ASSERT_TRUE(opened->store->clear_tree(Tree::Blobs));
  }
  // The floor is zero because the file holds only about 2 MB of dead rows, far below the default
  // floor.
  auto opened = FileKvStore::new_file_with_policy(path, CompactionPolicy{0, 0.3, true});
  ASSERT_TRUE(opened) << opened.error().message;
  ASSERT_TRUE(std::holds_alternative<CompactionRecord>(opened->compaction));
  const auto& record = std::get<CompactionRecord>(opened->compaction);
  EXPECT_TRUE(record.did_compact);
  EXPECT_LT(record.bytes_after, record.bytes_before / 4);
  EXPECT_GT(record.free_bytes_before, 1'000'000u);
  EXPECT_EQ(opened->store->get(Tree::PluginMeta, "kept").value(), "yes");
  // A dense file is measured and left alone.
  opened->store.reset();
  auto again = FileKvStore::new_file_with_policy(path, CompactionPolicy{0, 0.3, true});
  ASSERT_TRUE(again);
  // With no floor, the share is what stops a second compaction: the file just compacted has less
  // than 0.3 of it dead.
  EXPECT_EQ(std::get<Skip>(again->compaction).kind, Skip::Kind::BelowRatio);
  again->store.reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillet::db
