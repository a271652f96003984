#pragma once
// Plugin triggers: rows of plugin_trigger asking the store to queue an event
// when a subject enters or leaves the members of a watched query, and the
// queued events themselves (plugin_meta, "plugin-event/v1/" + id). The store
// only reads triggers; nothing here writes one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillet/base/errors.hpp"

namespace quillet {

struct AutoApplyGrant {
  std::string agent;
  std::int64_t granted_at = 0;
  std::optional<std::string> reviewed_run;
  std::optional<std::string> source;
  std::optional<std::string> release;
  friend bool operator==(const AutoApplyGrant&, const AutoApplyGrant&) = default;
};

struct PluginTrigger {
  // The watched query's stored record, MessagePack bytes exactly as in the row.
  std::string query;
  bool on_enter = false;
  bool on_leave = false;
  std::optional<AutoApplyGrant> auto_apply;
  std::optional<std::string> last_error;
  std::optional<std::string> run_as;
  std::optional<std::string> pending_verdict;

  // A MessagePack map (fields by name or index) or array (5 to 7 elements);
  // "Failed to decode PluginTrigger: {reason}". Bytes after it are not read.
  static Result<PluginTrigger> from_bytes(std::string_view bytes);
};

struct PluginTriggerKey {
  std::string drive;
  std::string plugin;
  // Split at the first 0x00 byte; "Malformed plugin trigger key" without one.
  static Result<PluginTriggerKey> from_bytes(std::string_view bytes);
  std::string to_bytes() const;
  // {"drive":..,"plugin":..}
  std::string to_json() const;
};

enum class Edge : std::uint8_t { Enter, Leave };

struct QueuedEvent {
  std::string id;
  PluginTriggerKey key;
  std::string subject;
  Edge edge = Edge::Enter;
  std::int64_t at = 0;
  std::optional<std::string> verdict{};
  bool waiting_for_review = false;
  std::optional<std::string> authorization{};

  // Compact JSON, members in declaration order, absent values as null.
  std::string to_json() const;
  // The time zero-padded to 20 digits, "-", 24 random lower-case letters or digits.
  static std::string new_id(std::int64_t now_ms);
};

inline constexpr std::string_view kPluginEventPrefix = "plugin-event/v1/";

}  // namespace quillet
