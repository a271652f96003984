#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/sha256.hpp"
#include "test_support/https_server.hpp"
#include "joviad/catalog/entry.hpp"
#include "joviad/installer/catalog_refresh.hpp"
#include "joviad/installer/queue.hpp"
#include "log/capture.hpp"
#include "test_support/eventually.hpp"
#include "test_support/temp_dir.hpp"

using namespace joviad::installer;
using joviad::protocol::InstallState;
using test_support::Response;
using testing::HasSubstr;

namespace {

const std::string kRevision(64, 'a');

std::string game_json(const std::string& id, const std::string& url, const std::string& body) {
  return R"({"id":")" + id + R"(","title":")" + id +
         R"(","players":{"min":1,"max":4},"price":"free","integration":{"level":"planned"},)"
         R"("downloads":{"mac":{"url":")" + url + R"(","sha256":")" + hex(crypto::sha256(body)) +
         R"(","entrypoint":"run"}}})";
}

// A feed document written loosely on purpose: the stored file must keep it as sent.
std::string document(const std::string& games, int schema = 1, const std::string& revision = kRevision) {
  return "{ \"revision\": \"" + revision + "\",\n  \"games\": [" + games + "],\n  \"schema\" : " +
         std::to_string(schema) + " }\n";
}

using test_support::read_all;

// The temporaries a file replaced whole leaves behind: hidden names ending in ".tmp".
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(dir, ec))
    if (auto name = item.path().filename().string(); name.starts_with(".") && name.ends_with(".tmp"))
      out.push_back(name);
  return out;
}

class CatalogRefreshTest : public test_support::HttpsSuite {
 protected:
  // Serves `body` as the feed at a path of its own and returns its URL.
  std::string feed(const std::string& body, Response response = {}) {
    std::string path = "/feed-" + std::to_string(next_feed_++);
    response.body = body;
    server_->serve(path, response);
    return server_->url(path);
  }

  static http::Settings tls() { return {.ca_file = ca_->ca_file().string()}; }

  int next_feed_ = 0;
};

}  // namespace

TEST_F(CatalogRefreshTest, RefusedFeedUrlsSendNoRequest) {
  const std::string https = "Catalog feeds require HTTPS without credentials";
  std::string port = server_->url("").substr(std::string("https://127.0.0.1:").size());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not a url", "Invalid catalog URL"},
      {"https://127.0.0.1:" + port + "/a b", "Invalid catalog URL"},
      {"https://127.0.0.1:99999/refused", "Invalid catalog URL"},
      {"https://127.0.0.1:" + port + "\\refused", "Invalid catalog URL"},
      {"https://[::1/refused", "Invalid catalog URL"},
      {"http://127.0.0.1:" + port + "/refused", https},
      {"https://user:secret@127.0.0.1:" + port + "/refused", https},
      {"https://user@127.0.0.1:" + port + "/refused", https},
      {"https://127.0.0.1:" + port + "/refused#top", https},
      {"https:///refused", https},
      {"file:///refused", https},
  };
  fs::path published = sandbox_ / "published.json";
  for (const auto& [url, text] : cases) {
    auto outcome = catalog_refresh::refresh(url, published, tls());
    ASSERT_FALSE(outcome) << url;
    EXPECT_EQ(outcome.error().display(), text) << url;
  }
  EXPECT_EQ(server_->requests("/refused"), 0);
  EXPECT_FALSE(fs::exists(published));
}

TEST_F(CatalogRefreshTest, NewDocumentStoredAsSentThenUpToDate) {
  fs::path published = sandbox_ / "state" / "deep" / "published.json";
  const std::string first = document(game_json("alpha", "https://h/a.tgz", "a"));
  std::string url = feed(first);
  EXPECT_EQ(catalog_refresh::refresh(url, published, tls()), catalog_refresh::Refreshed::Changed);
  EXPECT_EQ(read_all(published), first);
  EXPECT_TRUE(temporaries(published.parent_path()).empty());

  struct stat before {};
  ASSERT_EQ(::stat(published.c_str(), &before), 0);
  EXPECT_EQ(catalog_refresh::refresh(url, published, tls()), catalog_refresh::Refreshed::UpToDate);
  struct stat after {};
  ASSERT_EQ(::stat(published.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  const std::string second = document(game_json("alpha", "https://h/a2.tgz", "a2"), 1, std::string(64, 'B'));
  EXPECT_EQ(catalog_refresh::refresh(feed(second), published, tls()), catalog_refresh::Refreshed::Changed);
  EXPECT_EQ(read_all(published), second);
  EXPECT_TRUE(temporaries(published.parent_path()).empty());
}

TEST_F(CatalogRefreshTest, FailuresKeepTheFile) {
  fs::path published = sandbox_ / "published.json";
  std::ofstream(published) << "old";
  const std::string good = document(game_json("alpha", "https://h/a.tgz", "a"));
  server_->serve("/elsewhere", {.body = good});
  std::string missing = server_->url("/missing");
  std::string broken = feed("", {.status = 500, .reason = "Internal Server Error", .body = "oops"});
  std::string moved = feed("moved", {.status = 302, .reason = "Found",
                                     .headers = "Location: " + server_->url("/elsewhere") + "\r\n"});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {missing, "HTTP 404 Not Found fetching " + missing},
      {broken, "HTTP 500 Internal Server Error fetching " + broken},
      {moved, joviad::catalog::read_published_bytes("moved").error().message},
      {feed(R"({"schema":1,"revision":")" + kRevision + "\"}"),
       joviad::catalog::read_published_bytes(R"({"schema":1,"revision":")" + kRevision + "\"}").error().message},
      {feed(document(game_json("alpha", "https://h/a.tgz", "a"), 2)), "Unsupported catalog schema"},
      {feed(document(game_json("alpha", "https://h/a.tgz", "a"), 1, "abc")), "Invalid catalog revision"},
      {feed(document(game_json("lobby", "http://h/a.tgz", "a"))),
       "mac download url must be https; lobby: duplicate or protected hosted entry; "
       "lobby: hosted downloads must use HTTPS"},
  };
  for (const auto& [url, text] : cases) {
    auto outcome = catalog_refresh::refresh(url, published, tls());
    ASSERT_FALSE(outcome) << url;
    EXPECT_EQ(outcome.error().display(), text) << url;
    EXPECT_EQ(read_all(published), "old") << url;
  }
  EXPECT_EQ(server_->requests("/elsewhere"), 0);  // the redirect was not followed
  EXPECT_TRUE(temporaries(sandbox_).empty());
}

TEST_F(CatalogRefreshTest, DocumentsUpToSixteenMiB) {
  fs::path published = sandbox_ / "published.json";
  std::string largest = document("");
  largest.insert(largest.size() - 1, catalog_refresh::kMaxDocumentBytes - largest.size(), ' ');
  ASSERT_EQ(largest.size(), 16u * 1024 * 1024);
  EXPECT_EQ(catalog_refresh::refresh(feed(largest), published, tls()), catalog_refresh::Refreshed::Changed);
  EXPECT_EQ(fs::file_size(published), largest.size());

  std::string over = largest + " ";
  EXPECT_EQ(catalog_refresh::refresh(feed(over), published, tls()).error().display(), "Catalog exceeds 16 MiB");
  EXPECT_EQ(read_all(published), largest);
}

TEST_F(CatalogRefreshTest, TimeLimitCoversASlowBody) {
  std::string url = feed(document(""), {.piece = 16, .pause = std::chrono::milliseconds(100)});
  auto outcome = catalog_refresh::refresh(url, sandbox_ / "published.json", tls(), std::chrono::milliseconds(400));
  ASSERT_FALSE(outcome);
  EXPECT_THAT(outcome.error().display(), HasSubstr("timed out"));
  EXPECT_FALSE(fs::exists(sandbox_ / "published.json"));
}

TEST_F(CatalogRefreshTest, FileSystemFailures) {
  std::string url = feed(document(""));
  EXPECT_EQ(catalog_refresh::refresh(url, "", tls()).error().display(), "Missing catalog parent");
  EXPECT_EQ(catalog_refresh::refresh(url, "/", tls()).error().display(), "Missing catalog parent");

  std::ofstream(sandbox_ / "plain") << "x";
  EXPECT_EQ(catalog_refresh::refresh(url, sandbox_ / "plain" / "published.json", tls()).error().display(),
            std::make_error_code(std::errc::not_a_directory).message());

  // A folder where the file should be: the rename fails and the temporary goes.
  fs::create_directories(sandbox_ / "taken" / "inside");
  EXPECT_EQ(catalog_refresh::refresh(url, sandbox_ / "taken", tls()).error().display(),
            std::make_error_code(std::errc::is_a_directory).message());
  EXPECT_TRUE(fs::is_directory(sandbox_ / "taken" / "inside"));
  EXPECT_TRUE(temporaries(sandbox_).empty());
}

TEST_F(CatalogRefreshTest, LoopInstallsAfterAChangeAndLogsFailures) {
  const std::string build = test_support::make_archive({{.name = "run", .content = "#!", .mode = 0755}}, false);
  server_->serve("/alpha.tgz", {.body = build});
  fs::path catalog = sandbox_ / "catalog";
  fs::create_directories(catalog);
  fs::path published = sandbox_ / "published" / "catalog.json";

  logging::CaptureSink capture;
  auto [progress, reports] = progress_channel();
  catalog_refresh::Task task{feed(document(game_json("alpha", server_->url("/alpha.tgz"), build))), published,
                             catalog, sandbox_ / "games", std::move(progress), tls()};
  std::vector<InstallState> states;
  {
    std::jthread loop([&](std::stop_token stop) { catalog_refresh::run(task, stop); });
    while (auto status = reports.recv()) {
      EXPECT_EQ(status->game, "alpha");
      states.push_back(status->state);
      if (status->state == InstallState::Installed || status->state == InstallState::Failed) break;
    }
  }
  using S = InstallState;
  EXPECT_EQ(states, (std::vector<S>{S::Queued, S::Queued, S::Downloading, S::Downloading, S::Verifying,
                                    S::Extracting, S::Installed}));
  EXPECT_TRUE(fs::is_regular_file(sandbox_ / "games" / "alpha" / hex(crypto::sha256(build)) / "run"));
  ASSERT_EQ(capture.find("Published game catalog refreshed").size(), 1u);
  EXPECT_EQ(capture.find("Published game catalog refreshed")[0].target, "joviad_daemon");
  EXPECT_TRUE(capture.find("Keeping the offline game catalog").empty());

  task.feed_url = "http://127.0.0.1/feed";
  {
    std::jthread loop([&](std::stop_token stop) { catalog_refresh::run(task, stop); });
    test_support::eventually([&] { return !capture.find("Keeping the offline game catalog").empty(); });
  }
  auto kept = capture.find("Keeping the offline game catalog");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].level, logging::Level::warn);
  EXPECT_EQ(kept[0].field("error"), "Catalog feeds require HTTPS without credentials");
}
