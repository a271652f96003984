/*
 * Renders commands and effects, both of them variants, as short text. The two debug_form overloads
 * share one template, render, which looks up the name by the variant's index and picks a layout at
 * compile time from the type held: ToGame and Reject have their own, other types with a game
 * member show it, and the rest give just their name.
 */
#include "debug_form.hpp"

#include <array>
#include <string_view>
#include <type_traits>

#include <fmt/core.h>

namespace joviad::daemon {

namespace {

using protocol::GameId;

// Position is the only link between a name and its alternative, so a new command's name goes at
// the same place here as in core::Command::Variant. The assert below checks the count, not the
// order.
constexpr std::array<std::string_view, 45> kCommandNames{
    "Participation", "ControllerInput", "ControllerJoin", "PresenceTick", "GameConnected", "GameDisconnected",
    "JoinParty", "LeaveParty", "JoinPhonePlayer", "SetPhones", "RenamePlayer", "SetPlayerSkinColor",
    "SetPlayerColor", "SetPlayerAvatar", "SetPlayerProfile", "SetCouchPosition", "AssignSeat", "SwapSeats",
    "BindController", "SetPlaylist", "MovePlaylistEntry", "RemovePlaylistEntry", "Next", "PlayNext", "QueueNext",
    "QueueGame", "Pause", "Resume", "OverlayOpened", "OverlayClosed", "RequestStart", "Vote", "SessionReady",
    "SessionFinished", "Performance", "SessionProgress", "InstallProgress", "NowPlaying", "MediaControl",
    "DeclareSettings", "SetPlayerSetting", "SavePlayerData", "PlayerStoreSynced", "SetSetting", "ControlSettings"};
static_assert(kCommandNames.size() == std::variant_size_v<core::Command::Variant>);

constexpr std::array<std::string_view, 14> kEffectNames{
    "ToGame", "StateChanged", "Launch", "SettingsAccepted", "SettingChanged", "MediaControl", "PartyOver",
    "RoomClosed", "LobbyFocus", "PlayerSettings", "PlayerSettingsStored", "PlayerData", "PlayerDataStored", "Reject"};
static_assert(kEffectNames.size() == std::variant_size_v<core::Effect>);

// Indexed by the command carried inside a ToGame effect, so it has to grow and keep its order
// together with that variant.
constexpr std::array<std::string_view, 7> kGameCommandNames{"PartyUpdated", "Prepare", "PlayersUpdated", "Start",
                                                            "Pause", "Resume", "Dispose"};

// Matches by member, not by a list of types: a new command or effect with a `game` that fmt can
// format is rendered with it without a change here.
template <class T>
concept HasGame = requires(const T& t) { t.game; };

template <class Variant, std::size_t N>
std::string render(const Variant& value, const std::array<std::string_view, N>& names) {
  return std::visit(
      [&](const auto& alternative) -> std::string {
        using T = std::decay_t<decltype(alternative)>;
        std::string_view name = names[value.index()];
        // ToGame has a game member too, so it must be tested before HasGame, or its session and
        // command would be missing from the text.
        if constexpr (std::is_same_v<T, core::effect::ToGame>) {
          return fmt::format("ToGame {{ game: \"{}\", session: {}, command: {} }}", alternative.game,
                             alternative.session.to_string(), kGameCommandNames[alternative.command.index()]);
        } else if constexpr (std::is_same_v<T, core::effect::Reject>) {
          return fmt::format("Reject {{ reason: \"{}\" }}", alternative.reason);
        } else if constexpr (HasGame<T>) {
          // decltype gives the member's declared type, without the const of the reference, so the
          // comparison can match. An optional game prints as `Some("quiz")` or `None`, a plain one
          // as `"quiz"`.
          if constexpr (std::is_same_v<decltype(alternative.game), std::optional<GameId>>) {
            return fmt::format("{} {{ game: {} }}", name,
                               alternative.game ? fmt::format("Some(\"{}\")", *alternative.game) : "None");
          } else {
            return fmt::format("{} {{ game: \"{}\" }}", name, alternative.game);
          }
        } else {
          return std::string(name);
        }
      },
      value);
}

}  // namespace

std::string debug_form(const core::Command& command) { return render(command, kCommandNames); }
std::string debug_form(const core::Effect& effect) { return render(effect, kEffectNames); }

}  // namespace joviad::daemon
