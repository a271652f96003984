#include "joviad/local_web/memory.hpp"

#include <cerrno>
#include <system_error>

#include "encoding/uuid.hpp"
#include "platform/atomic_file.hpp"
#include "platform/read_file.hpp"

namespace joviad::local_web::memory {

namespace {

constexpr json::Field kMemoryFields[] = {
    json::field<&Memory::device>("device", json::Presence::required),
    json::field<&Memory::profiles>("profiles", json::Presence::required),
    json::field<&Memory::main_profile>("main_profile", json::Presence::defaulted),
    json::field<&Memory::main_initialized>("main_initialized", json::Presence::defaulted),
};
constexpr json::RecordTable kMemoryTable{"Memory", kMemoryFields};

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
  if (memory.device.empty()) {
    memory.device = encoding::Uuid::new_v4().to_simple_string() + encoding::Uuid::new_v4().to_simple_string();
    if (auto saved = memory.save(); !saved) return std::unexpected(saved.error());
  }
  return memory;
}

std::expected<void, platform::Error> Memory::save() const {
  if (!path) return {};
  std::filesystem::path folder = path->parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      return std::unexpected(platform::Error{platform::ErrorKind::os, ec.value(),
                                             "could not create " + folder.string() + ": " + ec.message()});
    }
  }
  auto temporary = *path;
  temporary.replace_extension("tmp");
  return platform::replace_file(*path, json::to_text(*this), {.mode = 0600, .temporary = temporary});
}

std::expected<void, platform::Error> Memory::set(const Profile& profile, bool remember) {
  return change_saved(*this, [&](Memory& copy) {
    if (remember) {
      copy.profiles.insert_or_assign(profile.id, profile);
      return;
    }
    copy.profiles.erase(profile.id);
    if (copy.main_profile == profile.id) copy.main_profile.reset();
  });
}

std::expected<void, platform::Error> Memory::main_player(const Profile& profile, bool main) {
  return change_saved(*this, [&](Memory& copy) {
    copy.main_initialized = true;
    if (main) {
      copy.main_profile = profile.id;
      copy.profiles.insert_or_assign(profile.id, profile);
    } else if (copy.main_profile == profile.id) {
      copy.main_profile.reset();
      copy.profiles.erase(profile.id);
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
