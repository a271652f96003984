/*
 * Links a waiting join in the local room to a player. seat_waiting creates the player and then
 * calls pickup, which takes the waiting entry out, runs join_session with it and puts it back if
 * the join does not succeed.
 */
#include "joviad/local_web/joins/join.hpp"
#include "joviad/local_web/phones/phones.hpp"
#include "joviad/local_web/server/web_log.hpp"

#include <algorithm>

namespace joviad::local_web {

namespace asio = boost::asio;
using protocol::PlayerId;

namespace local_room {

namespace {

struct Taken {
  std::string profile;
  Pending join;
  std::uint64_t revision = 0;
};

}  // namespace

asio::awaitable<int> pickup(SharedState state, std::string pending, PlayerId player) {
  // Checking, taking the entry and reading the revision happen in one state.with call, so a second
  // pickup of the same id finds nothing and gets 410.
  auto taken = state.with([&](ServerState& s) -> std::expected<Taken, Error> {
    for (const auto& [profile, bound] : s.bindings) {
      if (bound == player) return std::unexpected(Error{409});
    }
    const auto now = unix_now();
    auto found = std::find_if(s.room.pending.begin(), s.room.pending.end(), [&](const auto& entry) {
      return entry.second.id == pending && now < entry.second.expires;
    });
    if (found == s.room.pending.end()) return std::unexpected(Error{410});
    // Copied before the erase, which invalidates found.
    Taken t{found->first, found->second, 0};
    s.room.pending.erase(found);
    if (auto revision = s.link_revisions.find(player); revision != s.link_revisions.end()) t.revision = revision->second;
    return t;
  });
  if (!taken) co_return taken.error().status;
  JoinSessionRequest request;
  request.link_revision = taken->revision;
  request.claim = player;
  auto answer = co_await join_session(taken->profile, std::move(request), state);
  if (answer) {
    const json::Value* status = answer->find("status");
    if (status && status->is_string() && (status->as_string() == "claimed" || status->as_string() == "joined")) {
      co_return 204;
    }
  }
  // Put back with its old id and expiry, so a later pickup can still find it until it runs out.
  state.with([&](ServerState& s) { s.room.pending.insert_or_assign(taken->profile, taken->join); });
  co_return answer ? 409 : answer.error().status;
}

}  // namespace local_room

namespace phones {

asio::awaitable<int> seat_waiting(SharedState state, std::string pending, json::Value profile) {
  auto created = co_await create(state, std::move(profile));
  if (!created) co_return created.error().status;
  const PlayerId player = *created;
  int status = co_await local_room::pickup(state, std::move(pending), player);
  // A player made just for this seat is removed again when the link fails, so that no unowned
  // player stays behind.
  if (status < 200 || status > 299) {
    web_log().info({{"status", status}}, "phone seat not linked, removing it again");
    co_await remove(state, player);
  }
  co_return status;
}

}  // namespace phones

}  // namespace joviad::local_web
