/*
 * Reads JSON messages by path, waits for the state a scenario needs, and runs the fixture's
 * daemon. The other readers build on one path lookup that answers a missing step with null, so
 * predicates can probe messages of any shape. Waits for a party or an error record a test failure
 * when nothing suitable comes, while the file wait only returns none. The fixture holds one daemon
 * at a time, and a test must start it before asking for an overlay.
 */
#include "scenario.hpp"

#include <cstdlib>

#include "json/read.hpp"
#include "json/write.hpp"
#include "test_support/daemon_log.hpp"

namespace e2e {

const json::Value& at(const json::Value& value, std::initializer_list<std::string_view> path) {
  // Static, so the reference returned for a missing step stays valid after the call. Any other
  // result points into `value`, which must outlive it.
  static const json::Value null;
  const json::Value* here = &value;
  for (auto step : path) {
    if (here->is_array()) {
      // A step that is not a number parses as 0 and picks the first element.
      auto index = static_cast<std::size_t>(std::strtoul(std::string(step).c_str(), nullptr, 10));
      if (index >= here->as_array().size()) return null;
      here = &here->as_array()[index];
    } else {
      here = here->find(step);
      if (!here) return null;
    }
  }
  return *here;
}

std::string text_at(const json::Value& value, std::initializer_list<std::string_view> path) {
  const auto& found = at(value, path);
  return found.is_string() ? found.as_string() : "";
}

std::vector<std::string> types(const std::vector<json::Value>& messages) {
  std::vector<std::string> out;
  for (const auto& message : messages) out.push_back(type_of(message));
  return out;
}

std::vector<std::string> types_among(const std::vector<json::Value>& messages,
                                     std::initializer_list<std::string_view> wanted) {
  std::vector<std::string> out;
  for (const auto& message : messages) {
    auto type = type_of(message);
    for (auto w : wanted) {
      if (type == w) out.push_back(type);
    }
  }
  return out;
}

json::Value await_party(Client& client, const std::function<bool(const json::Value& party)>& wanted) {
  if (!client.last_party().is_null() && wanted(client.last_party())) return client.last_party();
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    // All reads share one deadline, so a run of unsuitable parties cannot prolong the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto message = client.next_of("party_state", left);
    if (!message) break;
    if (wanted(at(*message, {"party"}))) return at(*message, {"party"});
  }
  ADD_FAILURE() << "no party_state showed what the test waited for";
  return {};
}

std::string player_id(const json::Value& party, std::string_view name) {
  const auto& players = at(party, {"players"});
  if (!players.is_array()) return "";
  for (const auto& player : players.as_array()) {
    if (text_at(player, {"name"}) == name) return text_at(player, {"id"});
  }
  return "";
}

std::string join(Client& overlay, std::string_view name) {
  overlay.send_json(json::Object{{"type", "join_party"}, {"name", name}});
  // If the last party seen already lists this name, this returns at once with the id found there.
  auto party = await_party(overlay, [&](const json::Value& p) { return !player_id(p, name).empty(); });
  return player_id(party, name);
}

std::optional<json::Value> await_json_file(const std::filesystem::path& file,
                                           const std::function<bool(const json::Value&)>& wanted) {
  std::optional<json::Value> found;
  eventually([&] {
    // A file caught half written fails to parse and is simply read again.
    auto parsed = json::parse(test_support::read_all(file));
    if (parsed && wanted(*parsed)) found = std::move(*parsed);
    return found.has_value();
  });
  return found;
}

std::string next_error(Client& client) {
  auto message = client.next_of("error");
  if (!message) {
    ADD_FAILURE() << "expected an error, got none";
    return "";
  }
  return text_at(*message, {"message"});
}

bool DaemonTest::start(DaemonOptions options, std::string_view subfolder) {
  // Assigning `daemon_` would destroy the old daemon only after the new one was built, and both
  // may use the same folder.
  if (daemon_) daemon_->stop();
  for (auto& game : options.games) game.framing = framing();
  daemon_ = std::make_unique<Daemon>(std::move(options), dir_.path() / subfolder);
  return !daemon_->addr().empty();
}

std::unique_ptr<Client> DaemonTest::overlay(std::optional<json::Value>* welcome) {
  return daemon_->overlay(framing(), welcome);
}

void DaemonTest::TearDown() {
  // Null when the test never started a daemon.
  if (daemon_) daemon_->stop();
}

std::string framing_name(const ::testing::TestParamInfo<Framing>& info) {
  return info.param == Framing::websocket ? "WebSocket" : "Lines";
}

}  // namespace e2e
