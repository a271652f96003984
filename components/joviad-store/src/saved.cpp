// Saved settings and progress: reading everything back, the progress write,
// and save schemas that keep members of a progress document as typed
// properties.
#include "joviad/protocol/codecs/codecs.hpp"
#include "joviad/store/store.hpp"
#include "json/read.hpp"
#include "log.hpp"
#include "platform/free_memory.hpp"
#include "platform/thread_kept.hpp"
#include "quillet/base/identifiers.hpp"
#include "quillet/base/urls.hpp"
#include "quillet/crdt/crdt_doc.hpp"
#include "quillet/lens/lens.hpp"
#include "quillet/lens/lens_index.hpp"
#include "quillet/model/datatype.hpp"

namespace joviad::store {

namespace q = ::quillet;

namespace schema {

std::expected<SaveSchema, json::Error> read(std::string_view text) { return json::from_text<SaveSchema>(text); }

namespace {
const std::string kJsonDatatype = std::string(q::urls::VOCABULARY_ORIGIN) + "/datatypes/json";

// The member as loading gives it back once the value is stored: a resource
// keeps its properties in its state document, which drops nulls inside JSON
// and turns numbers in JSON arrays into floats, so the value is written to a
// scratch document and read back as the store reads it. The value's kind
// writes its own tag; a kind without one is read with the tag the record's
// document already holds for the property (`stored_tag`), as a string that
// replaces a reference reads as a reference again.
std::optional<json::Value> as_loaded(q::QuilletCrdtDoc& scratch, const q::Value& value,
                                     std::optional<std::string_view> stored_tag) {
  if (!scratch.set_property("p", value)) return std::nullopt;
  auto properties = scratch.get_all_properties();
  auto stored = properties.find("p");
  if (stored == properties.end()) return std::nullopt;
  auto tag = q::crdt_doc::datatype_tag(value.kind());
  auto back = q::crdt_doc::crdt_value_to_quillet_value_tagged(stored->second, tag ? tag : stored_tag);
  if (!back) return std::nullopt;
  if (back->kind() == q::Value::Kind::Json) return back->as_json();
  return q::lens::value_to_json(*back);
}
std::optional<std::string_view> stored_tag(const DatatypeTags& tags, const std::string& property) {
  auto found = tags.find(property);
  if (found == tags.end()) return std::nullopt;
  return found->second;
}
}  // namespace

std::pair<std::vector<std::pair<std::string, q::Value>>, json::Value> split(const json::Value& save,
                                                                            const SaveSchema& schema,
                                                                            const DatatypeTags& tags) {
  std::vector<std::pair<std::string, q::Value>> values;
  if (!save.is_object()) return {std::move(values), save};
  json::Value rest{json::Object{}};
  std::vector<const json::Member*> members;
  for (const auto& member : save.as_object()) members.push_back(&member);
  q::QuilletCrdtDoc scratch;
  std::stable_sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key < b->key; });
  for (const auto* member : members) {
    auto field = schema.find(member->key);
    if (field == schema.end()) {
      json::put_sorted(rest.as_object(), member->key, member->value);
    } else if (auto value = field->second.datatype == kJsonDatatype
                                ? std::optional<q::Value>(q::Value::json(member->value))
                                : q::lens::json_to_value(member->value, q::datatype::match_datatype(field->second.datatype));
               value && as_loaded(scratch, *value, stored_tag(tags, field->second.property)) == member->value) {
      // Only a value that loads back as the member unchanged is stored typed:
      // a string that would be read as a subject reference, a number the
      // field's type would clamp or round, or JSON the state document would
      // change stays in the rest as it was sent.
      values.emplace_back(field->second.property, std::move(*value));
    } else {
      json::put_sorted(rest.as_object(), member->key, member->value);
    }
  }
  return {std::move(values), std::move(rest)};
}

std::optional<json::Value> join(const q::Resource& resource, std::optional<json::Value> rest, const SaveSchema& schema) {
  if (rest && !rest->is_object()) return rest;
  json::Value out{json::Object{}};
  if (rest) out = std::move(*rest);
  json::sort_members(out);
  bool set = false;
  for (const auto& [name, field] : schema) {
    auto value = resource.get(field.property);
    if (!value) continue;
    std::optional<json::Value> member;
    if (value->get().kind() == q::Value::Kind::Json) {
      member = value->get().as_json();
    } else {
      member = q::lens::value_to_json(value->get());
    }
    if (!member) continue;
    json::put_sorted(out.as_object(), name, std::move(*member));
    set = true;
  }
  if (!set && out.as_object().empty()) return std::nullopt;
  return out;
}

std::vector<std::string> superseded(q::Db& db, const std::vector<std::pair<std::string, q::Value>>& values) {
  std::vector<std::string> out;
  auto index = std::dynamic_pointer_cast<const q::lens::LensIndex>(db.lens_index());
  if (!index) return out;
  for (const auto& [property, value] : values) {
    const std::string canonical = q::identifiers::canonicalize_scheme(property);
    for (const auto& lens : index->lenses_for(canonical)) {
      const std::string& other = lens->from == canonical ? lens->to : lens->from;
      if (std::find(out.begin(), out.end(), other) == out.end()) out.push_back(other);
    }
  }
  return out;
}

}  // namespace schema

Status Store::put_data(const std::string& owner, const std::string& game, const protocol::SavedPlayerData& saved) {
  OwnerGame key{owner, game};
  if (auto unread = unreadable.find(key); unread != unreadable.end()) {
    // The night never saw what is stored for this pair: a write must not
    // replace stored progress it knows nothing of.
    auto known = records.find(key);
    if (known != records.end()) {
      auto stored = db->get_resource(q::Subject::from_raw(known->second));
      if (!stored) return quillet(stored.error());
      if (revision(*stored) >= static_cast<std::int64_t>(saved.revision))
        return std::unexpected(Error{"stored progress for " + owner + " in " + game +
                                         " was not read at start-up and is not older; it is kept",
                                     true});
    }
    unreadable.erase(unread);
  }
  return put(owner, game, [&](const DatatypeTags& tags, const std::vector<std::string>& held) {
    Changes changes;
    json::Value document = saved.data;
    std::vector<std::pair<std::string, q::Value>> values;
    if (auto found = schemas.find(game); found != schemas.end()) {
      const auto& schema = found->second;
      auto [split_values, rest] = schema::split(saved.data, schema, tags);
      values = std::move(split_values);
      for (const auto& [name, field] : schema) {
        bool present = std::any_of(values.begin(), values.end(), [&](const auto& v) { return v.first == field.property; });
        if (!present) changes.emplace_back(field.property, std::nullopt);
      }
      for (auto& property : schema::superseded(*db, values)) changes.emplace_back(std::move(property), std::nullopt);
      document = std::move(rest);
    }
    // A save replaces the whole document: a member an earlier save stored as
    // a field, under this schema or another, goes unless this save stores it
    // again.
    for (const std::string& property : held) {
      const bool stored_again =
          std::any_of(values.begin(), values.end(), [&](const auto& v) { return v.first == property; });
      if (save_field(property) && !stored_again) changes.emplace_back(property, std::nullopt);
    }
    for (auto& [property, value] : values) changes.emplace_back(std::move(property), std::move(value));
    changes.emplace_back(std::string(ns::DATA), q::Value::string(json::to_compact(document)));
    changes.emplace_back(std::string(ns::DATA_REVISION), q::Value::integer(static_cast<std::int64_t>(saved.revision)));
    return changes;
  });
}

Saved Store::load() {
  Saved out;
  for (const auto& [key, subject] : records) {
    const auto& [owner, game] = key;
    auto resource = db->get_resource(q::Subject::from_raw(subject));
    if (!resource) {
      // Only this record is left out; its pair is marked so that nothing
      // is written over what it holds without a look first.
      store_log().warn({{"error", resource.error().display()}, {"owner", owner}, {"game", game}},
                       "could not read the player store");
      unreadable.insert(key);
      continue;
    }
    if (auto text = stored_text(*resource, ns::SETTINGS)) {
      auto settings = json::from_text<protocol::SettingsMap>(*text);
      if (!settings) {
        store_log().warn({{"error", settings.error().display()}, {"owner", owner}, {"game", game}},
                         "unreadable saved settings");
      } else if (!settings->empty()) {
        out.settings[owner][game] = std::move(*settings);
      }
    }
    std::optional<json::Value> document;
    if (auto text = stored_text(*resource, ns::DATA)) {
      auto parsed = json::parse(*text);
      if (!parsed) {
        store_log().warn({{"error", parsed.error().display()}, {"owner", owner}, {"game", game}},
                         "unreadable saved progress");
      } else {
        document = std::move(*parsed);
      }
    }
    if (auto schema = schemas.find(game); schema != schemas.end())
      document = schema::join(*resource, std::move(document), schema->second);
    if (!document) continue;
    const std::int64_t stored = revision(*resource);
    out.data[owner][game] = protocol::SavedPlayerData{std::move(*document), stored > 0 ? static_cast<std::uint64_t>(stored) : 0};
  }
  // Every record was opened to be read once; a record is written again only
  // when its player saves, which opens it again.
  let_go();
  return out;
}

void Store::let_go() {
  db->document_cache().clear();
  db->kv()->release_memory();
  platform::let_go_of_thread_kept();
  platform::return_free_memory_soon();
}

}  // namespace joviad::store
