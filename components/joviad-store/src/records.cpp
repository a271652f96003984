// Player-game records: writing one, scanning a drive into the record index,
// and moving an owner's records into a linked drive.
#include <set>

#include "joviad/protocol/codecs/codecs.hpp"
#include "joviad/store/store.hpp"
#include "json/read.hpp"
#include "log.hpp"
#include "quillet/base/identifiers.hpp"
#include "quillet/base/urls.hpp"
#include "quillet/crdt/crdt_doc.hpp"

namespace joviad::store {

namespace q = ::quillet;

Status Store::put(const std::string& owner, const std::string& game, Changes changes) {
  return put(owner, game, [&](const DatatypeTags&, const std::vector<std::string>&) { return std::move(changes); });
}

Status Store::put(const std::string& owner, const std::string& game,
                  const std::function<Changes(const DatatypeTags& tags, const std::vector<std::string>& held)>&
                      make_changes) {
  OwnerGame key{owner, game};
  Changes changes;
  if (auto known = records.find(key); known != records.end()) {
    auto resource = db->get_resource(q::Subject::from_raw(known->second));
    if (!resource) return quillet(resource.error());
    DatatypeTags tags;
    if (const auto& doc = resource->crdt()) {
      tags = doc->get_all_datatypes();
    } else {
      // The state document a write builds holds the tags of the values the
      // record has now.
      for (const auto& [property, value] : resource->propvals())
        if (auto tag = q::crdt_doc::datatype_tag(value.kind())) tags.emplace(property, *tag);
    }
    std::vector<std::string> held;
    for (const auto& [property, value] : resource->propvals()) held.push_back(property);
    changes = make_changes(tags, held);
    for (auto& [property, value] : changes) {
      if (value) {
        if (auto set = resource->set_unsafe(property, std::move(*value)); !set) return quillet(set.error());
      } else if (resource->get(property)) {
        if (auto removed = resource->remove_propval(property); !removed) return quillet(removed.error());
      }
    }
    if (auto saved = resource->save_locally(*db); !saved) return quillet(saved.error());
  } else {
    changes = make_changes({}, {});
    std::vector<std::pair<std::string, q::Value>> properties;
    properties.emplace_back(std::string(ns::OWNER), q::Value::string(owner));
    properties.emplace_back(std::string(ns::GAME), q::Value::string(game));
    for (auto& [property, value] : changes)
      if (value) properties.emplace_back(property, std::move(*value));
    auto linked_drive = linked.find(owner);
    const std::string& parent = linked_drive != linked.end() ? linked_drive->second : drive;
    auto created = db->create_resource(ns::PLAYER_GAME, parent, owner + " / " + game, std::move(properties));
    if (!created) return quillet(created.error());
    records.insert_or_assign(std::move(key), std::move(*created));
  }
  if (!flush_writes) return {};
  if (auto flushed = db->flush(); !flushed) return quillet(flushed.error());
  return {};
}

Status Store::put_settings(const std::string& owner, const std::string& game, const protocol::SettingsMap& values) {
  return put(owner, game, {{std::string(ns::SETTINGS), q::Value::string(json::to_text(values))}});
}

namespace {

// The progress a record's document holds: /ns/data, /ns/dataRevision and the
// save fields, as the record reads them.
q::PropVals progress_in(q::QuilletCrdtDoc& doc) {
  q::PropVals properties = q::Resource::materialize_propvals_from_crdt_doc(doc);
  std::erase_if(properties, [](const auto& entry) { return !progress_property(entry.first); });
  return properties;
}

// Progress saved on two hosts at once merges property by property, each
// taking the write the document orders last, which may be the older
// revision, or a mix of both saves. The record's progress is made that of
// its newest revision instead: of the edits the document ends in (its
// heads), the one whose state holds the highest /ns/dataRevision; of equal
// ones, the progress the record holds when it is one of them, else the first
// head's. The choice depends only on the history, so every host that holds
// the same edits makes it alike, in whatever order they arrived; it is
// written as an edit after all of them. True when the record was written.
Result<bool> newest_progress_wins(q::Db& db, q::Resource& record) {
  auto& doc = record.crdt();
  if (!doc) return false;
  const crdt::Frontiers heads = doc->raw().oplog_frontiers();
  if (heads.size() < 2) return false;
  const q::PropVals held = progress_in(*doc);
  std::optional<q::PropVals> newest;
  std::int64_t newest_revision = 0;
  bool holds_newest = false;
  for (const auto& head : heads.ids()) {
    auto state = doc->fork_at(q::VersionID::from_frontiers(crdt::Frontiers({head})));
    if (!state) return quillet(state.error());
    q::PropVals progress = progress_in(*state);
    const std::int64_t at = revision(progress);
    if (!newest || at > newest_revision) {
      holds_newest = progress == held;
      newest = std::move(progress);
      newest_revision = at;
    } else if (at == newest_revision && progress == held) {
      holds_newest = true;
    }
  }
  if (holds_newest) return false;
  for (const auto& [property, value] : held)
    if (!newest->contains(property))
      if (auto removed = record.remove_propval(property); !removed) return quillet(removed.error());
  for (auto& [property, value] : *newest) {
    if (auto now = held.find(property); now != held.end() && now->second == value) continue;
    if (auto set = record.set_unsafe(property, std::move(value)); !set) return quillet(set.error());
  }
  if (auto saved = record.save_locally(db); !saved) return quillet(saved.error());
  return true;
}

}  // namespace

Result<std::vector<OwnerGame>> Store::scan(std::string_view scanned) {
  std::vector<OwnerGame> seen;
  bool wrote = false;
  for (auto& record : children_in_full(*db, scanned, ns::PLAYER_GAME)) {
    auto owner = stored_text(record, ns::OWNER);
    auto game = stored_text(record, ns::GAME);
    if (!owner || !game) continue;
    OwnerGame key{std::move(*owner), std::move(*game)};
    // A record this host may not write (or cannot write now) stays as
    // merged: the hosts that may write it settle it.
    if (auto settled_here = newest_progress_wins(*db, record); !settled_here) {
      store_log().warn({{"error", settled_here.error().text}, {"owner", key.first}, {"game", key.second}},
                       "could not keep the newest saved progress");
    } else if (*settled_here) {
      settled.insert(key);
      wrote = true;
    }
    std::string subject = record.subject().to_string();
    auto [entry, inserted] = records.try_emplace(key, subject);
    if (!inserted && entry->second != subject) {
      // Two records for one owner and game: the higher revision wins, then
      // the subject that sorts first.
      auto other = db->get_resource(q::Subject::from_raw(entry->second));
      const std::int64_t theirs = other ? revision(*other) : -1;
      const std::int64_t mine = revision(record);
      if (mine > theirs || (mine == theirs && subject < entry->second)) entry->second = subject;
    }
    seen.push_back(std::move(key));
  }
  if (wrote && flush_writes)
    if (auto flushed = db->flush(); !flushed) return quillet(flushed.error());
  return seen;
}

namespace {

// A settings text as an object; anything else is an empty one.
json::Object settings_object(const q::Resource& resource) {
  auto text = stored_text(resource, ns::SETTINGS);
  if (!text) return {};
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) return {};
  return std::move(parsed->as_object());
}

}  // namespace

Status Store::link_from(const std::string& from, const std::string& to, const std::string& target) {
  if (from == to) {
    if (auto known = linked.find(to); known != linked.end() && known->second == target) return {};
  }
  std::vector<std::pair<std::string, std::string>> moved;  // (game, old subject)
  for (const auto& [key, subject] : records)
    if (key.first == from) moved.emplace_back(key.second, subject);

  linked.insert_or_assign(to, target);
  if (auto saved = save_links(); !saved) return saved;
  for (const auto& [game, subject] : moved) records.erase({from, game});
  if (auto scanned = scan(target); !scanned) return std::unexpected(scanned.error());

  for (const auto& [game, old_subject] : moved) {
    auto old = db->get_resource(q::Subject::from_raw(old_subject));
    if (!old) return quillet(old.error());
    std::optional<q::Resource> existing;
    if (auto found = records.find({to, game}); found != records.end()) {
      auto read = db->get_resource(q::Subject::from_raw(found->second));
      if (!read) return quillet(read.error());
      existing = std::move(*read);
    }
    // The record may be its own target (it already lived in the drive).
    const bool same_record = existing && existing->subject().to_string() == old->subject().to_string();
    const std::int64_t target_revision = existing ? revision(*existing) : -1;

    Changes changes;
    if (target_revision < revision(*old)) {
      for (const auto& [property, value] : old->propvals()) {
        if (property == ns::DATA || property == ns::DATA_REVISION || q::identifiers::is_prop_id(property))
          changes.emplace_back(property, value);
      }
    }
    if (old->get(ns::SETTINGS)) {
      json::Value object(settings_object(*old));
      json::sort_members(object);
      if (existing) {
        for (auto& member : settings_object(*existing))
          json::put_sorted(object.as_object(), std::move(member.key), std::move(member.value));
      }
      changes.emplace_back(std::string(ns::SETTINGS), q::Value::string(json::to_compact(object)));
    }
    if (!changes.empty()) {
      if (auto written = put(to, game, std::move(changes)); !written) return written;
    }
    // Records in the store's own drive are destroyed once moved. When the
    // target drive is the store's own drive, the record is its own target
    // and stays.
    if (subject_drive_is(*old, drive) && !same_record && target != drive) {
      if (auto destroyed = old->destroy(*db); !destroyed) return quillet(destroyed.error());
    }
  }
  if (auto flushed = db->flush(); !flushed) return quillet(flushed.error());
  return {};
}

}  // namespace joviad::store
