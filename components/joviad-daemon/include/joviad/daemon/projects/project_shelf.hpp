// The project shelf: players' Skiff projects, as the player store reports
// them, on the night's shelf with launch specifications that run each
// project folder on the Skiff runtime; and the hand-over of the current
// project bases to the player store.
#pragma once

#include <thread>

#include <map>
#include <optional>
#include <string>

#include "channel/channel.hpp"
#include "joviad/daemon/host/shared.hpp"
#include "joviad/store/projects.hpp"

namespace joviad::daemon {

// The shelf entry of a project: its game id from owner and name, a tagline
// after its base (a mod of `base_game`, a template's own game, or a plain
// project), the base game's player counts, and a launch that runs the
// project folder on `runtime`.
protocol::GameMeta project_meta(const store::ShelfProject& project, const std::string& runtime,
                                const std::optional<protocol::GameMeta>& base_game);

// The projects the shelf has put on the night's shelf: game id -> title.
using ShownProjects = std::map<GameId, std::string>;

// While holding the shared state: brings the shelf in line with one
// complete list of projects (new or retitled ones added, departed ones
// taken off unless being played) and hands the project bases over.
// Without a Skiff runtime the list is only warned about.
void handle_project_list(Shared& shared, ShownProjects& shown, const store::ShelfList& list);

// While holding the shared state: works out the project bases and hands
// them to the player store. The game folders are read and the engine is run
// as a Skiff job (HostSeams::skiff_jobs), never on the shared state; without
// a player store or a place for Skiff jobs nothing happens.
void hand_project_bases(Shared& shared);

// Starts the shelf on a thread of its own ("project-shelf") and returns it:
// each list received is handled in a hold of the shared state, in order.
// Ends when the channel closes, or when the returned thread is destroyed
// (which joins it).
[[nodiscard]] std::jthread spawn_project_shelf(SharedPoster post, channel::Receiver<store::ShelfList> projects);

}  // namespace joviad::daemon
