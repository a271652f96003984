/*
 * Checks which level a filter text gives a target, which texts are refused, and how a refused or
 * missing setting ends up at info. Parsing either yields a whole filter or nothing, so one bad
 * part, as in "info,verbose", refuses the full text. No sink or logger is involved.
 */
#include "log/filter.hpp"

#include <gtest/gtest.h>

namespace logging {
namespace {

struct LevelCase {
  const char* filter;
  const char* target;
  Level expected;
};

TEST(Filter, LevelForTargets) {
  // A setting covers its target and whatever follows it after "::", so quillet_lib=debug reaches
  // quillet_lib::db, while quillet_libx keeps the bare warn. For a repeated target the later
  // setting holds: a=debug,a=error gives error.
  const LevelCase cases[] = {
      {"", "joviad_daemon", Level::info},
      {"debug", "joviad_daemon", Level::debug},
      {"TRACE", "quillet_lib::db", Level::trace},
      {"warning", "x", Level::warn},
      {"joviad_store=debug", "joviad_store", Level::debug},
      {"joviad_store=debug", "joviad_daemon", Level::info},
      {"warn,quillet_lib=debug", "quillet_lib::db", Level::debug},
      {"warn,quillet_lib=debug", "quillet_libx", Level::warn},
      {"quillet_lib=debug, quillet_lib::db=trace", "quillet_lib::db::rows", Level::trace},
      {"quillet_lib=debug,quillet_lib::db=trace", "quillet_lib::parse", Level::debug},
      {"quillet_lib::db=trace,quillet_lib=off", "quillet_lib::parse", Level::off},
      {"a=debug,a=error", "a", Level::error},
      {"error,", "x", Level::error},
  };
  for (const auto& c : cases) {
    auto filter = Filter::parse(c.filter);
    ASSERT_TRUE(filter.has_value()) << c.filter;
    EXPECT_EQ(filter->level_for(c.target), c.expected) << c.filter << " for " << c.target;
  }
}

TEST(Filter, RefusesBadTexts) {
  for (const char* text : {"loud", "joviad_store=", "=debug", "joviad_store=loud", "a b=info", "info,verbose"}) {
    EXPECT_FALSE(Filter::parse(text).has_value()) << text;
  }
}

TEST(Filter, ASettingFallsBackToInfo) {
  EXPECT_EQ(Filter::parse_or_info("nonsense=").level_for("x"), Level::info);
  EXPECT_EQ(Filter::parse_or_info("error,x=trace").level_for("x"), Level::trace);
  EXPECT_EQ(Filter::parse_or_info("error,x=trace").level_for("y"), Level::error);
  auto unset = console_settings(std::nullopt, std::nullopt);
  EXPECT_EQ(Filter::parse_or_info(unset.filter).level_for("x"), Level::info);
  EXPECT_TRUE(unset.colour);
  // A non-empty second argument turns colour off; an empty one counts as unset.
  EXPECT_FALSE(console_settings("warn", "1").colour);
  EXPECT_TRUE(console_settings("warn", "").colour);
  EXPECT_EQ(console_settings("warn", "").filter, "warn");
}

}  // namespace
}  // namespace logging
