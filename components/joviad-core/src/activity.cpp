// Room-log lines: differences between two party snapshots, and game notes.
#include "joviad/core/activity.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "platform/utf8.hpp"

namespace joviad::core::activity {

using protocol::ActivityKind;
using protocol::PartySnapshot;
using protocol::Player;
using protocol::PlayerId;

namespace {

// The pointer refers into the list passed in, so it is good only while that list lives unchanged.
// Null means the id is absent.
const Player* find_player(const std::vector<Player>& list, const PlayerId& id) {
  for (const auto& p : list)
    if (p.id == id) return &p;
  return nullptr;
}

// Seats lacking a player or a controller are skipped. If a player sits on two seats with
// controllers, the later seat wins because the assignment overwrites.
std::map<PlayerId, std::string> controllers_of(const PartySnapshot& s) {
  std::map<PlayerId, std::string> out;
  for (const auto& seat : s.seats)
    if (auto player = seat.occupant.player(); player && seat.controller) out[*player] = *seat.controller;
  return out;
}

// std::get throws for any alternative other than string at this point, so a new kind of setting
// value needs its own branch above.
std::string value_text(const protocol::SettingValue& v) {
  if (auto* b = std::get_if<bool>(&v.value)) return *b ? "on" : "off";
  if (auto* i = std::get_if<std::int64_t>(&v.value)) return std::to_string(*i);
  return std::get<std::string>(v.value);
}

}  // namespace

// Falls back to the id for a game that is not in the library.
std::string title(const PartySnapshot& snapshot, const protocol::GameId& game) {
  for (const auto& meta : snapshot.library)
    if (meta.id == game) return meta.title;
  return game;
}

// Sees only the two end points: a setting that went 3, 5, 3 between snapshots gives no line. Lines
// come out grouped by kind, in the order of the blocks below, not in the order things happened.
std::vector<Change> changes(const PartySnapshot& before, const PartySnapshot& after) {
  std::vector<Change> out;
  auto line = [&](ActivityKind kind, std::string text, std::optional<PlayerId> player,
                  std::optional<protocol::GameId> game = std::nullopt) {
    out.push_back(Change{std::move(text), std::move(game), player, kind});
  };
  for (const auto& p : after.players) {
    const auto* old = find_player(before.players, p.id);
    // Matching by id makes a new name a rename instead of a departure and an arrival.
    if (!old) line(ActivityKind::Joined, fmt::format("{} joined", p.name), p.id);
    else if (old->name != p.name) line(ActivityKind::Profile, fmt::format("{} is now {}", old->name, p.name), p.id);
  }
  for (const auto& p : before.players)
    if (!find_player(after.players, p.id)) line(ActivityKind::Left, fmt::format("{} left", p.name), p.id);

  const auto held_before = controllers_of(before);
  const auto held_after = controllers_of(after);
  for (const auto& p : after.players) {
    auto b = held_before.find(p.id);
    auto a = held_after.find(p.id);
    const char* phrase = nullptr;
    // A newcomer who already holds a controller gets only the joined line, and moving seats with
    // the same controller gives none.
    if (b != held_before.end() && a == held_after.end()) phrase = "put down their controller";
    else if (b != held_before.end() && a != held_after.end() && b->second != a->second) phrase = "switched controllers";
    else if (b == held_before.end() && a != held_after.end() && find_player(before.players, p.id))
      phrase = "picked up a controller";
    if (phrase) line(ActivityKind::Controller, fmt::format("{} {}", p.name, phrase), p.id);
  }

  for (const auto& id : after.phones) {
    if (std::find(before.phones.begin(), before.phones.end(), id) != before.phones.end()) continue;
    if (const auto* p = find_player(after.players, id))
      line(ActivityKind::Phone, fmt::format("{} connected a phone", p->name), id);
  }

  // Compares session ids, not games, so playing the same game again is logged while a pause is
  // not.
  if (after.active_session && (!before.active_session || before.active_session->id != after.active_session->id))
    line(ActivityKind::GameStarted, fmt::format("Started {}", title(after, after.active_session->game)), std::nullopt,
         after.active_session->game);

  for (const auto& entry : after.settings) {
    auto old_entry = std::find_if(before.settings.begin(), before.settings.end(),
                                  [&](const auto& e) { return e.game == entry.game; });
    // Settings seen for the first time, for a whole game or for one key below, are declarations
    // and not changes.
    if (old_entry == before.settings.end()) continue;
    for (const auto& spec : entry.specs) {
      if (spec.scope != protocol::SettingScope::Party) continue;
      if (std::none_of(old_entry->specs.begin(), old_entry->specs.end(), [&](const auto& s) { return s.key == spec.key; }))
        continue;
      // An unset key counts as its default, so storing the default explicitly gives no line. Both
      // sides use the newer spec's default.
      auto value_in = [&](const protocol::GameSettings& e) {
        auto it = e.values.find(spec.key);
        return it != e.values.end() ? it->second : spec.kind.default_value();
      };
      const auto old_value = value_in(*old_entry);
      const auto new_value = value_in(entry);
      if (old_value == new_value) continue;
      const std::string game_title = title(after, entry.game);
      // Someone who has since left is not found, and the wording without a name is used.
      const Player* by = entry.changed_by ? find_player(after.players, *entry.changed_by) : nullptr;
      std::string text = by ? fmt::format("{} set {} to {} ({})", by->name, spec.label, value_text(new_value), game_title)
                            : fmt::format("{}: {} set to {}", game_title, spec.label, value_text(new_value));
      line(ActivityKind::Setting, std::move(text), std::nullopt, entry.game);
    }
  }
  return out;
}

// Joins the visible text with single spaces, so "  Round\n\n2 " becomes "Round 2"; text with
// nothing visible gives none.
std::optional<std::string> game_note(std::string_view text) {
  namespace utf8 = platform::utf8;
  constexpr std::size_t kMostChars = 120;
  std::string joined;
  bool pending_space = false;
  while (!text.empty()) {
    auto d = utf8::decode(text);
    // An undecodable byte is kept and stepped over singly, so the loop always advances.
    const std::size_t len = d ? d->length : 1;
    const bool space = d && (utf8::is_control(d->code_point) || utf8::is_white_space(d->code_point));
    if (space) {
      // The space is written only before the next visible character, which drops leading and
      // trailing ones.
      pending_space = !joined.empty();
    } else {
      if (pending_space) joined.push_back(' ');
      pending_space = false;
      joined.append(text.substr(0, len));
    }
    text.remove_prefix(len);
  }
  if (joined.empty()) return std::nullopt;
  if (utf8::code_point_count(joined) <= kMostChars) return joined;
  // With 121 characters, the first 120 are kept, trailing space is trimmed and the ellipsis is
  // added on top of the limit.
  return fmt::format("{}…", utf8::trim_end(utf8::truncate_code_points(joined, kMostChars)));
}

}  // namespace joviad::core::activity
