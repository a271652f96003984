#include "joviad/daemon/host/party_state_text.hpp"

#include "joviad/protocol/codecs/codecs.hpp"
#include "json/record.hpp"

namespace joviad::daemon {

std::string PartyStateText::text(const protocol::PartySnapshot& party) {
  if (party.players != players_) {
    players_json_ = json::to_text(party.players);
    players_ = party.players;
  }
  std::string out;
  out.reserve(last_size_ + 256);
  json::Writer writer(out);
  writer.begin_object();
  writer.key("type");
  writer.string("party_state");
  writer.key("party");
  // The snapshot's own field table, in its order and with its omissions;
  // only the players come from the kept text.
  writer.begin_object();
  for (const json::Field& field : protocol::json_record(&party).fields) {
    if (field.omit(&party, field.presence)) continue;
    writer.key(field.name);
    if (field.name == "players") writer.raw(players_json_);
    else field.write(writer, &party);
  }
  writer.end_object();
  writer.end_object();
  last_size_ = out.size();
  return out;
}

}  // namespace joviad::daemon
