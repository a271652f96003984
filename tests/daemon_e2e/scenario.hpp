// What the end-to-end scenarios share: a daemon per test in a folder of its
// own, run once per framing, and small readers of the messages.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "daemon.hpp"
#include "json/value.hpp"
#include "test_support/temp_dir.hpp"

namespace e2e {

// The value at a path of object members and array indexes ("0", "1", …);
// null when any step is missing.
const json::Value& at(const json::Value& value, std::initializer_list<std::string_view> path);
// The text at a path; "" when it is not text.
std::string text_at(const json::Value& value, std::initializer_list<std::string_view> path);

// The types of these messages, in order.
std::vector<std::string> types(const std::vector<json::Value>& messages);
// Only the messages of these types, as their types, in order.
std::vector<std::string> types_among(const std::vector<json::Value>& messages,
                                     std::initializer_list<std::string_view> wanted);

// The party as the client last saw it, or as the next `party_state`
// messages show it, once it satisfies `wanted`; null when it did not come
// to that in time.
json::Value await_party(Client& client, const std::function<bool(const json::Value& party)>& wanted);
// The id of the party member with this name; "" when there is none.
std::string player_id(const json::Value& party, std::string_view name);
// Joins a player through this overlay and returns its id once a party shows it.
std::string join(Client& overlay, std::string_view name);

// Waits until the file holds JSON for which `wanted` holds; none when it
// did not come to that in time.
std::optional<json::Value> await_json_file(const std::filesystem::path& file,
                                           const std::function<bool(const json::Value&)>& wanted);

// The text of the next `error` (other messages before it are passed over).
std::string next_error(Client& client);

// One daemon per test; each test runs once with lines and once with
// WebSocket (games, the lobby and overlays all speak the framing).
class DaemonTest : public ::testing::TestWithParam<Framing> {
 protected:
  Framing framing() const { return GetParam(); }
  // Starts the daemon (every game speaking this test's framing) in the
  // test's folder, or in a sub-folder of it by this name, after stopping the
  // one before; false (with a failure recorded) when it did not come up.
  bool start(DaemonOptions options, std::string_view subfolder = "");
  Daemon& daemon() { return *daemon_; }
  // A connection that said hello as an overlay.
  std::unique_ptr<Client> overlay(std::optional<json::Value>* welcome = nullptr);
  void TearDown() override;

  test_support::TempDir dir_;
  std::unique_ptr<Daemon> daemon_;
};

std::string framing_name(const ::testing::TestParamInfo<Framing>& info);

#define E2E_FRAMINGS(suite) \
  INSTANTIATE_TEST_SUITE_P(Framings, suite, ::testing::Values(Framing::lines, Framing::websocket), framing_name)

}  // namespace e2e
