// The joviad-link program itself, copied into an application bundle's
// layout beside a stand-in main executable that records how it was started.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "test_support/eventually.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

using test_support::read_all;

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "joviad-link-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    top_ = pattern;
    contents_ = top_ / "Joviad.app" / "Contents";
    fs::create_directories(contents_ / "Helpers" / "Link");
    fs::create_directories(contents_ / "MacOS");
    fs::copy_file(fs::path(JOVIAD_BIN_DIR) / "joviad-link", program());
    // Writes its argument count, arguments and JOVIAD_LINK_TEST, one per
    // line, then renames the file into place so it is never seen half written.
    std::ofstream(main_executable()) << "#!/bin/sh\n"
                                        "printf '%s\\n' \"$#\" \"$@\" \"$JOVIAD_LINK_TEST\" >\"$0.tmp\"\n"
                                        "mv \"$0.tmp\" \"$0.args\"\n";
    fs::permissions(main_executable(), fs::perms::owner_all);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(top_, ignored);
  }

  fs::path program() const { return contents_ / "Helpers" / "Link" / "joviad-link"; }
  fs::path main_executable() const { return contents_ / "MacOS" / "Joviad"; }
  fs::path recorded() const { return contents_ / "MacOS" / "Joviad.args"; }

  // Runs the program to its end; returns its exit status and its output.
  std::pair<platform::WaitStatus, std::string> run(std::vector<std::string> arguments) {
    auto output = top_ / "output";
    arguments.insert(arguments.begin(), {"-c", R"(exec "$0" "$@" >")" + output.string() + R"(" 2>&1)",
                                         program().string()});
    auto child = platform::Child::spawn(
        {"/bin/sh", arguments, std::nullopt, {{"PATH", "/usr/bin:/bin"}, {"NO_COLOR", "1"}, {"JOVIAD_LINK_TEST", "inherited"}}});
    EXPECT_TRUE(child) << child.error().message;
    auto status = child->wait();
    EXPECT_TRUE(status);
    return {*status, read_all(output)};
  }

  // What the main executable recorded; empty when it was not started in time.
  std::string await_recorded() const {
    test_support::eventually([&] { return fs::exists(recorded()); });
    return read_all(recorded());
  }

  fs::path top_;
  fs::path contents_;
};

TEST_F(Program, APlayLinkStartsTheBundlesMainExecutableWithTheLinkAsOneArgument) {
  const std::string link = "joviad://play/room/ABC?seat=2&name=Ann%20B#go";
  auto [status, output] = run({link});
  EXPECT_TRUE(status.success()) << status.display();
  EXPECT_EQ(output, "");
  EXPECT_EQ(await_recorded(), "2\n--open-url\n" + link + "\ninherited\n");
}

// Only refusals that end at once are shown here; the unit tests show the
// five-second end of a start without links on a manual clock.
TEST_F(Program, RegisterAndOtherLinksEndWithoutStartingAnything) {
  for (std::vector<std::string> arguments : std::vector<std::vector<std::string>>{
           {"--register"}, {"--register", "joviad://play/x"}, {"joviad://other/x"}, {"joviad://play", "mailto:x"}}) {
    auto [status, output] = run(arguments);
    EXPECT_TRUE(status.success()) << arguments.front() << ": " << status.display();
    EXPECT_EQ(output, "") << arguments.front();
  }
  EXPECT_FALSE(fs::exists(recorded()));
}

TEST_F(Program, AMissingMainExecutableIsLoggedAndTheProgramStillEndsWell) {
  fs::remove(main_executable());
  auto [status, output] = run({"joviad://play"});
  EXPECT_TRUE(status.success()) << status.display();
  EXPECT_NE(output.find("Tavelo could not open: could not start " + main_executable().string() + ": "),
            std::string::npos)
      << output;
}

}  // namespace
