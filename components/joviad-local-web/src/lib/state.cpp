/*
 * Builds a fresh ServerState and converts the part of it that is carried over, WebCarry, to and
 * from JSON. Profiles, bindings, link revisions, the room code and the cloud session token are
 * carried; the daemon address and token are not, and fresh takes them as arguments.
 */
#include "joviad/local_web/state.hpp"

#include "joviad/protocol/codecs.hpp"
#include "joviad/protocol/web.hpp"
#include "json/record.hpp"

namespace joviad::local_web {

namespace {

constexpr json::Field kCarryFields[] = {
    json::field<&WebCarry::profiles>("profiles", json::Presence::required),
    json::field<&WebCarry::bindings>("bindings", json::Presence::required),
    json::field<&WebCarry::link_revisions>("link_revisions", json::Presence::defaulted),
    json::field<&WebCarry::room_code>("room_code", json::Presence::defaulted),
    json::field<&WebCarry::cloud_session>("cloud_session", json::Presence::defaulted),
};
constexpr json::RecordTable kCarryTable{"WebCarry", kCarryFields};

}  // namespace

const json::RecordTable& json_record(const WebCarry*) { return kCarryTable; }

json::Value carry_to_value(const WebCarry& carry) { return json::to_value(carry); }

std::expected<WebCarry, json::Error> carry_from_value(const json::Value& value) {
  return json::from_value<WebCarry>(value);
}

ServerState ServerState::fresh(std::string daemon_addr, std::string daemon_token) {
  ServerState state;
  state.room = local_room::Room::make();
  state.base_url = protocol::web_base_url();
  state.daemon_addr = std::move(daemon_addr);
  state.daemon_token = std::move(daemon_token);
  return state;
}

WebCarry ServerState::carry() const {
  WebCarry carry;
  carry.profiles = profiles;
  carry.bindings = bindings;
  carry.link_revisions = link_revisions;
  carry.room_code = room.code;
  // Without a cloud the field keeps its default, so the carry holds no session token.
  if (cloud) carry.cloud_session = cloud->session_token();
  return carry;
}

SharedState::SharedState(ServerState state) : inner_(std::make_shared<Inner>(std::move(state))) {}

// Gives accounts and local profiles separate prefixes so that their ids cannot collide: "cloud_42"
// becomes "account:42" and "42" becomes "local:42". Empty ids and cloud guests have no identity.
// The guest test must come first, since "cloud_guest7" also starts with "cloud_".
std::optional<std::string> profile_identity(std::string_view id) {
  if (id.empty()) return std::nullopt;
  if (id.size() >= 11 && id.starts_with("cloud_guest")) return std::nullopt;
  if (id.starts_with("cloud_")) return "account:" + std::string(id.substr(6));
  return "local:" + std::string(id);
}

std::string default_skin_color() { return "#f5e9be"; }

}  // namespace joviad::local_web
