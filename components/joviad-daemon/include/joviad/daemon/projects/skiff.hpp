// The Skiff game engine as the host uses it: finding its runtime program,
// the game folders of the Skiff games on the shelf, and the starter
// templates the runtime writes, cached per runtime build. Together they
// make the project bases: the folders players' new projects are made from.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "joviad/protocol/game_meta.hpp"
#include "platform/data_dir.hpp"

namespace joviad::daemon {

// Base key (a game id, a declared id or a template key) -> folder.
using BaseFolders = std::map<std::string, std::filesystem::path>;
using LaunchSpecs = std::map<protocol::GameId, protocol::LaunchSpec>;

inline constexpr std::string_view kTemplateKeyPrefix = "skiff-template-";
// How long one engine command may run before it is killed and counted as
// one that could not run.
inline constexpr std::chrono::milliseconds kSkiffCommandLimit = std::chrono::seconds(60);

// Whether the command's file stem is "skiff", in any ASCII letter case.
bool is_skiff_command(std::string_view command);

// JOVIAD_SKIFF when set to valid UTF-8 (even empty), else the command of a
// launch specification that runs the Skiff runtime, else none.
std::optional<std::string> skiff_runtime(const LaunchSpecs& specs, const platform::EnvLookup& env = platform::process_env);

// A folder holding both a game.toml and a main.luau file.
bool is_game_folder(const std::filesystem::path& folder);
// The folder of the game a launch specification starts: its arguments
// (taken from its working folder), the working folder and its "game"
// folder, then the "game" folder beside the command; the first that is a
// game folder.
std::optional<std::filesystem::path> skiff_game_dir(const protocol::LaunchSpec& spec);
// The id a game folder's game.toml declares on its first `id = ...` line.
std::optional<std::string> declared_id(const std::filesystem::path& folder);

// The launch specifications of Skiff games that may be modded (players'
// own projects left out): copied under the shared state, read off it.
LaunchSpecs moddable_skiff_games(const LaunchSpecs& specs);

// Where one runtime build's templates are written: 16 hexadecimal digits
// of SipHash-1-3 over the runtime path and its modification time.
std::string skiff_build_stamp(std::string_view runtime, const std::optional<struct timespec>& modified);

// The templates of the runtime build: from the process-wide cache, or
// written below `templates_root`/<build stamp> (see write_skiff_templates).
// Blocks while the engine runs: never call it holding the shared state.
BaseFolders skiff_templates(const std::string& runtime, const std::filesystem::path& templates_root,
                            std::chrono::milliseconds limit = kSkiffCommandLimit);
// Asks the runtime for its template names ("templates"), then writes each
// template not yet written ("new <folder> --title My Game [--template
// <name>]"); each command is killed after `limit`. Template key -> folder.
BaseFolders write_skiff_templates(const std::string& runtime, const std::filesystem::path& folder,
                                  std::chrono::milliseconds limit = kSkiffCommandLimit);

// The project bases: the games' folders under their ids and declared ids,
// then the runtime's templates under keys not taken. Blocks like
// skiff_templates when a runtime is given.
BaseFolders project_bases(const LaunchSpecs& moddable, const std::optional<std::string>& runtime,
                          const std::optional<std::filesystem::path>& templates_root,
                          std::chrono::milliseconds limit = kSkiffCommandLimit);

}  // namespace joviad::daemon
