/*
 * Wraps a CRDT document whose root maps hold property values, datatype tags and chat entries.
 * set_property writes the tag and then the value, while the getters first check that the root map
 * they need exists. The direct writes, set_property, remove_property and put_entry, first pass
 * refused(), which fails once refused_writes_ is set. Snapshots and updates move state between
 * documents, with version vectors telling what the other side already has. Engine errors become
 * library errors through crdt_error, with a prefix that names the failed step.
 */
#include "quillet/crdt/crdt_doc.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include "crdt/crdt_doc_maps.hpp"
#include "crdt/crdt_error.hpp"

#include "quillet/serialize/msgpack.hpp"

namespace quillet {
namespace {

using detail::crdt_error;
using detail::kDatatypes;
using detail::kEntries;
using detail::kProperties;

// Changes carry a time only with this on, and genesis_change reports the time of the first one.
void configure(crdt::Doc& doc) { doc.set_record_timestamp(true); }

}  // namespace

QuilletCrdtDoc::QuilletCrdtDoc() { configure(doc_); }

// The default constructor has already turned timestamps on, so the import goes into a configured,
// empty document.
Result<QuilletCrdtDoc> QuilletCrdtDoc::from_snapshot(std::span<const std::uint8_t> bytes) {
  QuilletCrdtDoc doc;
  if (auto r = doc.doc_.import(bytes); !r) return crdt_error("Failed to import CRDT snapshot: ", r.error());
  return doc;
}

Status QuilletCrdtDoc::set_peer_id(std::uint64_t peer) {
  if (auto r = doc_.set_peer_id(peer); !r) return crdt_error("Failed to set CRDT peer ID: ", r.error());
  return {};
}

// Callers check this before touching any map, so a refused write leaves both the tag and the value
// as they were.
Status QuilletCrdtDoc::refused() const {
  if (refused_writes_) return fail("CRDT set error: " + *refused_writes_);
  return {};
}

Status QuilletCrdtDoc::set_property(std::string_view property, const Value& value) {
  using K = Value::Kind;
  if (auto ok = refused(); !ok) return ok;
  // A nested map is written as its tagged JSON text, which the "resource"
  // tag reads back as the same map; one that text cannot hold is refused
  // before anything is written.
  std::optional<std::string> nested_text;
  if (value.kind() == K::NestedResource && value.as_nested().is_nested()) {
    auto text = msgpack::propvals_to_tagged_json(value.as_nested().nested());
    if (!text) return fail("CRDT nested resource error: " + text.error().message);
    nested_text = std::move(*text);
  }
  // Kinds without a tag, such as Integer or Float, skip this step, because the type of the stored
  // value already tells how to read them.
  if (auto tag = crdt_doc::datatype_tag(value.kind())) {
    if (auto r = doc_.get_map(kDatatypes).insert(property, std::string(*tag)); !r)
      return crdt_error("CRDT datatype tag error: ", r.error());
  }
  auto props = doc_.get_map(kProperties);
  auto set_scalar = [&](crdt::Value v) -> Status {
    if (auto r = props.insert(property, std::move(v)); !r) return crdt_error("CRDT set error: ", r.error());
    return {};
  };
  // Lists and maps are written in two steps: an empty child container is created under the
  // property, then filled through a handle looked up by the returned id.
  auto new_child = [&](crdt::ContainerType type) -> Result<crdt::ContainerId> {
    auto id = props.insert_container(property, type);
    if (!id) return crdt_error("CRDT insert_container error: ", id.error());
    return *id;
  };
  switch (value.kind()) {
    case K::Integer:
    // Both kinds are stored as the same 64-bit integer. Only the "timestamp" tag written above
    // tells them apart when the value is read.
    case K::Timestamp: return set_scalar(crdt::Value(value.as_int()));
    case K::Float: return set_scalar(crdt::Value(value.as_float()));
    case K::Boolean: return set_scalar(crdt::Value(value.as_bool()));
    case K::ResourceArray: {
      auto id = new_child(crdt::ContainerType::List);
      if (!id) return std::unexpected(id.error());
      auto list = doc_.list(*id);
      // Items are stored as their text and turned back into subjects on reading, by the
      // "resourceArray" tag or by the rule for untagged lists.
      for (const auto& item : value.as_array())
        if (auto r = list->push(crdt::Value(item.to_string())); !r) return crdt_error("CRDT list push error: ", r.error());
      return {};
    }
    case K::LocalizedText: {
      auto id = new_child(crdt::ContainerType::Map);
      if (!id) return std::unexpected(id.error());
      auto map = doc_.map(*id);
      // Each language tag gets its own key in the child map, so one text can change without
      // rewriting the others.
      for (const auto& [tag, text] : value.as_localized())
        if (auto r = map->insert(tag, crdt::Value(text)); !r) return crdt_error("CRDT map insert error: ", r.error());
      return {};
    }
    case K::Json: {
      const json::Value& json = value.as_json();
      switch (json.type()) {
        // A null as the whole value is stored as a CRDT null, whereas nulls inside an array or
        // object are skipped by the helpers used below.
        case json::Value::Type::null: return set_scalar(crdt::Value());
        case json::Value::Type::boolean: return set_scalar(crdt::Value(json.as_bool()));
        case json::Value::Type::number: return set_scalar(crdt_doc::crdt_number(json.as_number()));
        case json::Value::Type::string: return set_scalar(crdt::Value(json.as_string()));
        case json::Value::Type::array: {
          auto id = new_child(crdt::ContainerType::List);
          if (!id) return std::unexpected(id.error());
          auto list = doc_.list(*id);
          for (const auto& item : json.as_array())
            if (auto r = crdt_doc::json_value_to_crdt_list_item(item, *list, doc_); !r) return r;
          return {};
        }
        case json::Value::Type::object: {
          auto id = new_child(crdt::ContainerType::Map);
          if (!id) return std::unexpected(id.error());
          return crdt_doc::json_value_to_crdt_map(json, *doc_.map(*id), doc_);
        }
      }
      return {};
    }
    case K::NestedResource:
      // A reference is written as its identifier.
      if (nested_text) return set_scalar(crdt::Value(std::move(*nested_text)));
      return set_scalar(crdt::Value(value.as_nested().subject().to_string()));
    case K::CrdtDoc:
    case K::Unsupported:
    // The remaining kinds, such as markdown, slugs and dates, are stored as text, and the datatype
    // tag, where there is one, selects the kind on reading.
    default: return set_scalar(crdt::Value(value.to_string()));
  }
}

// Removes only the value. The datatype tag stays in its own map, where import_update_with_diff can
// still find it to convert a removed value.
Status QuilletCrdtDoc::remove_property(std::string_view property) {
  if (auto ok = refused(); !ok) return ok;
  if (auto r = doc_.get_map(kProperties).remove(property); !r) return crdt_error("CRDT remove error: ", r.error());
  return {};
}

// The deep value has child lists and maps replaced by their contents, so the caller gets plain
// data and needs no container handles.
crdt::ValueMap QuilletCrdtDoc::get_all_properties() const {
  if (!doc_.has_root(kProperties, crdt::ContainerType::Map)) return {};
  return doc().get_map(kProperties).deep_value();
}

std::map<std::string, std::string> QuilletCrdtDoc::get_all_datatypes() const {
  std::map<std::string, std::string> out;
  if (!doc_.has_root(kDatatypes, crdt::ContainerType::Map)) return out;
  // A tag is text: a plain string, or (in a document written elsewhere) a child text container.
  doc().get_map(kDatatypes).for_each([&](const std::string& k, const crdt::Value& v) {
    if (const std::string* s = v.as_string()) {
      // The end hint makes insertion cheap when keys arrive in ascending order; in another order
      // the result is the same, only slower.
      out.emplace_hint(out.end(), k, *s);
    } else if (const crdt::ContainerId* child = v.as_container(); child && child->type == crdt::ContainerType::Text) {
      out.emplace_hint(out.end(), k, *doc().deep_value_of(*child).as_string());
    }
  });
  return out;
}

// Looks at the stored value without resolving containers, so a property held in a child container
// gives nothing, just like a missing one.
std::optional<std::string> QuilletCrdtDoc::get_string_property(std::string_view property) const {
  if (!doc_.has_root(kProperties, crdt::ContainerType::Map)) return std::nullopt;
  auto v = doc().get_map(kProperties).get(property);
  if (!v || !v->as_string()) return std::nullopt;
  return *v->as_string();
}

// The two levels of optional differ. An empty outer one means the snapshot gave no answer at all;
// an empty inner one means it did answer, and the property is missing or not a string.
std::optional<std::optional<std::string>> QuilletCrdtDoc::exported_string_property(
    std::span<const std::uint8_t> snapshot, std::string_view property) {
  auto value = crdt::Doc::exported_root_map_value(snapshot, kProperties, property);
  if (!value) return std::nullopt;
  if (!*value || !(*value)->as_string()) return std::optional<std::string>();
  return std::optional<std::string>(*(*value)->as_string());
}

crdt::ValueMap QuilletCrdtDoc::entries() const {
  if (!doc_.has_root(kEntries, crdt::ContainerType::Map)) return {};
  return doc().get_map(kEntries).deep_value();
}

// The entry goes in as one map value, so a second write under the same key replaces the whole
// entry instead of merging its fields.
Status QuilletCrdtDoc::put_entry(std::string_view key, const chat_log::Entry& entry) {
  if (auto ok = refused(); !ok) return ok;
  if (auto r = doc_.get_map(kEntries).insert(key, entry.to_crdt_value()); !r)
    return crdt_error("CRDT entry insert error: ", r.error());
  return {};
}

void QuilletCrdtDoc::commit_with_message(std::string message) { doc_.commit_with_message(std::move(message)); }

Bytes QuilletCrdtDoc::export_snapshot() { return doc_.export_snapshot(); }

Bytes QuilletCrdtDoc::export_updates_since(const crdt::VersionVector& since) { return doc_.export_updates(since); }

Bytes QuilletCrdtDoc::export_updates_since(const VersionVectorMap& since) {
  crdt::VersionVector vv;
  for (const auto& [peer, counter] : since) {
    // Keys are peer ids in decimal; one that is not names no peer of ours.
    std::uint64_t id = 0;
    auto [end, ec] = std::from_chars(peer.data(), peer.data() + peer.size(), id);
    // The whole key must parse: "12x" stops before the end and a number above 64 bits sets an
    // error, so both are skipped without failing the export.
    if (ec == std::errc() && end == peer.data() + peer.size() && !peer.empty()) vv.set(id, counter);
  }
  return doc_.export_updates(vv);
}

// Succeeds even when operations are left waiting; callers that must know use import_update_status.
Status QuilletCrdtDoc::import_update(std::span<const std::uint8_t> bytes) {
  auto r = import_update_status(bytes);
  if (!r) return std::unexpected(r.error());
  return {};
}

// True means the import succeeded but some operations wait for others this document lacks. That is
// not an error, since they may arrive in a later update.
Result<bool> QuilletCrdtDoc::import_update_status(std::span<const std::uint8_t> bytes) {
  auto r = doc_.import(bytes);
  if (!r) return crdt_error("Failed to import CRDT update: ", r.error());
  return r->pending.has_value() && !r->pending->empty();
}

Status QuilletCrdtDoc::import_from(QuilletCrdtDoc& other) {
  auto r = doc_.import_from(other.doc_);
  if (!r) return crdt_error("Failed to import CRDT update: ", r.error());
  return {};
}

// Peer ids become decimal strings, the form export_updates_since parses back, so one document's
// map can be passed to another to ask for what is new.
VersionVectorMap QuilletCrdtDoc::oplog_vv_map() {
  VersionVectorMap out;
  crdt::VersionVector vv = doc_.oplog_vv();
  for (const auto& [peer, counter] : vv.entries()) out.emplace(std::to_string(peer), counter);
  return out;
}

// Gives nothing for a document without changes.
std::optional<GenesisChange> QuilletCrdtDoc::genesis_change() {
  auto first = doc_.first_change();
  if (!first) return std::nullopt;
  GenesisChange out;
  out.message = first->message;
  out.lamport = first->lamport;
  // Timestamps up to 999,999,999,999 are seconds, larger ones milliseconds.
  // A peer's blob may carry any 64-bit number: seconds beyond what
  // milliseconds can hold saturate at the smallest time there is.
  constexpr std::int64_t kMinSeconds = std::numeric_limits<std::int64_t>::min() / 1000;
  const std::int64_t t = first->timestamp;
  // 1,700,000,000 is read as seconds and becomes 1,700,000,000,000, while 1,700,000,000,000 is
  // kept as it is. The largest value multiplied is 999,999,999,999, so the upper side can't
  // overflow, and kMinSeconds guards the lower one.
  out.timestamp_ms = t > 999'999'999'999 ? t : t < kMinSeconds ? std::numeric_limits<std::int64_t>::min() : t * 1000;
  return out;
}

std::string QuilletCrdtDoc::debug_string() const { return fmt::format("QuilletCrdtDoc {{ peer_id: {} }}", peer_id()); }

}  // namespace quillet
