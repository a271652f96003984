/*
 * Reads and writes the small JSON files that carry state across a restart or report on an update
 * or onboarding. Resume is written with to_json through a temporary file and consumed once by
 * take, which checks age and content with parse. The update and onboarding readers treat a
 * missing, overlong or malformed file as nothing to report. OnboardingStatus keeps the latest
 * onboarding error in memory behind a mutex.
 */
#include "joviad/daemon/host_files.hpp"

#include <chrono>
#include <system_error>

#include "json/read.hpp"
#include "json/write.hpp"
#include "platform/atomic_file.hpp"
#include "platform/read_file.hpp"
#include "platform/utf8.hpp"

namespace joviad::daemon {

namespace fs = std::filesystem;

namespace {
constexpr std::size_t kUpdateReadyLimit = 4096;
constexpr std::size_t kOnboardingLimit = 8192;
constexpr std::size_t kOnboardingErrorChars = 300;
constexpr auto kResumeFreshFor = std::chrono::seconds(900);
}  // namespace

// All three paths must be set; with one missing the host counts as unable to update or restart
// itself.
std::optional<HostUpdate> HostUpdate::from_env(const platform::EnvLookup& env) {
  auto ready = env("JOVIAD_UPDATE_READY_FILE");
  auto resume = env("JOVIAD_RESUME_FILE");
  auto splash = env("JOVIAD_UPDATE_SPLASH_FILE");
  if (!ready || !resume || !splash) return std::nullopt;
  return HostUpdate{*ready, *resume, *splash};
}

std::string Resume::to_json() const {
  json::Object object;
  object.push_back({"party", party});
  // An absent web is written as null while an absent lobby is left out; parse reads null and
  // missing alike for both.
  object.push_back({"web", web ? *web : json::Value(nullptr)});
  if (lobby) object.push_back({"lobby", json::Value(*lobby)});
  return json::to_compact(json::Value(std::move(object)));
}

std::expected<Resume, Error> Resume::parse(std::string_view text) {
  // A repeated key is refused, as it would be unclear which party counts.
  auto value = json::parse(text, {.duplicates = json::Duplicates::refuse});
  if (!value) return std::unexpected(Error::other(value.error().display()));
  if (!value->is_object()) return std::unexpected(Error::other("the resume file is not an object"));
  Resume resume;
  const json::Value* party = value->find("party");
  if (!party || !party->is_object()) return std::unexpected(Error::other("missing field `party`"));
  resume.party = *party;
  if (const json::Value* web = value->find("web"); web && !web->is_null()) resume.web = *web;
  if (const json::Value* lobby = value->find("lobby"); lobby && !lobby->is_null()) {
    if (!lobby->is_string()) return std::unexpected(Error::other("`lobby` is not a string"));
    resume.lobby = lobby->as_string();
  }
  return resume;
}

// Takes the resume file for one use: it is read, removed, and returned only if it parses and is
// fresh.
std::optional<Resume> Resume::take(const fs::path& path) {
  std::error_code ec;
  bool fresh = false;
  auto modified = fs::last_write_time(path, ec);
  if (!ec) {
    auto now = fs::file_time_type::clock::now();
    // A file 899 seconds old is fresh, one 900 seconds old is not. A modification time in the
    // future is refused too, since its age cannot be known.
    fresh = modified <= now && now - modified < kResumeFreshFor;
  }
  auto text = platform::read_file(path);
  // Removed before any verdict, so stale and broken files are cleared as well. The time had to be
  // read earlier, and a failed removal is ignored.
  fs::remove(path, ec);
  if (!text) return std::nullopt;
  auto resume = parse(*text);
  if (!resume || !fresh) return std::nullopt;
  return std::move(*resume);
}

std::expected<void, Error> Resume::write(const fs::path& path) const {
  // resume.json is written through resume.tmp beside it; a resume file that
  // is itself named *.tmp gets a unique temporary, so the old content stays
  // whole until the new one is complete.
  std::optional<fs::path> temporary = fs::path(path).replace_extension("tmp");
  if (*temporary == path) temporary.reset();
  // Mode 0600 lets only the owner read the saved party.
  auto written = platform::replace_file(path, to_json(), {.mode = 0600, .temporary = temporary});
  if (!written) return std::unexpected(Error::from_platform(written.error()));
  return {};
}

std::optional<std::string> read_update_ready(const fs::path& path) {
  auto text = platform::read_file(path, kUpdateReadyLimit);
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value) return std::nullopt;
  const json::Value* version = value->find("version");
  if (!version || !version->is_string()) return std::nullopt;
  return version->as_string();
}

std::optional<std::string> read_onboarding_error(const fs::path& path) {
  auto text = platform::read_file(path, kOnboardingLimit);
  if (!text) return std::nullopt;
  return onboarding_error_of(*text);
}

// Reports an error only when complete is false and both game and error are strings:
// {"complete":false,"game":"a","error":"disk full"} gives "disk full".
std::optional<std::string> onboarding_error_of(std::string_view content) {
  // Repeats the file limit because written() passes content that did not come through the limited
  // read.
  if (content.size() > kOnboardingLimit) return std::nullopt;
  auto value = json::parse(content);
  if (!value) return std::nullopt;
  const json::Value* complete = value->find("complete");
  if (!complete || !complete->is_bool() || complete->as_bool()) return std::nullopt;
  const json::Value* game = value->find("game");
  const json::Value* error = value->find("error");
  if (!game || !game->is_string() || !error || !error->is_string()) return std::nullopt;
  // The cut counts 300 code points, not bytes, so a multi-byte character is not split.
  return std::string(platform::utf8::truncate_code_points(error->as_string(), kOnboardingErrorChars));
}

OnboardingStatus::OnboardingStatus(const fs::path& file) : error_(read_onboarding_error(file)) {}

void OnboardingStatus::written(std::string_view content) {
  // Parsed before taking the lock, so readers wait only for the assignment.
  auto error = onboarding_error_of(content);
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

// Returns a copy, which stays valid after the lock is released.
std::optional<std::string> OnboardingStatus::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

}  // namespace joviad::daemon
