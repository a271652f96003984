// A capture sink for tests: while one lives, every line that passes its own
// filter is recorded, from every thread, whether or not console output is on.
//
//   logging::CaptureSink capture;            // records everything (trace and up)
//   run_the_code();
//   auto lines = capture.find("catalogue install joined the shelf");
//   ASSERT_EQ(lines.size(), 1u);
//   EXPECT_EQ(lines[0].field("game"), "demo");
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/log.hpp"

namespace logging {

struct CapturedLine {
  Level level = Level::info;
  std::string target;
  std::string message;
  // Field values as plain text (strings unquoted, numbers and booleans as written).
  std::vector<std::pair<std::string, std::string>> fields;
  // The open spans, outermost first, as written: "outer{k=v}:inner".
  std::string spans;
  // The whole line as the console writes it, without time stamp and colour.
  std::string text;

  // The value of the first field with that key.
  std::optional<std::string> field(std::string_view key) const;
};

class CaptureSink {
 public:
  // `filter` in the SPDLOG_LEVEL form; an invalid text captures everything.
  explicit CaptureSink(std::string_view filter = "trace");
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<CapturedLine> lines() const;
  // Lines whose message equals `message`.
  std::vector<CapturedLine> find(std::string_view message) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace logging
