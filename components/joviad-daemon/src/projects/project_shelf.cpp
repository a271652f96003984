/*
 * Keeps the players' projects on the shelf in step with the lists that arrive on a channel. A
 * named thread receives each list and posts it to the shared state, where handle_project_list adds
 * new or retitled projects, updates their launch specs and removes those no longer listed. What is
 * shown, as game id and title, is carried from one list to the next and is what each new list is
 * compared with.
 */
#include "joviad/daemon/projects/project_shelf.hpp"

#include <algorithm>
#include <thread>

#include "joviad/daemon/projects/skiff.hpp"
#include "joviad/protocol/studio/studio.hpp"
#include "log_targets.hpp"
#include "platform/thread.hpp"
#include "platform/utf8.hpp"

namespace joviad::daemon {

namespace {

const logging::Logger& log = daemon_log();

// U+1F6E0 U+FE0F: hammer and wrench, shown as an emoji.
constexpr std::string_view kProjectEmoji = "\xF0\x9F\x9B\xA0\xEF\xB8\x8F";

}  // namespace

protocol::GameMeta project_meta(const store::ShelfProject& project, const std::string& runtime,
                                const std::optional<protocol::GameMeta>& base_game) {
  protocol::GameMeta meta;
  meta.id = protocol::project::game_id(project.owner, project.id);
  meta.title = project.title;
  // The base game decides first, then the template prefix. A project whose base is neither in the
  // library nor a template gets the general text.
  if (base_game) {
    meta.tagline = "A player's mod of " + base_game->title;
  } else if (project.base && project.base->starts_with(kTemplateKeyPrefix)) {
    meta.tagline = "A player's own game, made with the Assistant";
  } else {
    meta.tagline = "A player's own Skiff project";
  }
  meta.emoji = std::string(kProjectEmoji);
  meta.min_players = 1;
  if (base_game) {
    meta.players = base_game->players;
    // A base game without a minimum leaves the 1 set above.
    if (base_game->min_players) meta.min_players = base_game->min_players;
    meta.max_players = base_game->max_players;
    meta.best_players = base_game->best_players;
  }
  const std::string folder = platform::utf8::lossy(project.folder.string());
  // The runtime gets the project folder as its one argument and also as its working folder.
  meta.launch = protocol::LaunchSpec{runtime, {folder}, folder, {}};
  return meta;
}

// Does nothing without a player store or a job runner. The specs are read now, while the shared
// state is at hand, and the job works on its own copies, because project_bases may run the engine
// and wait for it.
void hand_project_bases(Shared& shared) {
  if (!shared.store.player_store || !shared.seams.skiff_jobs) return;
  shared.seams.skiff_jobs([store = shared.store.player_store,
                           games = moddable_skiff_games(shared.processes.launch_specs),
                           runtime = skiff_runtime(shared.processes.launch_specs),
                           root = shared.seams.skiff_templates] {
    store->project_bases(project_bases(games, runtime, root));
  });
}

void handle_project_list(Shared& shared, ShownProjects& shown, const store::ShelfList& list) {
  auto runtime = skiff_runtime(shared.processes.launch_specs);
  // Returns before shown is touched, so projects already on the shelf stay there while no runtime
  // is known.
  if (!runtime) {
    if (!list.empty())
      log.warn({{"projects", list.size()}}, "players' projects need the Skiff runtime (JOVIAD_SKIFF)");
    return;
  }
  hand_project_bases(shared);
  ShownProjects next;
  for (const auto& project : list) {
    std::optional<protocol::GameMeta> base_game;
    if (project.base) {
      const auto& library = shared.night().library;
      auto found = std::find_if(library.begin(), library.end(),
                                [&](const protocol::GameMeta& game) { return game.id == *project.base; });
      // Copied, so nothing points into the library when add_to_library changes it below.
      if (found != library.end()) base_game = *found;
    }
    auto meta = project_meta(project, *runtime, base_game);
    next.insert_or_assign(meta.id, meta.title);
    // Written for every listed project, even one already shown, so a moved folder or another
    // runtime is used at the next launch.
    shared.processes.launch_specs.insert_or_assign(meta.id, *meta.launch);
    // Only the title is compared: the same id and title are skipped, while a project renamed from
    // "Boats" to "Ships" is added again.
    if (auto was = shown.find(meta.id); was != shown.end() && was->second == meta.title) continue;
    log.info({{"game", meta.id}, {"title", meta.title}}, "a player's project is on the shelf");
    shared.dispatch([&](core::Joviad& night) { return night.add_to_library(std::move(meta)); });
  }
  for (auto& [game, title] : shown) {
    if (next.contains(game)) continue;
    // Set inside the lambda and read right after, so dispatch has to run the lambda before it
    // returns.
    bool removed = false;
    shared.dispatch([&](core::Joviad& night) {
      auto effects = night.remove_from_library(game);
      removed = effects.has_value();
      return effects ? std::move(*effects) : core::Effects{};
    });
    if (removed) {
      // The launch spec goes only once the night has let the game go; until then the game keeps
      // it.
      shared.processes.launch_specs.erase(game);
      log.info({{"game", game}}, "a player's project left the shelf");
    } else {
      // Being played: it stays and is tried again with the next list.
      next.emplace(game, title);
    }
  }
  shown = std::move(next);
}

std::jthread spawn_project_shelf(SharedPoster post, channel::Receiver<store::ShelfList> projects) {
  return platform::start_named_thread(
      "project-shelf", [post = std::move(post), projects = std::move(projects)](std::stop_token stop) mutable {
        // Shared with the posted closures, which may run after this loop has moved on or ended.
        // The thread itself does not touch the map again.
        auto shown = std::make_shared<ShownProjects>();
        while (auto list = projects.recv(stop)) {
          post([shown, list = std::move(*list)](Shared& shared) { handle_project_list(shared, *shown, list); });
        }
      });
}

}  // namespace joviad::daemon
