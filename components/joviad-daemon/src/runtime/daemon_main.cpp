// The program: start-up in its order, the night, and how the process ends.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <sys/resource.h>

#include <fmt/core.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include "encoding/hex.hpp"
#include "joviad/cloud_bridge/bridge.hpp"
#include "joviad/daemon/config.hpp"
#include "joviad/daemon/runtime/daemon_main.hpp"
#include "joviad/daemon/runtime/host_run.hpp"
#include "joviad/daemon/controllers/launcher_watch.hpp"
#include "joviad/daemon/controllers/lobby_input.hpp"
#include "joviad/daemon/music/nowplaying.hpp"
#include "joviad/daemon/projects/playtests.hpp"
#include "joviad/daemon/startup.hpp"
#include "joviad/local_web/server/base_url.hpp"
#include "joviad/local_web/host_lobby/host_lobby.hpp"
#include "joviad/local_web/server/server.hpp"
#include "joviad/local_web/server/state.hpp"
#include "joviad/local_web/server/tls.hpp"
#include "joviad/protocol/choices.hpp"
#include "joviad/store/store.hpp"
#include "log_targets.hpp"
#include "net/origin.hpp"
#include "platform/data_dir.hpp"
#include "platform/free_memory.hpp"
#include "platform/process.hpp"
#include "platform/read_file.hpp"
#include "platform/random.hpp"

namespace joviad::daemon {

namespace {

// Blocks at least this large are mapped apart (platform::map_large_blocks_apart).
constexpr std::size_t kLargeBlock = 1024 * 1024;

const logging::Logger& log = daemon_log();

constexpr std::string_view kUsage =
    "Usage: joviad-daemon [ADDRESS]\n"
    "\n"
    "Hosts a couch game night: starts the library's games and the lobby, and\n"
    "talks to them, to overlays and to the web server over the host socket.\n"
    "\n"
    "  ADDRESS   the host socket to listen on (default: JOVIAD_ADDR, else 127.0.0.1:7912)\n"
    "  --help    prints this and exits\n"
    "\n"
    "Main variables (docs/usage.md lists every one):\n"
    "  JOVIAD_LIBRARY         the library file, a JSON array of games (default: the demo library)\n"
    "  JOVIAD_WEB             set: serve the web server for phones on port {}\n"
    "  JOVIAD_LOBBY_GAME      the lobby's game id in the library (default: lobby)\n"
    "  JOVIAD_NO_LOBBY_WATCH  set: the night has no lobby\n"
    "  JOVIAD_CLOUD_URL       an HTTPS origin: the cloud bridge registers the room there (default: offline)\n"
    "  JOVIAD_STORE           the player store's folder (default: ~/.local/share/joviad/store)\n"
    "  SPDLOG_LEVEL           log filter such as debug (default: info)\n";

// Pages that may open a WebSocket to the host socket besides loopback ones:
// the local web server's and the overlay's.
std::vector<std::string> allowed_origins(const StartupConfig& config) {
  std::vector<std::string> origins;
  if (config.web) {
    if (auto origin = net::url_origin(local_web::web_base_url())) origins.push_back(*origin);
  }
  if (config.overlay_url) {
    if (auto origin = net::url_origin(*config.overlay_url)) origins.push_back(*origin);
  }
  return origins;
}

// The lobby choice the host core shows and changes: the web server's
// lobby pages keep the list and the saved choice.
class WebLobbyCatalog final : public LobbyCatalog {
 public:
  std::vector<protocol::LobbyChoice> list(const HostPaths& paths) override {
    return local_web::host_lobby::list(web_paths(paths));
  }
  std::expected<bool, Error> save(const HostPaths& paths, const GameId& lobby) override {
    auto saved = local_web::host_lobby::save(web_paths(paths), lobby);
    if (!saved) return std::unexpected(Error{ErrorKind::io, saved.error().text});
    return *saved;
  }

 private:
  static local_web::host_lobby::Paths web_paths(const HostPaths& paths) {
    return {paths.config_file, paths.local_games, paths.bundled_lobbies};
  }
};

HostSeams host_seams(Runtime& runtime, std::shared_ptr<ProcessLauncher> launcher, const StartupConfig& config,
                     std::optional<installer::PrewarmHandle> installs) {
  HostSeams seams;
  seams.launcher = std::move(launcher);
  // Music commands run on the blocking pool.
  seams.services = nowplaying::music_services(seams.services, [&pool = runtime.blocking()](std::function<void()> job) {
    boost::asio::post(pool, std::move(job));
  });
  // The Skiff engine's jobs run one after another on the blocking pool.
  seams.skiff_jobs = [strand = boost::asio::make_strand(runtime.blocking())](std::function<void()> job) {
    boost::asio::post(strand, std::move(job));
  };
  if (auto root = store::data_root()) seams.skiff_templates = *root / "joviad" / "skiff-templates";
  // Playtest builds install on the install queue.
  if (installs) {
    seams.start_playtest = [installs = std::move(*installs)](Shared& shared, protocol::Playtest playtest) {
      start_playtest(shared, std::move(playtest),
                     [&installs](installer::InstallPlaytest job) { installs.install_playtest(std::move(job)); });
    };
  }
  seams.run_later = [&runtime](std::chrono::milliseconds delay, std::function<void()> work) {
    runtime.run_later(delay, std::move(work));
  };
  seams.start_music_watch = [off = config.no_music, later = seams.run_later](Shared& shared) {
    nowplaying::spawn_now_playing_watch(shared.poster, off, later);
  };
  seams.launch_context.host_env = platform::process_environment();
  seams.launch_context.host_app_id = config.host_app_id;
  seams.launch_context.overlay_url = config.overlay_url;
  seams.settings = config.host;
  seams.lobby_catalog = std::make_shared<WebLobbyCatalog>();
  // This run's secret for its own web server and cloud bridge, which present
  // it as their overlay hello token to hand over drives and playtests. It
  // stays in this process: never logged, written or given to a child.
  seams.web_secret = encoding::to_hex(platform::random_array<32>());

  auto gamepads = gamepad_opener(config.gamepad_script);
  if (!config.no_controllers) {
    seams.start_controller_input = [gamepads, &runtime](Shared& shared) {
      runtime.keep(lobby_input::spawn(shared.poster, gamepads));
    };
  }
  seams.rumble = [](const Rumble& request) {
    lobby_input::rumble(request.controller, request.weak, request.strong, request.ms);
  };
  seams.start_launcher_watch = [gamepads, &runtime](Shared& shared, const GameId& lobby) {
    runtime.keep(spawn_launcher_watch(shared.poster, lobby, gamepads));
  };
  return seams;
}

// The web server's state, with the carried web part of a hand-over taken in
// (a part that does not read is dropped without a word), and its task
// started. It dials the host socket at `daemon_addr` and presents this run's
// secret there; the secret is handed over here, in the process, and nowhere else.
local_web::SharedState start_web(Runtime& runtime, const StartupConfig& config, const std::string& daemon_addr,
                                 const std::string& secret, const std::optional<json::Value>& carried,
                                 std::shared_ptr<OnboardingStatus> onboarding) {
  auto state = local_web::ServerState::fresh(daemon_addr, secret);
  state.dev = {.web = config.dev_web_dir, .catalog = config.dev_catalog_dir, .blocking = runtime.blocking().get_executor()};
  state.lobby_paths = config.lobby_paths;
  if (config.onboarding_file) state.onboarding_setup.file = *config.onboarding_file;
  // The host core takes the first-run error from what the server writes.
  if (onboarding) state.onboarding_setup.saved = [onboarding](std::string_view content) { onboarding->written(content); };
  state.onboarding_setup.catalog_dir = config.host.catalog.dir;
  if (carried) {
    if (auto carry = local_web::carry_from_value(*carried)) state.carried = std::move(*carry);
  }
  local_web::SharedState shared(std::move(state));
  // The cloud's exchanges end with the runtime: a silent cloud service
  // does not hold up the stop.
  auto tls = config.host.tls;
  tls.stop = runtime.stopping();
  auto cloud = local_web::cloud::Bridge::configured(platform::process_env, runtime.blocking().get_executor(), tls);
  if (cloud) {
    log.info({{"origin", cloud->origin()}},
             "cloud bridge on: the room is registered with the cloud service and joins go through it; phones on "
             "the local network cannot join by the local room's code (unset JOVIAD_CLOUD_URL for an offline night)");
  } else {
    log.info({{"why", local_web::cloud::Bridge::offline_reason(platform::process_env)}},
             "offline night: no cloud bridge; phones join the local room by its code");
  }
  local_web::start(runtime.io(), shared,
                   {.players_file = config.player_memory,
                    .cloud = cloud ? std::make_shared<local_web::cloud::Bridge>(std::move(*cloud)) : nullptr});
  return shared;
}

// Desktop mode's epilogue: a restart's resume file gets the web server's
// state, for the next process to carry on with. No file: no restart was asked.
std::expected<void, Error> carry_web_state(const HostUpdate& update, const local_web::SharedState& web) {
  auto text = platform::read_file(update.resume_file);
  if (!text) return {};
  auto resume = Resume::parse(*text);
  if (!resume) return std::unexpected(resume.error());
  auto carry = web.with([](local_web::ServerState& state) { return state.carry(); });
  resume->web = local_web::carry_to_value(carry);
  return resume->write(update.resume_file);
}

// A host socket that cannot be opened, said with what to do about it.
Error listen_failure(const std::string& addr, const net::Error& error) {
  if (error.kind == net::ErrorKind::invalid_input) {
    return Error::explain(fmt::format(
        "\"{}\" is not an address to listen on ({}). Give one such as 127.0.0.1:7912, as the first argument or in "
        "JOVIAD_ADDR; joviad-daemon --help lists the rest.",
        addr, error.message));
  }
  if (error.os_code == EADDRINUSE) {
    return Error::explain(fmt::format(
        "cannot listen on {}: the address is already in use, perhaps by another joviad-daemon. Stop that program, or "
        "choose another address: joviad-daemon 127.0.0.1:7920 (or JOVIAD_ADDR=127.0.0.1:7920).",
        addr));
  }
  return Error::explain(fmt::format("cannot listen on {}: {}. Choose another address: joviad-daemon 127.0.0.1:7920 "
                                    "(or JOVIAD_ADDR=127.0.0.1:7920).",
                                    addr, error.message));
}

// Every connection takes a descriptor: allow as many as the hard limit does.
void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  rlim_t soft = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    log.warn({{"error", std::strerror(errno)}, {"soft_limit", soft}}, "could not raise the open-file limit");
  }
}

// Games and the lobby are started in process groups of their own and
// stopped with them; what one of them leaves behind when its parent ends
// becomes this process's child, so a stopped group is found whole and
// collected here. Orphans outside any group are collected when they end.
void adopt_orphans(Runtime& runtime) {
  if (auto adopted = platform::become_child_subreaper(); !adopted) {
    log.warn({{"error", adopted.error().message}}, "could not take over orphaned processes");
    return;
  }
  auto collect = [](boost::asio::io_context& io) -> boost::asio::awaitable<void> {
    boost::asio::signal_set ends(io, SIGCHLD);
    for (;;) {
      boost::system::error_code ec;
      co_await ends.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      platform::reap_orphans();
    }
  };
  boost::asio::co_spawn(runtime.io(), collect(runtime.io()), boost::asio::detached);
}

std::expected<void, Error> run(Runtime& runtime, const std::vector<std::string>& args,
                               std::shared_ptr<ProcessLauncher> launcher) {
  // Before any TLS connection is made.
  local_web::install_tls_provider();
  auto config = StartupConfig::read(args);
  if (config.startup_gate) {
    if (auto go = await_start_signal(0); !go) return std::unexpected(go.error());
  }
  logging::init_console(config.console);
  raise_open_file_limit();
  adopt_orphans(runtime);
  if (config.run_folder) launcher->record_in(*config.run_folder);
  // The host socket first: an address that cannot be listened on ends
  // start-up before anything else is said or started.
  auto listener = net::Listener::bind(runtime.io(), config.addr);
  if (!listener) return std::unexpected(listen_failure(config.addr, listener.error()));
  // The address the web server dials: the one actually bound, so that a
  // port the system picked is reached too.
  auto bound = listener->local_address();
  if (!bound) return std::unexpected(Error::from_net(bound.error()));
  auto prepared = prepare(config);
  if (!prepared) return std::unexpected(prepared.error());

  HostInputs inputs;
  inputs.library = std::move(prepared->library);
  inputs.prewarm = std::move(prepared->prewarm);
  inputs.install_status = std::move(prepared->install_status);
  inputs.start.lobby = prepared->lobby;
  inputs.start.known_settings = config.known_settings;
  if (config.lobby_paths) {
    inputs.start.host_paths =
        HostPaths{config.lobby_paths->config_file, config.lobby_paths->local_games, config.lobby_paths->bundled_lobbies};
  }
  auto store = open_player_store(config.store);
  inputs.store = store;
  if (config.desktop) {
    // A lobby id that names no game the host can start is no lobby: the
    // lobby watch would end the night at once, without a word.
    auto startable = [&](const protocol::GameMeta& game) { return game.id == *prepared->lobby && game.launch; };
    if (!prepared->lobby || std::none_of(inputs.library.begin(), inputs.library.end(), startable)) {
      return std::unexpected(Error::other("Desktop mode requires a lobby"));
    }
    inputs.start.desktop = Desktop{prepared->host_update, std::move(prepared->party)};
  }
  inputs.seams = host_seams(runtime, launcher, config, std::move(prepared->playtests));
  inputs.web = config.web;
  // Read here, before the web server can write it, and never on the loop.
  std::shared_ptr<OnboardingStatus> onboarding;
  if (config.onboarding_file) onboarding = std::make_shared<OnboardingStatus>(*config.onboarding_file);
  inputs.onboarding = onboarding;
  inputs.allowed_origins = allowed_origins(config);
  std::optional<local_web::SharedState> web;
  if (config.web) web = start_web(runtime, config, *bound, inputs.seams.web_secret, prepared->web, onboarding);

  // An interrupt or termination ends the night as an exit request does, so
  // no game or lobby outlives the daemon. The handler is in place before the
  // night starts; a signal that comes first is kept until it has. A second
  // one ends the process at once: its games die with it (their parent-death
  // signal) and the next start ends what they left behind (the run record).
  std::atomic<HostRun*> running = nullptr;
  std::atomic<bool> signalled = false;
  boost::asio::signal_set signals(runtime.io(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    log.info({{"signal", signal}}, "stopping on a signal");
    signalled = true;
    if (HostRun* host = running.load()) host->stop();
    // Back to the signals' default action: a second one ends the process
    // whatever it is still waiting for.
    boost::system::error_code ignored;
    signals.clear(ignored);
  });
  auto host = HostRun::start(runtime, std::move(*listener), std::move(inputs));
  if (!host) return std::unexpected(host.error());
  running = host->get();
  if (signalled) (*host)->stop();
  auto ended = (*host)->wait();
  // Installs and the catalog refresh end first: a transfer under way is cut
  // (what it half downloaded is removed, never half installed), while the
  // games end.
  for (auto& worker : prepared->workers) worker.request_stop();
  // The night's end asked every game and the lobby to stop: wait until they
  // and everything they started are gone (SIGKILL after the grace).
  launcher->finish();
  if (ended && config.desktop && prepared->host_update && web) ended = carry_web_state(*prepared->host_update, *web);
  // The loop's threads end before the state they may still touch goes.
  runtime.stop();
  // Writes still queued for the player store are carried out before the
  // process ends (the night's end asked the task to finish), and then its
  // thread is joined. They are at most one per owner, game and kind, so
  // this takes a few saves' time; the bound only guards against a store
  // that hangs, which is left to end with the process.
  if (store && store->task) {
    if (store->task->ended().wait_for(std::chrono::seconds(60)) == std::future_status::ready)
      store->task->stop();
    else
      log.warn("the player store did not finish its writes in time");
  }
  return ended;
}

}  // namespace

int daemon_main(const std::vector<std::string>& args, std::shared_ptr<ProcessLauncher> launcher) {
  if (allow_foreground(args)) return 0;
  if (!args.empty() && (args.front() == "--help" || args.front() == "-h")) {
    fmt::print(fmt::runtime(kUsage), protocol::choices::kLocalWebPort);
    return 0;
  }
  // A party_state with every game's artwork is a megabyte or more, built for
  // each change: such texts go back to the system when freed.
  platform::map_large_blocks_apart(kLargeBlock);
  Runtime runtime;
  auto outcome = run(runtime, args, std::move(launcher));
  runtime.stop();
  if (!outcome) {
    fmt::print(stderr, "Error: {}\n", outcome.error().debug_string());
    return 1;
  }
  return 0;
}

}  // namespace joviad::daemon
