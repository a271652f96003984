// Declared match settings, their values and a game's settings state.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "joviad/protocol/error.hpp"
#include "joviad/protocol/ids.hpp"

namespace joviad::protocol {

// One setting's value, untagged on the wire: a bare boolean, integer or text.
struct SettingValue {
  using Toggle = bool;
  using Number = std::int64_t;
  using Choice = std::string;
  std::variant<Toggle, Number, Choice> value{};

  static SettingValue toggle(bool v) { return {v}; }
  static SettingValue number(std::int64_t v) { return {v}; }
  static SettingValue choice(std::string v) { return {std::move(v)}; }

  // true/false, decimal, or the text itself without quotes.
  std::string display() const;

  friend bool operator==(const SettingValue&, const SettingValue&) = default;
};

// The kind of value a setting takes, with its default and limits.
struct SettingKind {
  struct Toggle {
    bool default_ = false;
    friend bool operator==(const Toggle&, const Toggle&) = default;
  };
  struct Number {
    std::int64_t default_ = 0;
    std::int64_t min = 0;
    std::int64_t max = 0;
    friend bool operator==(const Number&, const Number&) = default;
  };
  struct Choice {
    std::string default_;
    std::vector<std::string> options;
    friend bool operator==(const Choice&, const Choice&) = default;
  };
  std::variant<Toggle, Number, Choice> variant = Toggle{};

  // Success, or the text (Error::message) that tells the player why the
  // value does not fit.
  std::expected<void, Error> validate(const SettingValue& value) const;
  // The declared default, also when it lies outside the limits.
  SettingValue default_value() const;

  friend bool operator==(const SettingKind&, const SettingKind&) = default;
};

enum class SettingScope : std::uint8_t { Party, Player };

// One declared match setting.
struct SettingSpec {
  std::string key{};
  std::string label{};
  std::optional<std::string> description{};
  SettingKind kind{};
  SettingScope scope = SettingScope::Party;

  friend bool operator==(const SettingSpec&, const SettingSpec&) = default;
};

// Setting key to value, in ascending byte order of the keys.
using SettingsMap = std::map<std::string, SettingValue>;
// Two outer text levels around a settings map (their meaning is the holder's).
using NestedSettingsMap = std::map<std::string, std::map<std::string, SettingsMap>>;
// Game id to that game's declared settings, in declaration order.
using DeclarationsMap = std::unordered_map<GameId, std::vector<SettingSpec>>;

// A game's settings as the party sees them.
struct GameSettings {
  GameId game{};
  std::uint64_t revision = 0;
  bool can_undo = false;
  std::vector<SettingSpec> specs{};
  SettingsMap values{};
  std::map<PlayerId, SettingsMap> players{};
  std::optional<PlayerId> changed_by{};

  friend bool operator==(const GameSettings&, const GameSettings&) = default;
};

// What one settings request does with a game's party values.
enum class SettingsAction : std::uint8_t { Set, Undo, Keep };

}  // namespace joviad::protocol
