#include "joviad/local_web/memory/memory.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>
#include <system_error>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "encoding/uuid.hpp"
#include "platform/atomic_file.hpp"
#include "platform/read_file.hpp"
#include "joviad/local_web/server/web_log.hpp"

namespace joviad::local_web::memory {

namespace asio = boost::asio;

namespace {

constexpr json::Field kMemoryFields[] = {
    json::field<&Memory::device>("device", json::Presence::required),
    json::field<&Memory::profiles>("profiles", json::Presence::required),
    json::field<&Memory::main_profile>("main_profile", json::Presence::defaulted),
    json::field<&Memory::main_initialized>("main_initialized", json::Presence::defaulted),
    json::field<&Memory::seen>("seen", json::Presence::omit_empty),
};
constexpr json::RecordTable kMemoryTable{"Memory", kMemoryFields};

std::uint64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Forgets the least recently seen profiles (never seen first, then by id)
// other than the main player and `kept` until kRemembered are left; drops
// what is seen of profiles no longer remembered. True when it forgot any.
bool keep_bound(Memory& memory, const std::string& kept = {}) {
  std::erase_if(memory.seen, [&](const auto& entry) { return !memory.profiles.contains(entry.first); });
  if (memory.profiles.size() <= kRemembered) return false;
  std::vector<std::pair<std::uint64_t, std::string>> order;
  for (const auto& [id, profile] : memory.profiles) {
    if (id == kept || id == memory.main_profile) continue;
    auto seen = memory.seen.find(id);
    order.emplace_back(seen == memory.seen.end() ? 0 : seen->second, id);
  }
  std::sort(order.begin(), order.end());
  for (const auto& [when, id] : order) {
    if (memory.profiles.size() <= kRemembered) break;
    memory.profiles.erase(id);
    memory.seen.erase(id);
  }
  return true;
}

// Stores the profile as remembered and seen now, within the bound.
void remember_now(Memory& memory, const Profile& profile) {
  memory.profiles.insert_or_assign(profile.id, profile);
  memory.seen.insert_or_assign(profile.id, unix_now());
  keep_bound(memory, profile.id);
}

// players.tmp beside the file, mode 0600 from its creation on.
platform::SerialFileWriter::Write file_writer(const std::filesystem::path& file) {
  auto temporary = file;
  temporary.replace_extension("tmp");
  return platform::replace_file_writer(file, {.mode = 0600, .temporary = temporary});
}

// Applies `change` to a copy, saves the copy and only then adopts it.
template <class F>
std::expected<void, platform::Error> change_saved(Memory& memory, F&& change) {
  Memory copy = memory;
  change(copy);
  if (auto saved = copy.save(); !saved) return saved;
  memory = std::move(copy);
  return {};
}

}  // namespace

const json::RecordTable& json_record(const Memory*) { return kMemoryTable; }

std::expected<std::filesystem::path, platform::Error> path(const platform::EnvLookup& env) {
  if (auto given = env("JOVIAD_PLAYER_MEMORY")) return std::filesystem::path(*given);
  auto folder = platform::user_data_dir(env);
  if (!folder) return std::unexpected(folder.error());
  return *folder / "joviad" / "players.json";
}

std::expected<Memory, platform::Error> Memory::load(const std::filesystem::path& path) {
  Memory memory;
  auto text = platform::read_file(path);
  if (!text) {
    // Only a missing file starts an empty memory.
    if (text.error().os_code != ENOENT) return std::unexpected(text.error());
  } else {
    auto read = json::from_text<Memory>(*text);
    if (!read) {
      return std::unexpected(platform::Error{platform::ErrorKind::invalid_input, 0,
                                             path.string() + ": " + read.error().display()});
    }
    memory = std::move(*read);
  }
  memory.path = path;
  bool cut = keep_bound(memory);
  if (memory.device.empty()) {
    memory.device = encoding::Uuid::new_v4().to_simple_string() + encoding::Uuid::new_v4().to_simple_string();
    cut = true;
  }
  if (cut) {
    if (auto saved = memory.save(); !saved) return std::unexpected(saved.error());
  }
  return memory;
}

std::expected<void, platform::Error> Memory::save() {
  if (!path) return {};
  if (writer) {
    ticket = writer->write(json::to_text(*this));
    return {};
  }
  return file_writer(*path)(json::to_text(*this));
}

void Memory::write_in_background(platform::SerialFileWriter::Write write) {
  if (!path) return;
  if (!write) write = file_writer(*path);
  writer = std::make_shared<platform::SerialFileWriter>(
      "players-writer", std::move(write), [file = *path](const platform::Error& error) {
        web_log().warn({{"error", error.message}, {"path", file}}, "could not save the remembered players");
      });
}

std::optional<PendingSave> handed_in(Memory before, const Memory& after) {
  if (!after.writer || after.ticket == before.ticket) return std::nullopt;
  return PendingSave{after.writer, after.ticket, std::move(before)};
}

asio::awaitable<bool> landed(const PendingSave& save) {
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;
  auto signal = std::make_shared<Signal>(co_await asio::this_coro::executor, 1);
  save.writer->when_written(save.ticket, [signal](bool landed) { signal->try_send(boost::system::error_code{}, landed); });
  co_return co_await signal->async_receive(asio::use_awaitable);
}

void undo(Memory& memory, const PendingSave& save) {
  if (memory.ticket == save.ticket) memory = save.before;
}

std::expected<void, platform::Error> Memory::set(const Profile& profile, bool remember) {
  return change_saved(*this, [&](Memory& copy) {
    if (remember) {
      remember_now(copy, profile);
      return;
    }
    copy.profiles.erase(profile.id);
    copy.seen.erase(profile.id);
    if (copy.main_profile == profile.id) copy.main_profile.reset();
  });
}

std::expected<void, platform::Error> Memory::main_player(const Profile& profile, bool main) {
  return change_saved(*this, [&](Memory& copy) {
    copy.main_initialized = true;
    if (main) {
      copy.main_profile = profile.id;
      remember_now(copy, profile);
    } else if (copy.main_profile == profile.id) {
      copy.main_profile.reset();
      copy.profiles.erase(profile.id);
      copy.seen.erase(profile.id);
    }
  });
}

std::expected<void, platform::Error> Memory::linked(const Profile& profile, std::optional<bool> remember) {
  if (main_initialized) {
    if (!remember) return {};
    return set(profile, *remember);
  }
  return main_player(profile, remember.value_or(true));
}

}  // namespace joviad::local_web::memory
