#include "joviad/local_web/memory/memory.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <vector>
#include <system_error>

#include "encoding/uuid.hpp"
#include "platform/atomic_file.hpp"
#include "platform/read_file.hpp"
#include "log/streak.hpp"
#include "joviad/local_web/server/disk.hpp"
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

// A file up to this size is read whole; a larger one (only a host from
// before the bound on remembered players can have written one) is mapped
// and cut down to the bound as it is read, up to the largest.
constexpr std::size_t kWholeFile = 64 << 20;
constexpr std::size_t kLargestFile = std::size_t{1} << 30;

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
std::expected<void, Error> change_saved(Memory& memory, F&& change) {
  Memory copy = memory;
  change(copy);
  if (auto saved = copy.save(); !saved) return saved;
  memory = std::move(copy);
  return {};
}

// What an oversized file is read as, twice: first the ids alone (every
// profile skipped unread), to choose the profiles kept; then the kept ones.
struct KeptProfiles {
  const std::set<std::string>* keep = nullptr;  // none: only the ids are read
  std::map<std::string, Profile> profiles{};
  std::vector<std::string> ids{};
};

bool json_read(json::Input& in, KeptProfiles& out) {
  if (in.peek() != json::Token::object) return in.invalid_type("a map");
  if (!in.begin_object()) return false;
  for (std::string id;;) {
    auto step = in.next_key(id);
    if (step == json::Step::failed) return false;
    if (step == json::Step::end) break;
    if (out.keep && out.keep->contains(id)) {
      Profile profile;
      if (!json::decode(in, profile)) return false;
      out.profiles.insert_or_assign(id, std::move(profile));
    } else {
      out.ids.push_back(id);
      if (!in.skip_value()) return false;
    }
  }
  return in.end_object();
}

void json_write(json::Writer& out, const KeptProfiles& kept) { json::encode(out, kept.profiles); }

struct Oversized {
  std::string device{};
  KeptProfiles profiles{};
  std::optional<std::string> main_profile{};
  bool main_initialized = false;
  std::map<std::string, std::uint64_t> seen{};
};
constexpr json::Field kOversizedFields[] = {
    json::field<&Oversized::device>("device", json::Presence::required),
    json::field<&Oversized::profiles>("profiles", json::Presence::required),
    json::field<&Oversized::main_profile>("main_profile", json::Presence::defaulted),
    json::field<&Oversized::main_initialized>("main_initialized", json::Presence::defaulted),
    json::field<&Oversized::seen>("seen", json::Presence::omit_empty),
};
constexpr json::RecordTable kOversizedTable{"Memory", kOversizedFields};
const json::RecordTable& json_record(const Oversized*) { return kOversizedTable; }

std::expected<Memory, platform::Error> parse_error(const std::filesystem::path& path, const json::Error& error) {
  return std::unexpected(platform::Error{platform::ErrorKind::invalid_input, 0, path.string() + ": " + error.display()});
}

// A file past what is read whole (one an old host filled with remembered
// players before they were bounded): mapped, not read, and parsed so that
// only the profiles kept within the bound are ever held.
std::expected<Memory, platform::Error> read_oversized(const std::filesystem::path& path) {
  auto mapped = platform::MappedFile::open(path, kLargestFile);
  if (!mapped) return std::unexpected(mapped.error());
  auto read = [&](Oversized& into) -> std::optional<json::Error> {
    return json::read_text(mapped->bytes(), {}, &into,
                           [](json::Input& in, void* p) { return json::decode(in, *static_cast<Oversized*>(p)); });
  };
  Oversized ids;
  if (auto error = read(ids)) return parse_error(path, *error);
  // The profiles the bound keeps, chosen as for any record.
  Memory chosen;
  chosen.main_profile = ids.main_profile;
  chosen.seen = std::move(ids.seen);
  for (auto& id : ids.profiles.ids) chosen.profiles.try_emplace(std::move(id));
  keep_bound(chosen);
  std::set<std::string> keep;
  for (const auto& [id, profile] : chosen.profiles) keep.insert(id);
  Oversized kept;
  kept.profiles.keep = &keep;
  if (auto error = read(kept)) return parse_error(path, *error);
  Memory memory;
  memory.device = std::move(kept.device);
  memory.profiles = std::move(kept.profiles.profiles);
  memory.main_profile = std::move(kept.main_profile);
  memory.main_initialized = kept.main_initialized;
  memory.seen = std::move(kept.seen);
  return memory;
}

// The record in the file: read whole, or, past what is read whole, cut
// down to the bound as it is read (`cut` tells).
std::expected<Memory, platform::Error> read_players(const std::filesystem::path& path, bool& cut) {
  auto text = platform::read_file(path, kWholeFile);
  if (!text) {
    cut = text.error().os_code == EFBIG;
    if (cut) return read_oversized(path);
    return std::unexpected(text.error());
  }
  auto read = json::from_text<Memory>(*text);
  if (!read) return parse_error(path, read.error());
  return std::move(*read);
}

}  // namespace

const json::RecordTable& json_record(const Memory*) { return kMemoryTable; }

std::expected<std::filesystem::path, Error> path(const platform::EnvLookup& env) {
  if (auto given = env("JOVIAD_PLAYER_MEMORY")) return std::filesystem::path(*given);
  auto folder = platform::user_data_dir(env);
  if (!folder) return std::unexpected(Error::from_platform(folder.error()));
  return *folder / "joviad" / "players.json";
}

std::expected<Memory, Error> Memory::load(const std::filesystem::path& path) {
  Memory memory;
  bool oversized = false;
  auto read = read_players(path, oversized);
  if (!read) {
    // Only a missing file starts an empty memory.
    if (read.error().os_code != ENOENT) return std::unexpected(Error::from_platform(read.error()));
  } else {
    memory = std::move(*read);
  }
  memory.path = path;
  bool cut = keep_bound(memory) || oversized;
  if (memory.device.empty()) {
    memory.device = encoding::Uuid::new_v4().to_simple_string() + encoding::Uuid::new_v4().to_simple_string();
    cut = true;
  }
  // A save that fails (a full disk) takes nothing from the night: the
  // record is whole in memory and the next change writes it all.
  if (cut) {
    if (auto saved = memory.save(); !saved) {
      memory.unsaved = true;
      web_log().warn({{"error", saved.error().text}, {"path", path}},
                     "could not save the remembered players; they are saved with the next change");
    }
  }
  return memory;
}

std::expected<void, Error> Memory::save() {
  if (!path) return {};
  if (writer) {
    ticket = writer->write(json::to_text(*this));
    return {};
  }
  if (auto written = file_writer(*path)(json::to_text(*this)); !written)
    return std::unexpected(Error::from_platform(written.error()));
  return {};
}

void Memory::write_in_background(platform::SerialFileWriter::Write write) {
  if (!path) return;
  if (!write) write = file_writer(*path);
  // While saving fails (a full disk) it is said once, and once more with
  // the count when a save lands again.
  auto streak = std::make_shared<logging::Streak>();
  if (unsaved) streak->failed();
  auto told = [streak, file = *path, write = std::move(write)](std::string_view content) {
    auto written = write(content);
    if (written) {
      if (auto failed = streak->worked())
        web_log().info({{"failed", failed}, {"path", file}}, "the remembered players are saved again");
    }
    return written;
  };
  writer = std::make_shared<platform::SerialFileWriter>(
      "players-writer", std::move(told), [streak, file = *path](const platform::Error& error) {
        if (streak->failed())
          web_log().warn({{"error", error.message}, {"path", file}},
                         "could not save the remembered players; changes are refused until a save lands");
      });
}

std::optional<PendingSave> handed_in(Memory before, const Memory& after) {
  if (!after.writer || after.ticket == before.ticket) return std::nullopt;
  return PendingSave{after.writer, after.ticket, std::move(before)};
}

asio::awaitable<bool> landed(const PendingSave& save) { return written(save.writer, save.ticket); }

void undo(Memory& memory, const PendingSave& save) {
  if (memory.ticket == save.ticket) memory = save.before;
}

std::expected<void, Error> Memory::set(const Profile& profile, bool remember) {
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

std::expected<void, Error> Memory::main_player(const Profile& profile, bool main) {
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

std::expected<void, Error> Memory::linked(const Profile& profile, std::optional<bool> remember) {
  if (main_initialized) {
    if (!remember) return {};
    return set(profile, *remember);
  }
  return main_player(profile, remember.value_or(true));
}

}  // namespace joviad::local_web::memory
