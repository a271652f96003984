// The small files the host shares with the program that starts it: the
// restart hand-over (resume file), the update-ready file and the onboarding
// status file.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "joviad/daemon/error.hpp"
#include "json/value.hpp"
#include "platform/data_dir.hpp"

namespace joviad::daemon {

// The three paths that make a host restartable; present only when all three
// variables are set (empty values included).
struct HostUpdate {
  std::filesystem::path ready_file;   // JOVIAD_UPDATE_READY_FILE
  std::filesystem::path resume_file;  // JOVIAD_RESUME_FILE
  std::filesystem::path splash_file;  // JOVIAD_UPDATE_SPLASH_FILE

  static std::optional<HostUpdate> from_env(const platform::EnvLookup& env);
};

// The resume file: {"party":…,"web":…,"lobby":…}, compact, in that order.
// The party is kept as the JSON of the carried party; the night reads it.
struct Resume {
  json::Value party;               // an object
  std::optional<json::Value> web;  // written as null when absent
  std::optional<std::string> lobby;

  // The JSON text; "lobby" left out when absent.
  std::string to_json() const;
  // Needs an object with an object "party"; "web" null means none; a repeated
  // key anywhere makes the text unreadable; other keys are ignored.
  static std::expected<Resume, Error> parse(std::string_view text);

  // Takes the hand-over at start-up: the file is always deleted; its content
  // is returned only when it parses and was modified less than 900 s ago.
  static std::optional<Resume> take(const std::filesystem::path& path);

  // Replaces the file whole. It carries the cloud session token, so the file
  // (and the temporary it is written through) is created with mode 0600 and
  // flushed to disk before it is moved into place.
  std::expected<void, Error> write(const std::filesystem::path& path) const;
};

// The version of a waiting host update: the string "version" of the file's
// top-level object; none when the file cannot be read, is longer than 4096
// bytes, is not JSON or has no string "version".
std::optional<std::string> read_update_ready(const std::filesystem::path& path);

// The first-run error to show: the first 300 characters of "error" when the
// file (at most 8192 bytes, a JSON object) says "complete": false and has a
// string "game" and a string "error"; none otherwise.
std::optional<std::string> read_onboarding_error(const std::filesystem::path& path);
// The same, of the file's content.
std::optional<std::string> onboarding_error_of(std::string_view content);

// The onboarding status file's first-run error as this process last knew
// it: read once when made, then taken from every content this process's web
// server writes to the file (the only writer while the host runs), so the
// host's loop never reads the file.
class OnboardingStatus {
 public:
  explicit OnboardingStatus(const std::filesystem::path& file);

  // The file now holds `content`; from any thread.
  void written(std::string_view content);
  std::optional<std::string> error() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> error_;
};

}  // namespace joviad::daemon
