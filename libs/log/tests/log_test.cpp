/*
 * Sends lines through loggers and spans and compares what capture sinks and the console received.
 * Sinks and the console are process-wide, so each test makes its own sink before it logs and lets
 * it go at the end of its scope; one left alive would change which levels other tests see as
 * enabled. The console test works on the real standard output and puts it back before checking the
 * text.
 */
#include "log/log.hpp"

#include <cstdio>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log/capture.hpp"

// Counts how often it is formatted.
struct Counted {
  // Points to a counter outside, because the formatter takes its argument by value and a count
  // kept inside would be lost with the copy.
  int* calls;
};
template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  auto format(Counted c, fmt::format_context& ctx) const {
    ++*c.calls;
    return fmt::formatter<int>::format(0, ctx);
  }
};

namespace logging {
namespace {

// Built before any sink exists, so it must pick up sinks that are added later.
const Logger daemon_log{"joviad_daemon"};

TEST(Capture, RecordsTargetLevelMessageAndFields) {
  CaptureSink capture;
  std::string game = "demo";
  std::filesystem::path exe = "/games/demo game/run";
  daemon_log.info({{"game", game}, {"executable", exe}, {"count", 3}, {"ok", true}},
                  "catalogue install joined the shelf");
  daemon_log.warn("could not read {}: {}", "a.json", 42);

  auto lines = capture.lines();
  // An assertion that ends the test, since the lines are indexed right after it.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].target, "joviad_daemon");
  EXPECT_EQ(lines[0].level, Level::info);
  EXPECT_EQ(lines[0].message, "catalogue install joined the shelf");
  EXPECT_EQ(lines[0].field("game"), "demo");
  // A field is read back without quotes; only the text form adds them, here because of the space
  // in the path.
  EXPECT_EQ(lines[0].field("executable"), "/games/demo game/run");
  EXPECT_EQ(lines[0].field("count"), "3");
  EXPECT_EQ(lines[0].field("missing"), std::nullopt);
  EXPECT_EQ(lines[0].text,
            "joviad_daemon: catalogue install joined the shelf game=demo "
            "executable=\"/games/demo game/run\" count=3 ok=true");
  EXPECT_EQ(lines[1].level, Level::warn);
  EXPECT_EQ(lines[1].message, "could not read a.json: 42");
  EXPECT_EQ(capture.find("could not read a.json: 42").size(), 1u);
}

TEST(Capture, EscapesValuesAndMessagesSoLinesCannotBeForged) {
  CaptureSink capture;
  daemon_log.info({{"a", ""}, {"b", "say \"hi\""}, {"c", "x=y"}, {"d", "back\\slash"}, {"e", "two\nlines"}},
                  "{}", "first\nINFO forged");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "first\nINFO forged");  // the message itself is kept as given
  // In the text a newline becomes a backslash and an n, in the message as well as in values, so
  // one call stays one line. Values that are empty or hold a quote, "=", backslash or newline are
  // quoted.
  EXPECT_EQ(lines[0].text,
            "joviad_daemon: first\\nINFO forged a=\"\" b=\"say \\\"hi\\\"\" c=\"x=y\" "
            "d=\"back\\\\slash\" e=\"two\\nlines\"");
}

TEST(Capture, OwnFilterAndNothingFormattedWhenFiltered) {
  CaptureSink capture("info,quillet_lib::db=trace");
  const Logger db{"quillet_lib::db"};
  const Logger parse{"quillet_lib::parse"};
  EXPECT_TRUE(db.enabled(Level::trace));
  EXPECT_FALSE(parse.enabled(Level::debug));

  int calls = 0;
  db.trace("kept");
  // Formatting the argument would raise the counter, so a count of 0 proves that the level is
  // checked first.
  parse.debug("dropped {}", Counted{&calls});
  EXPECT_EQ(calls, 0);
  parse.info("kept too");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "kept");
  EXPECT_EQ(lines[1].message, "kept too");
}

TEST(Capture, NothingIsEnabledWithoutSinks) {
  const Logger quiet{"joviad_store"};
  // Holds only while no sink is alive anywhere in the process and the console is off.
  EXPECT_FALSE(quiet.enabled(Level::error));
  {
    CaptureSink capture("warn");
    EXPECT_TRUE(quiet.enabled(Level::warn));
    EXPECT_FALSE(quiet.enabled(Level::info));
  }
  // The same logger answered true inside the scope, so removing the sink must renew the level it
  // has cached.
  EXPECT_FALSE(quiet.enabled(Level::error));
}

TEST(Span, PrefixesNestedLinesOnItsThreadOnly) {
  CaptureSink capture("info");
  const Logger lib{"quillet_lib::hierarchy"};
  {
    Span outer(lib, "check_rights", {{"subject", "https://x/a b"}, {"right", "Read"}});
    Span hidden(lib, "apply_transaction", {}, Level::trace);  // filtered out: no trace
    EXPECT_FALSE(hidden.recorded());
    {
      Span inner(lib, "walk");
      lib.info("inside");
    }
    // Joining before the next line fixes the order, which makes this one lines[1]. Its spans are
    // empty although outer is still open on the main thread.
    std::thread([] { daemon_log.info("other thread"); }).join();
    lib.info("back");
  }
  lib.info("outside");

  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 4u);
  // The filtered span between the two leaves no gap: walk follows check_rights directly.
  EXPECT_EQ(lines[0].text, "check_rights{subject=\"https://x/a b\" right=Read}:walk: quillet_lib::hierarchy: inside");
  EXPECT_EQ(lines[0].spans, "check_rights{subject=\"https://x/a b\" right=Read}:walk");
  EXPECT_EQ(lines[1].spans, "");
  EXPECT_EQ(lines[1].message, "other thread");
  EXPECT_EQ(lines[2].spans, "check_rights{subject=\"https://x/a b\" right=Read}");
  EXPECT_EQ(lines[3].text, "quillet_lib::hierarchy: outside");
}

TEST(Console, WritesTimeLevelAndColourPerNoColor) {
  // Standard output is redirected to a file for the duration.
  std::fflush(stdout);
  // A writable array, because mkstemp replaces the X characters in place.
  char path[] = "/tmp/log_console_XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  int saved = ::dup(1);
  ::dup2(fd, 1);

  init_console(console_settings("warn", "1"));
  daemon_log.info("not shown");
  daemon_log.warn({{"error", "timed out"}}, "unattended update skipped");
  init_console(console_settings("warn", ""));
  daemon_log.error("coloured");
  shutdown_console();

  // Buffered output must reach the file before descriptor 1 is restored, or it would land on the
  // real standard output.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::string out;
  // Descriptor 1 shared its file offset with fd, so without the seek to 0 reading would start at
  // the end and find nothing.
  char buf[4096];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  ::unlink(path);

  auto first_end = out.find('\n');
  ASSERT_NE(first_end, std::string::npos) << out;
  std::string first = out.substr(0, first_end);
  // 2025-01-31T18:40:14.289Z  WARN joviad_daemon: unattended update skipped error="timed out"
  ASSERT_EQ(first.size(), 24 + 1 + 5 + 1 + std::string("joviad_daemon: unattended update skipped error=\"timed out\"").size())
      << first;
  // The timestamp takes 24 characters: the date fills indexes 0 to 9, and the Z sits at 23. The
  // level is padded to five, hence two spaces before WARN.
  EXPECT_EQ(first[10], 'T');
  EXPECT_EQ(first[23], 'Z');
  EXPECT_EQ(first.substr(24), "  WARN joviad_daemon: unattended update skipped error=\"timed out\"");
  std::string second = out.substr(first_end + 1);
  EXPECT_NE(second.find("\x1b["), std::string::npos) << second;
  EXPECT_NE(second.find("ERROR"), std::string::npos);
  EXPECT_EQ(out.find("not shown"), std::string::npos);
}

}  // namespace
}  // namespace logging
