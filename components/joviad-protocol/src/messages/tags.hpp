// The tags of both message sets, in declaration order: the index of a tag is
// the index of its alternative in ClientVariant / ServerVariant.
#pragma once

#include <string_view>
#include <variant>

#include "joviad/protocol/messages/client.hpp"
#include "joviad/protocol/messages/server.hpp"

namespace joviad::protocol::tags {

// Order is part of the contract, so a new tag goes at the same position as its alternative in
// ClientVariant. Positions are separate for each set: controller_frame is index 6 here but index 0
// in kServer.
inline constexpr std::string_view kClient[] = {
    "lobby_ready", "quit_party", "retry_lobby", "apply_update", "switch_lobby", "set_phones",
    "controller_frame", "participation", "rumble", "controller_input", "hello", "join_party",
    "join_phone_player", "leave_party", "rename_player", "set_player_skin_color",
    "set_player_color", "set_player_avatar", "set_player_profile", "set_couch_position",
    "assign_seat", "swap_seats", "bind_controller", "set_playlist", "move_playlist_entry",
    "remove_playlist_entry", "next", "previous", "play_next", "queue_next", "queue_game", "pause",
    "resume", "open_overlay", "close_overlay", "vote", "media_control", "set_setting",
    "set_player_setting", "save_player_data", "control_settings", "player_store_drives",
    "playtests", "ready", "finished", "room_log", "performance", "progress", "request_overlay",
    "request_start", "declare_settings", "declare_companion", "companion_message",
    "declare_commands", "game_command", "command_result", "declare_actions", "trigger_action",
    "companion_presence",
};
// Catches a tag or alternative added on one side only. It compares lengths, not order, so two
// swapped tags still compile and each would then name the other's message.
static_assert(std::size(kClient) == std::variant_size_v<ClientVariant>);

// Inserting a tag in the middle shifts the index of each one after it. With prepare at 5 and start
// at 6, a tag placed between them moves start to 7, and ServerVariant has to shift in the same
// way.
inline constexpr std::string_view kServer[] = {
    "controller_frame", "party_updated", "players_updated", "welcome", "party_state", "prepare",
    "start", "pause", "resume", "dispose", "settings_accepted", "setting_changed",
    "player_settings", "player_data", "lobby_focus", "companion_message", "game_command",
    "command_result", "action_triggered", "companion_presence", "error",
};
static_assert(std::size(kServer) == std::variant_size_v<ServerVariant>);

}  // namespace joviad::protocol::tags
