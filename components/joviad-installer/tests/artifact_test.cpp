#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "crypto/sha256.hpp"
#include "test_support/https_server.hpp"
#include "joviad/installer/artifact.hpp"
#include "joviad/installer/folders.hpp"

using namespace joviad::installer;
using joviad::catalog::Download;
using joviad::protocol::InstallState;
using joviad::protocol::InstallStatus;
using test_support::ArchiveItem;
using test_support::make_archive;
using test_support::Response;

namespace {

std::string sha_of(const std::string& body) { return hex(crypto::sha256(body)); }

struct Reports {
  Reports() {
    auto [tx, rx] = channel::unbounded<InstallStatus>();
    progress = Progress{"g", "Game", std::move(tx)};
    receiver.emplace(std::move(rx));
  }
  std::vector<InstallStatus> take() {
    std::vector<InstallStatus> out;
    while (auto s = receiver->try_recv()) out.push_back(std::move(*s));
    return out;
  }
  Progress progress;
  std::optional<channel::Receiver<InstallStatus>> receiver;
};

// Every path below `root`, links not followed.
std::vector<fs::path> tree(const fs::path& root) {
  std::vector<fs::path> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    out.push_back(fs::relative(it->path(), root));
  std::sort(out.begin(), out.end());
  return out;
}

class ArtifactTest : public test_support::HttpsSuite {
 protected:
  // Serves `body` at `path` and returns its download record.
  Download offer(const std::string& path, const std::string& body, std::optional<std::string> entrypoint = {},
                 Response response = {}) {
    response.body = body;
    server_->serve(path, response);
    return Download{.url = server_->url(path), .sha256 = sha_of(body), .entrypoint = std::move(entrypoint)};
  }
  fs::path target() const { return sandbox_ / "games" / "g" / "v1"; }
  static http::Settings tls() { return {.ca_file = ca_->ca_file().string()}; }
};

}  // namespace

TEST(DownloadMeter, OnePerWholePercentNeverAbove100) {
  DownloadMeter meter(1000);
  std::vector<int> seen;
  for (int bytes : {300, 300, 300, 300, 300})
    if (auto p = meter.add(bytes)) seen.push_back(*p);
  EXPECT_EQ(seen, (std::vector<int>{30, 60, 90, 100}));
  DownloadMeter unknown(std::nullopt);
  EXPECT_FALSE(unknown.add(5));
  EXPECT_EQ(hex(std::vector<std::uint8_t>{0x0a, 0xff}), "0aff");
}

TEST_F(ArtifactTest, SlowPlainDownloadReportsInOrderAndIsNotFetchedTwice) {
  std::string body(1000, 'x');
  Download d = offer("/bin/", body, std::nullopt,
                     Response{.piece = 300, .pause = std::chrono::milliseconds(40)});
  Reports reports;
  auto path = ensure_artifact(d, target(), reports.progress, tls());
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(*path, target() / "game");
  EXPECT_EQ(fs::status(*path).permissions() & fs::perms::others_exec, fs::perms::others_exec);

  auto seen = reports.take();
  ASSERT_GE(seen.size(), 5u);  // 0, at least two rises to 100, verifying, extracting
  EXPECT_EQ(seen.front().state, InstallState::Downloading);
  EXPECT_EQ(seen.front().percent, 0);
  int last = 0;
  for (std::size_t i = 1; i + 2 < seen.size(); ++i) {
    EXPECT_EQ(seen[i].state, InstallState::Downloading);
    EXPECT_GT(*seen[i].percent, last);
    last = *seen[i].percent;
  }
  EXPECT_EQ(last, 100);
  EXPECT_EQ(seen[seen.size() - 2].state, InstallState::Verifying);
  EXPECT_EQ(seen.back().state, InstallState::Extracting);
  EXPECT_EQ(seen.back().game, "g");
  EXPECT_EQ(seen.back().title, "Game");
  EXPECT_EQ(tree(sandbox_ / "games" / "g"),
            (std::vector<fs::path>{"v1", "v1/.joviad-install.json", "v1/game"}));

  // Installed: the marker decides, nothing is fetched or reported.
  // A marker whose digest differs only in letter case still matches.
  for (char& c : d.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto again = ensure_artifact(d, target(), reports.progress, tls());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *path);
  EXPECT_TRUE(reports.take().empty());
  EXPECT_EQ(server_->requests("/bin/"), 1);
}

TEST_F(ArtifactTest, UndeclaredLengthReportsNoPercent) {
  Download d = offer("/stream.bin", "abc", std::nullopt, Response{.declare_length = false});
  Reports reports;
  ASSERT_TRUE(ensure_artifact(d, target(), reports.progress, tls()));
  auto seen = reports.take();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].state, InstallState::Downloading);
  EXPECT_FALSE(seen[0].percent);
  EXPECT_EQ(seen[1].state, InstallState::Verifying);
  EXPECT_EQ(seen[2].state, InstallState::Extracting);
}

// A download that stalls after its first bytes ends as soon as the install
// is stopped, not at its time limit, and leaves nothing half-installed.
TEST_F(ArtifactTest, AStopEndsAStalledDownloadAndLeavesNothing) {
  Download d = offer("/stalled.bin", std::string(256 * 1024 + 1, 'x'), std::nullopt,
                     Response{.piece = 256 * 1024, .pause = std::chrono::minutes(5)});
  std::stop_source stop;
  Reports reports;
  reports.progress.stop = stop.get_token();
  std::jthread stopper([&] {
    // The stop comes once the first piece is in.
    while (reports.receiver->try_recv() == std::nullopt) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto path = ensure_artifact(d, target(), reports.progress, tls());
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().display(), "download failed: the install was stopped");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(tree(sandbox_ / "games" / "g").empty());
}

TEST_F(ArtifactTest, FailuresLeaveNothingBehind) {
  Download missing{.url = server_->url("/missing.tgz"), .sha256 = std::string(64, 'a'), .entrypoint = "run"};
  Download wrong = offer("/wrong.bin", "payload");
  wrong.sha256 = "ABCDEF" + std::string(58, '0');
  Download no_entry = offer("/no-entry.tgz", make_archive({{.name = "other", .content = "x"}}, false), "run");
  Download bad_gzip = offer("/bad.tgz", "not gzip at all", "run");
  const std::pair<Download, std::string> cases[] = {
      {missing, "download failed: HTTP 404 Not Found fetching " + missing.url},
      {wrong, "sha256 mismatch: catalogue says abcdef" + std::string(58, '0') + ", downloaded file is " +
                  sha_of("payload")},
      {no_entry, "could not extract archive: Declared entrypoint is missing"},
  };
  for (const auto& [download, error] : cases) {
    Reports reports;
    auto result = ensure_artifact(download, target(), reports.progress, tls());
    ASSERT_FALSE(result) << download.url;
    EXPECT_EQ(result.error().display(), error);
    EXPECT_TRUE(tree(sandbox_ / "games" / "g").empty()) << download.url;
  }
  auto garbled = ensure_artifact(bad_gzip, target(), Progress{}, tls());
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().kind, InstallError::Kind::Extract);
  EXPECT_TRUE(tree(sandbox_ / "games" / "g").empty());

  auto no_parent = ensure_artifact(wrong, "relative-target", Progress{}, tls());
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().display(), "io error: Missing install parent");
}

TEST_F(ArtifactTest, DamagedTargetIsMovedAsideAndKept) {
  fs::create_directories(target());
  std::ofstream(target() / "leftover") << "old";
  Download zip = offer("/game.ZIP", make_archive({{.name = "bin/", .directory = true, .mode = 0755},
                                                  {.name = "bin/run", .content = "#!", .mode = 0755}},
                                                 true),
                       "bin/run");
  auto path = ensure_artifact(zip, target(), Progress{}, tls());
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(*path, target() / "bin/run");
  std::vector<fs::path> damaged;
  for (const auto& child : fs::directory_iterator(target().parent_path()))
    if (child.path().filename().string().starts_with(".damaged-")) damaged.push_back(child.path());
  ASSERT_EQ(damaged.size(), 1u);
  EXPECT_TRUE(fs::exists(damaged[0] / "leftover"));
}

// Hostile archives: whatever they hold, nothing is written outside the
// target, and set-id bits never reach the disk.
TEST_F(ArtifactTest, HostileArchivesWriteNothingOutside) {
  const std::string outside = (sandbox_ / "outside").string();
  const std::pair<std::vector<ArchiveItem>, std::string> hostile[] = {
      {{{.name = "run", .content = "ok"}, {.name = "../evil", .content = "x"}},
       "could not extract archive: entry `../evil` leaves the install folder"},
      {{{.name = "run", .content = "ok"}, {.name = "a/../../evil", .content = "x"}},
       "could not extract archive: entry `a/../../evil` leaves the install folder"},
      {{{.name = outside + "/abs", .content = "x"}, {.name = "run", .content = "ok"}},
       "could not extract archive: entry `" + outside + "/abs` leaves the install folder"},
      {{{.name = "link", .symlink = outside}, {.name = "link/evil", .content = "x"}},
       "could not extract archive: link `link` points outside the install folder"},
      {{{.name = "sub/link", .symlink = "../../../outside"}, {.name = "sub/link/evil", .content = "x"}},
       "could not extract archive: link `sub/link` points outside the install folder"},
      // Each link alone stays inside; read through the first, the second leaves.
      {{{.name = "d/e/", .directory = true},
        {.name = "d/e/l", .symlink = "../.."},
        {.name = "m", .symlink = "d/e/l/../../.."},
        {.name = "run", .content = "ok"}},
       "could not extract archive: link `m` points outside the install folder"},
      // A later link turns a folder an earlier link passed through into the top.
      {{{.name = "m", .symlink = "a/../run"}, {.name = "a", .symlink = "."}, {.name = "run", .content = "ok"}},
       "could not extract archive: link `m` points outside the install folder"},
  };
  fs::create_directories(outside);
  int n = 0;
  for (bool zip : {false, true}) {
    for (const auto& [items, error] : hostile) {
      std::string path = "/hostile" + std::to_string(n++) + (zip ? ".zip" : ".tar.gz");
      Download d = offer(path, make_archive(items, zip), "run");
      auto result = ensure_artifact(d, target(), Progress{}, tls());
      ASSERT_FALSE(result) << path;
      EXPECT_EQ(result.error().display(), error) << path;
      EXPECT_TRUE(tree(outside).empty()) << path;
      EXPECT_EQ(tree(sandbox_), (std::vector<fs::path>{"games", "games/g", "outside"})) << path;
    }
    if (!zip) {
      // A hard link to a symbolic link is one more symbolic link, read from its own place.
      std::string path = "/hardlink" + std::to_string(n++) + ".tgz";
      Download d = offer(path,
                         make_archive({{.name = "d/", .directory = true},
                                       {.name = "d/up", .symlink = ".."},
                                       {.name = "m", .hardlink = "d/up"},
                                       {.name = "run", .content = "ok"}},
                                      false),
                         "run");
      auto result = ensure_artifact(d, target(), Progress{}, tls());
      ASSERT_FALSE(result) << path;
      EXPECT_EQ(result.error().display(), "could not extract archive: link `m` points outside the install folder");
      EXPECT_EQ(tree(sandbox_), (std::vector<fs::path>{"games", "games/g", "outside"})) << path;
    }
    std::string path = "/setid" + std::to_string(n++) + (zip ? ".zip" : ".tgz");
    Download d = offer(path, make_archive({{.name = "run", .content = "#!", .mode = 06755},
                                           {.name = "tmp/", .directory = true, .mode = 01777}},
                                          zip),
                       "run");
    auto result = ensure_artifact(d, target(), Progress{}, tls());
    ASSERT_TRUE(result) << path << ": " << result.error().display();
    struct stat st {};
    ASSERT_EQ(::stat(result->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << path;
    ASSERT_EQ(::stat((target() / "tmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07000, 0u) << path;
    fs::remove_all(target());
  }
}

// The marker and the entry file are the installer's: ones an archive carried
// (even as links) are gone before the build is put in place.
TEST_F(ArtifactTest, ShippedEntryFileAndMarkerAreReplaced) {
  joviad::catalog::CatalogEntry entry;
  entry.id = "g";
  entry.title = "Game";
  entry.players = {.min = 1, .max = 4};
  const std::string shipped_entry = R"({"id":"g","title":"Shipped","players":{"min":1,"max":2}})";
  Download d = offer("/shipped.tgz",
                     make_archive({{.name = "run", .content = "#!", .mode = 0755},
                                   {.name = std::string(kEntryFile), .content = shipped_entry},
                                   {.name = "elsewhere", .content = "kept"},
                                   {.name = std::string(kMarkerFile), .symlink = "elsewhere"}},
                                  false),
                     "run");
  entry.downloads["mac"] = d;
  auto result = ensure_artifact(d, target(), Progress{}, tls());
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_FALSE(fs::exists(target() / kEntryFile));
  EXPECT_FALSE(fs::is_symlink(target() / kMarkerFile));
  EXPECT_EQ(test_support::read_all(target() / "elsewhere"), "kept");
  EXPECT_TRUE(cached_artifact(target(), d));
  remember_entry(target(), entry);
  EXPECT_EQ(test_support::read_all(target() / kEntryFile), joviad::catalog::write_entry(entry));
}
