// The local web server's one shared state, and the part of it that a host
// restart hands to the next process.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "joviad/local_web/remote/remote_room.hpp"
#include "joviad/local_web/dev_web/dev_web.hpp"
#include "joviad/local_web/host_lobby/host_lobby.hpp"
#include "joviad/local_web/companion/hub.hpp"
#include "joviad/local_web/memory/memory.hpp"
#include "joviad/local_web/onboarding/onboarding.hpp"
#include "joviad/local_web/profiles/profile.hpp"
#include "joviad/local_web/local_room/room.hpp"
#include "joviad/protocol/ids.hpp"
#include "json/error.hpp"
#include "json/value.hpp"
#include "platform/disk_waits.hpp"

namespace joviad::local_web {

// The web server's part of the restart hand-over file.
struct WebCarry {
  std::map<std::string, Profile> profiles{};
  // Profile id to the party player it is bound to.
  std::map<std::string, protocol::PlayerId> bindings{};
  std::map<protocol::PlayerId, std::uint64_t> link_revisions{};
  std::optional<std::string> room_code{};
  std::optional<std::string> cloud_session{};
  // Profile id to the addresses its phone showed the room code from, so that
  // a restart keeps them trusted.
  std::map<std::string, std::vector<std::string>> code_shown{};

  friend bool operator==(const WebCarry&, const WebCarry&) = default;
};

// The object {"profiles", "bindings", "link_revisions", "room_code",
// "cloud_session", "code_shown"}: every key written (null for an absent
// option) but "code_shown", which is left out while empty.
json::Value carry_to_value(const WebCarry& carry);
// By key (unknown keys ignored; all but profiles and bindings may be
// missing), or the six values as an array in that order.
std::expected<WebCarry, json::Error> carry_from_value(const json::Value& value);

struct ServerState {
  // The carried hand-over until the web task has taken it in; afterwards
  // only its cloud session until that is taken too.
  std::optional<WebCarry> carried{};
  // The first-run hand-off while onboarding is open in this run.
  std::optional<onboarding::Handoff> onboarding{};
  // The local room with its code and pending joins.
  local_room::Room room{};
  // The start of every link handed out for phones to open.
  std::string base_url{};
  // The host's remembered players (players.json); empty until loaded.
  memory::Memory memory{};
  // The remote room (the cloud bridge) when the cloud service is configured.
  std::shared_ptr<const RemoteRoom> cloud{};
  // Every web profile known to this run: carried, remembered, posted.
  std::map<std::string, Profile> profiles{};
  // When each profile was last posted (a growing count); carried and
  // remembered ones that were not posted in this run have none.
  std::map<std::string, std::uint64_t> profile_posted{};
  std::uint64_t next_posted = 0;
  // The host socket's address; every daemon connection dials "ws://" + this.
  std::string daemon_addr{};
  std::map<std::string, protocol::PlayerId> bindings{};
  std::map<protocol::PlayerId, std::uint64_t> link_revisions{};
  // Profile id to the player its join added but never saw finished (the
  // join ran out of time or failed after the player was made): a retry of
  // that profile takes this player again instead of adding another.
  std::map<std::string, protocol::PlayerId> unfinished_joins{};
  // Profiles whose phone showed the room code in this run (joined the room
  // by it, or joined or took a player over with it), with the addresses it
  // was shown from, the latest last (at most kShownAddresses). Only they
  // may be remembered or become the main player, and only from those
  // addresses may a phone change the party through them.
  std::map<std::string, std::vector<std::string>> code_shown{};
  // Players made for a phone seat: false until a binding to them was seen.
  std::map<protocol::PlayerId, bool> phone_seats{};
  companion::Hub hub{};
  // Phone-screen WebSockets open now, per profile id and in all.
  std::map<std::string, std::size_t> screen_sockets{};
  std::size_t screen_sockets_open = 0;
  // This run's secret that the daemon trusts overlay connections by: the
  // token of every hello this server sends. Handed over in the process,
  // never written anywhere.
  std::string daemon_token{};
  // Developer mode's folders (none outside it), fixed at start-up.
  dev_web::Folders dev{};
  // Where the host's lobby choice lives; none unless the launcher says.
  std::optional<host_lobby::Paths> lobby_paths{};
  // Onboarding's status file (none unless the launcher names one) and the
  // catalog folder, fixed at start-up.
  onboarding::Setup onboarding_setup{};

  // A fresh state: the default base URL, empty maps, nothing carried.
  static ServerState fresh(std::string daemon_addr, std::string daemon_token);

  // What a restart hands over (call with the state locked).
  WebCarry carry() const;

  // Stores a phone's posted profile, then drops the oldest posted profiles
  // that are neither bound to a player, remembered nor waiting at their
  // door while those take more than kLooseProfiles or kLooseProfileBytes.
  void hold_profile(const Profile& profile);

  // Whether the profile's phone has shown the room code: in this run, or
  // on an earlier night that remembered it.
  bool has_shown_code(const std::string& profile_id) const {
    return code_shown.contains(profile_id) || memory.profiles.contains(profile_id);
  }
  // Notes that the profile's phone showed the room code from `peer` (a
  // socket address; its port is left out).
  void showed_code(const std::string& profile_id, std::string_view peer);
  // The one rule for a phone's change to the party: through a profile whose
  // phone showed the room code from this address (`peer`, port and all) in
  // this run, or that the host remembers.
  bool may_change_party(const std::string& profile_id, std::string_view peer) const;
};

// The addresses kept per profile that showed the room code: a phone that
// moves between a few addresses in a night stays trusted, a stranger cannot
// make the list grow.
inline constexpr std::size_t kShownAddresses = 4;

// What the profiles of phones that are not bound, remembered or waiting may
// take together: a stranger posting profiles cannot make the server hold
// more.
inline constexpr std::size_t kLooseProfiles = 256;
inline constexpr std::size_t kLooseProfileBytes = 8 << 20;

// The one state behind its blocking mutex, shared by every handler and task.
// Hold the lock only to copy values out or apply a change, never across a wait:
// while it is held the thread is in a platform::NoDiskWaits section, so a write
// that waits for the disk there is caught.
class SharedState {
 public:
  explicit SharedState(ServerState state);

  // Runs `f` with the state locked and gives back its result.
  template <class F>
  auto with(F&& f) const {
    std::lock_guard lock(inner_->mutex);
    platform::NoDiskWaits locked;
    return std::forward<F>(f)(inner_->state);
  }

  // Awaits, with the lock let go, a save of the remembered players that a
  // change made with the state locked handed in (none: nothing to await).
  // When that write failed, undoes the change of the remembered players and
  // runs `undo` with the state locked, and gives false.
  template <class Undo>
  boost::asio::awaitable<bool> saved(std::optional<memory::PendingSave> save, Undo undo) const {
    if (!save || co_await memory::landed(*save)) co_return true;
    with([&](ServerState& s) {
      memory::undo(s.memory, *save);
      undo(s);
    });
    co_return false;
  }
  boost::asio::awaitable<bool> saved(std::optional<memory::PendingSave> save) const {
    return saved(std::move(save), [](ServerState&) {});
  }

 private:
  struct Inner {
    explicit Inner(ServerState s) : state(std::move(s)) {}
    std::mutex mutex;
    ServerState state;
  };
  std::shared_ptr<Inner> inner_;
};

// The identity a web profile is announced with to the daemon: none for the
// empty id and cloud guests, "account:" + the rest for "cloud_" ids,
// "local:" + the id otherwise.
std::optional<std::string> profile_identity(std::string_view profile_id);
// A profile's skin colour when it has none.
std::string default_skin_color();

}  // namespace joviad::local_web
