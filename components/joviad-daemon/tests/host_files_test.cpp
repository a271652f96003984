/*
 * Checks the small files through which the host exchanges state with the processes around it: the
 * resume file, the update notice, the onboarding status and the welcome progress text. Tests work
 * on real files in a temporary directory, writing content and then comparing what the readers
 * return or what is left on disk. Tables of cases pin the edges, such as the largest size and
 * greatest age still accepted. Malformed content is expected to read as an absent value rather
 * than as a failure. The last test adds a writer thread, so it has to flush before it looks at the
 * file.
 */
#include "joviad/daemon/host_files.hpp"

#include <chrono>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "joviad/daemon/welcome.hpp"
#include "temp_dir.hpp"

namespace joviad::daemon {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::TempDir;

// Sets the modification time back by the given span. A negative span puts it in the future, which
// the -60 case below uses.
void age(const fs::path& path, std::chrono::seconds by) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - by);
}

// A variable that is set but empty still counts as present: the empty resume file passes, while
// the missing splash variable alone makes the result empty. The lookup is passed in as a function,
// so the test never touches the real environment.
TEST(HostUpdate, NeedsAllThreeVariables) {
  std::map<std::string, std::string> vars{{"JOVIAD_UPDATE_READY_FILE", "r"}, {"JOVIAD_RESUME_FILE", ""}};
  auto env = [&](const char* name) -> std::optional<std::string> {
    auto found = vars.find(name);
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
  EXPECT_FALSE(HostUpdate::from_env(env));
  vars["JOVIAD_UPDATE_SPLASH_FILE"] = "s";
  auto update = HostUpdate::from_env(env);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->resume_file, "");
  EXPECT_EQ(update->splash_file, "s");
}

// An absent web part is written as null, but an absent lobby leaves its key out altogether. Both
// forms are compared as exact text, so key order and spacing matter too.
TEST(Resume, WritesCompactInOrderWithPrivateMode) {
  TempDir dir;
  Resume resume{json::Value(json::Object{{"players", json::Array{}}}), std::nullopt, std::nullopt};
  EXPECT_EQ(resume.to_json(), R"({"party":{"players":[]},"web":null})");
  resume.lobby = "Arcade";
  auto path = dir / "resume.json";
  ASSERT_TRUE(resume.write(path));
  EXPECT_EQ(read_all(path), R"({"party":{"players":[]},"web":null,"lobby":"Arcade"})");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits from the mode and leaves the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600);
  // One directory entry means that writing left no temporary file beside the result.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  // A resume file named like its own temporary is still replaced whole.
  ASSERT_TRUE(resume.write(dir / "resume.tmp"));
  EXPECT_EQ(read_all(dir / "resume.tmp"), R"({"party":{"players":[]},"web":null,"lobby":"Arcade"})");
}

// A file aged 899 seconds is taken and one aged 900 is not, so the limit itself is already too
// old. Refused files are deleted just like accepted ones, so stale or broken content cannot be met
// again at the next start.
TEST(Resume, TakenOnlyWhenFreshAndAlwaysDeleted) {
  TempDir dir;
  struct Case {
    std::string content;
    std::chrono::seconds age;
    bool taken;
  };
  // The extra key shows that unknown members do not prevent a resume. A missing or doubled party
  // key does, as two of the cases show.
  const std::string good = R"({"party":{"a":1},"other":true})";
  std::vector<Case> cases{
      {good, std::chrono::seconds(0), true},
      {good, std::chrono::seconds(899), true},
      {good, std::chrono::seconds(900), false},
      {good, std::chrono::seconds(-60), false},  // modified in the future
      {R"({"web":null})", std::chrono::seconds(0), false},
      {R"({"party":{},"party":{}})", std::chrono::seconds(0), false},
      {"not json", std::chrono::seconds(0), false},
  };
  for (const auto& c : cases) {
    auto path = dir.write("resume.json", c.content);
    age(path, c.age);
    auto taken = Resume::take(path);
    EXPECT_EQ(taken.has_value(), c.taken) << c.content << " aged " << c.age.count();
    EXPECT_FALSE(fs::exists(path));
  }
  auto path = dir.write("resume.json", R"({"party":{},"web":{"room_code":"ABC"},"lobby":"L"})");
  auto taken = Resume::take(path);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->web->find("room_code")->as_string(), "ABC");
  EXPECT_EQ(taken->lobby, "L");
  EXPECT_FALSE(Resume::take(path));  // gone
}

// `prefix` + spaces + "\"}" of exactly `size` bytes.
std::string pad_to(std::string prefix, std::size_t size) {
  // The 2 stands for the closing quote and brace. The prefix must end inside an open string and
  // leave room for those two, since the subtraction is unsigned. The 24-byte version prefix padded
  // to 4096 gets 4070 spaces.
  return prefix + std::string(size - prefix.size() - 2, ' ') + "\"}";
}

// An empty version string is still a version, while a number is not. Content of 4096 bytes is read
// and 4097 is refused, although both hold the same valid JSON apart from one space.
TEST(UpdateReady, ReadsOnlyAStringVersion) {
  TempDir dir;
  struct Case {
    std::string content;
    std::optional<std::string> version;
  };
  std::string padded = R"({"version":"2.0","pad":")";
  std::vector<Case> cases{
      {R"({"version":"1.2.3","error":"x"})", "1.2.3"},
      {R"({"version":""})", ""},
      {R"({"version":3})", std::nullopt},
      {R"(["version"])", std::nullopt},
      {"{", std::nullopt},
      {pad_to(padded, 4096), "2.0"},
      {pad_to(padded, 4097), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_update_ready(dir.write("ready.json", c.content)), c.version) << c.content.size();
  }
  EXPECT_FALSE(read_update_ready(dir / "none.json"));
}

// An error is shown when complete is explicitly false, a game is named and the error is a string;
// leaving out complete is not the same as false. Long errors are cut to 300 characters, and
// content above 8192 bytes is ignored.
TEST(Onboarding, ShowsAnIncompleteError) {
  TempDir dir;
  struct Case {
    std::string content;
    std::optional<std::string> error;
  };
  std::string long_error(400, 'e');
  std::vector<Case> cases{
      {R"({"complete":false,"game":"g","error":"no network"})", "no network"},
      {R"({"complete":true,"game":"g","error":"x"})", std::nullopt},
      {R"({"game":"g","error":"x"})", std::nullopt},
      {R"({"complete":false,"error":"x"})", std::nullopt},
      {R"({"complete":false,"game":"g","error":1})", std::nullopt},
      {R"({"complete":false,"game":"g","error":")" + long_error + "\"}", std::string(300, 'e')},
      {pad_to(R"({"complete":false,"game":"g","error":"x","pad":")", 8192), "x"},
      {pad_to(R"({"complete":false,"game":"g","error":"x","pad":")", 8193), std::nullopt},
  };
  // Read from the file, or told what the web server wrote to it: the same.
  OnboardingStatus told(dir / "none.json");
  EXPECT_FALSE(told.error());
  for (const auto& c : cases) {
    auto file = dir.write("onboarding.json", c.content);
    EXPECT_EQ(read_onboarding_error(file), c.error) << c.content.substr(0, 60);
    EXPECT_EQ(OnboardingStatus(file).error(), c.error) << c.content.substr(0, 60);
    // One object lives through all the cases, so each new content must replace the earlier result,
    // including the change from an error back to none.
    told.written(c.content);
    EXPECT_EQ(told.error(), c.error) << c.content.substr(0, 60);
  }
  // Characters, not bytes: 400 two-byte letters keep 300 letters.
  std::string wide;
  for (int i = 0; i < 400; ++i) wide += "\xC3\xA9";
  auto cut = read_onboarding_error(dir.write("o.json", R"({"complete":false,"game":"g","error":")" + wide + "\"}"));
  ASSERT_TRUE(cut);
  // 300 letters of two bytes each make 600 bytes. A cut by bytes would have left 300.
  EXPECT_EQ(cut->size(), 600u);
}

// A step never creates the file, so its absence turns progress off. The earlier content is longer
// than the new text on purpose: without truncation its tail would remain after the message.
TEST(Welcome, WritesOnlyAnExistingFile) {
  TempDir dir;
  std::optional<fs::path> path = dir / "welcome.txt";
  welcome::step(path, "Starting the host…", 0.3f);
  EXPECT_FALSE(fs::exists(*path));
  dir.write("welcome.txt", "a much longer earlier content than the new one");
  welcome::step(path, "Starting the host…", 0.3f);
  EXPECT_EQ(read_all(*path), "0.30\nStarting the host…");
  welcome::step(std::nullopt, "Opening the lobby…", 0.5f);  // no file named: nothing written
  EXPECT_EQ(read_all(*path), "0.30\nStarting the host…");
  welcome::done(path);
  EXPECT_FALSE(fs::exists(*path));
}

// The host's steps and the removal are carried out on the writer's thread in
// the order given: a step handed in before the removal never brings the
// file back, and none after it makes one.
TEST(Welcome, TheHostsProgressKeepsItsOrderOffItsThread) {
  TempDir dir;
  std::optional<fs::path> path = dir / "welcome.txt";
  welcome::Progress progress;
  progress.step(path, "Starting the host…", 0.3f);
  // Without this flush the first step could still be waiting when the file is created below, and
  // would then write to it.
  progress.flush();
  EXPECT_FALSE(fs::exists(*path));
  dir.write("welcome.txt", "");
  progress.step(path, "Starting the host…", 0.3f);
  progress.step(path, "Opening the lobby…", 0.5f);
  progress.flush();
  EXPECT_EQ(read_all(*path), "0.50\nOpening the lobby…");
  progress.step(path, "Setting up the room…", 0.8f);
  progress.done(path);
  progress.step(path, "Setting up the room…", 0.9f);
  // The last step comes after the removal and must find no file. Flushing waits for all three
  // requests, so the check sees the final state.
  progress.flush();
  EXPECT_FALSE(fs::exists(*path));
}

}  // namespace
}  // namespace joviad::daemon
