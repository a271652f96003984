/*
 * Builds the command text and the environment for starting a game or lobby from its launch spec.
 * command_line quotes words for a POSIX shell, and launch_environment layers the spec's variables
 * over the host's and the daemon's own over both.
 */
#include "joviad/daemon/host/processes.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "platform/process.hpp"

namespace joviad::daemon {

std::string ExitStatus::display() const { return platform::WaitStatus{raw}.display(); }

namespace {

void append_word(std::string& line, std::string_view word) {
  if (!line.empty()) line += ' ';
  // An empty word is not plain, so it comes out as '' and is not lost.
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("-_./:=@%+,").find(static_cast<char>(c)) != std::string_view::npos;
  });
  if (plain) {
    line += word;
    return;
  }
  line += '\'';
  for (char c : word) {
    if (c == '\'') {
      // A quote cannot be escaped inside single quotes, so they are closed and reopened around it:
      // it's becomes 'it'\''s'.
      line += "'\\''";
    } else {
      line += c;
    }
  }
  line += '\'';
}

}  // namespace

std::string command_line(const protocol::LaunchSpec& spec) {
  std::string line;
  append_word(line, spec.command);
  for (const auto& arg : spec.args) append_word(line, arg);
  return line;
}

std::map<std::string, std::string> launch_environment(const LaunchContext& context, const protocol::LaunchSpec& spec,
                                                      const std::string& game, bool is_lobby,
                                                      const std::string& token) {
  auto env = context.host_env;
  if (is_lobby && context.host_app_id) {
    env["JOVIAD_APP_ID"] = *context.host_app_id;
  } else {
    env.erase("JOVIAD_APP_ID");
  }
  // The order decides who wins: these may replace host values, and the names set below replace
  // these.
  for (const auto& [name, value] : spec.env) env[name] = value;
  env["JOVIAD"] = std::string("1");  // a std::string: GCC 12 warns falsely on assigning the literal
  env["JOVIAD_ADDR"] = context.addr;
  env["JOVIAD_GAME_ID"] = game;
  env["JOVIAD_TOKEN"] = token;
  if (context.overlay_url) env["JOVIAD_OVERLAY_URL"] = *context.overlay_url;
  return env;
}

}  // namespace joviad::daemon
