// The CRDT state of a resource: building, materialising, exporting and
// adopting its document, and moving its changes into the pending commit.
#include <fmt/format.h>

#include "encoding/base64.hpp"
#include "base/log_targets.hpp"
#include "quillet/identity/genesis.hpp"
#include "quillet/resources/resources.hpp"
#include "quillet/resources/store_services.hpp"
#include "quillet/base/urls.hpp"
#include "quillet/base/utils.hpp"

namespace quillet {
namespace {

// Later elements whose text repeats an earlier one's are dropped.
void dedupe_rights(Value& value) {
  // Only resource lists are changed. The first occurrence keeps its place, so A, B, A becomes A,
  // B.
  if (value.kind() != Value::Kind::ResourceArray) return;
  std::vector<SubResource> kept;
  std::vector<std::string> seen;
  for (const auto& item : value.as_array()) {
    std::string text = item.to_string();
    if (std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
    seen.push_back(std::move(text));
    kept.push_back(item);
  }
  value = Value::resource_array(std::move(kept));
}

// A value already in the map wins, and a text that cannot be read as the given kind is dropped
// silently. Callers can therefore try sources in order of preference.
void put_if_absent(PropVals& map, std::string_view property, std::string_view text, DataType::Kind kind) {
  if (map.find(property) != map.end()) return;
  if (auto value = Value::new_value(text, kind)) map.emplace(std::string(property), std::move(*value));
}

// Fills creation facts from the genesis certificate; false when there is no
// certificate that decodes.
bool derive_from_certificate(PropVals& map) {
  auto genesis = map.find(urls::GENESIS);
  if (genesis == map.end()) return false;
  auto cert = GenesisCert::decode_text(genesis->second.to_string());
  if (!cert) return false;
  auto created_at = static_cast<std::int64_t>(cert->created_at);
  // A creation time of zero or below counts as unknown and is not recorded.
  if (created_at > 0) put_if_absent(map, urls::CREATED_AT, std::to_string(created_at), DataType::Kind::Timestamp);
  // The creator is the certificate's signer, written as an agent URL around the encoded public
  // key.
  put_if_absent(map, urls::CREATED_BY, "quillet:agent:" + encoding::encode_base64url(cert->signer_pubkey),
                DataType::Kind::QuilletUrl);
  if (!cert->parent.empty()) put_if_absent(map, urls::PARENT, cert->parent, DataType::Kind::QuilletUrl);
  if (!cert->drive.empty()) put_if_absent(map, urls::DRIVE, cert->drive, DataType::Kind::QuilletUrl);
  return true;
}

}  // namespace

// Takes the first source available: the open document, then the stored snapshot of a non-native
// resource, then a new document filled from the property values. The open one comes first because
// it may hold changes the snapshot lacks, and it is forked so that edits to the result leave it
// alone.
Result<QuilletCrdtDoc> Resource::build_state_doc() {
  if (crdt_) return crdt_->fork();
  auto persisted = propvals_.find(urls::CRDT_UPDATE);
  if (!is_native() && persisted != propvals_.end() && persisted->second.kind() == Value::Kind::CrdtDoc)
    return QuilletCrdtDoc::from_snapshot(persisted->second.as_bytes());
  QuilletCrdtDoc doc;
  for (const auto& [property, value] : propvals_) {
    // The stored state is the document itself in encoded form, so it must not be written into it
    // as a property.
    if (property == urls::CRDT_UPDATE) continue;
    if (auto written = doc.set_property(property, value); !written) return std::unexpected(written.error());
  }
  return doc;
}

// Rebuilds the property map from the document, using the stored datatype tag where there is one. A
// value that cannot be converted is left out rather than failing the whole map.
PropVals Resource::materialize_propvals_from_crdt_doc(QuilletCrdtDoc& doc) {
  auto tags = doc.get_all_datatypes();
  PropVals map;
  for (const auto& [property, crdt_value] : doc.get_all_properties()) {
    auto tag = tags.find(property);
    auto value = crdt_doc::crdt_value_to_quillet_value_tagged(
        crdt_value, tag == tags.end() ? std::nullopt : std::optional<std::string_view>(tag->second));
    if (!value) continue;
    if (property == urls::READ || property == urls::WRITE) dedupe_rights(*value);
    map.insert_or_assign(property, std::move(*value));
  }
  // Creation facts come from the certificate if it decodes. Only otherwise does the document's
  // first change supply them, its timestamp as the creation time and its message as the creator.
  if (!derive_from_certificate(map)) {
    if (auto first = doc.genesis_change()) {
      if (first->timestamp_ms > 0)
        put_if_absent(map, urls::CREATED_AT, std::to_string(first->timestamp_ms), DataType::Kind::Timestamp);
      if (first->message && !first->message->empty())
        put_if_absent(map, urls::CREATED_BY, *first->message, DataType::Kind::QuilletUrl);
    }
  }
  return map;
}

void Resource::apply_state_doc(QuilletCrdtDoc doc) {
  // The snapshot is taken in a statement of its own because the document is moved away in the
  // next.
  Bytes snapshot = doc.export_snapshot();
  apply_state_doc_with_lenses(std::move(doc), std::move(snapshot));
}

// Replaces all property values with those of the document, so a property the document lacks
// disappears. Lenses change the map only, not the document or the snapshot. The snapshot goes in
// after them, so they never see it as a property.
void Resource::apply_state_doc_with_lenses(QuilletCrdtDoc doc, Bytes snapshot, const LensIndex* lenses) {
  PropVals map = materialize_propvals_from_crdt_doc(doc);
  if (lenses) lenses->apply_propvals(map);
  map.insert_or_assign(std::string(urls::CRDT_UPDATE), Value::crdt_doc(std::move(snapshot)));
  propvals_ = std::move(map);
  crdt_ = std::move(doc);
}

std::vector<std::string> Resource::apply_lenses(const LensIndex& lenses) { return lenses.apply_propvals(propvals_); }

std::optional<Bytes> Resource::export_open_state() {
  if (!crdt_) return std::nullopt;
  return crdt_->export_snapshot();
}

// Prefers the open document, whose changes may be newer than the stored bytes. Unlike
// export_open_state, it falls back to the stored snapshot, though not for a native resource.
std::optional<Bytes> Resource::materialized_state() {
  if (crdt_) return crdt_->export_snapshot();
  auto persisted = propvals_.find(urls::CRDT_UPDATE);
  if (!is_native() && persisted != propvals_.end() && persisted->second.kind() == Value::Kind::CrdtDoc)
    return persisted->second.as_bytes();
  return std::nullopt;
}

std::optional<Bytes> Resource::export_updates_since(const VersionVectorMap& since) {
  if (!crdt_) return std::nullopt;
  return crdt_->export_updates_since(since);
}

// Stores the bytes and closes the open document, which would otherwise still take precedence over
// them. The other property values are not rebuilt from the snapshot.
void Resource::restore_persisted_state(Bytes snapshot) {
  propvals_.insert_or_assign(std::string(urls::CRDT_UPDATE), Value::crdt_doc(std::move(snapshot)));
  crdt_.reset();
}

// Subject and values are overwritten, but documents are merged, so changes already in this one
// remain. If the other resource has no open document, this one's is kept as it is.
Status Resource::adopt_resource_state(Resource& other) {
  subject_ = other.subject_;
  propvals_ = other.propvals_;
  if (!other.crdt_) return {};
  if (crdt_) {
    // Only what this document lacks travels, shared rather than encoded.
    return crdt_->import_from(*other.crdt_);
  }
  // A fork gives this resource its own document, so later edits on either side stay separate.
  crdt_ = other.crdt_->fork();
  return {};
}

// Reads the update in a new, empty document, so the result shows what the update alone contains
// and no resource state is touched.
std::optional<PropVals> Resource::propvals_from_crdt_update(std::span<const std::uint8_t> update) {
  QuilletCrdtDoc doc;
  if (!doc.import_update_status(update)) return std::nullopt;
  return materialize_propvals_from_crdt_doc(doc);
}

std::optional<std::string> Resource::genesis_cert_b64_from_crdt_update(std::span<const std::uint8_t> update) {
  auto map = propvals_from_crdt_update(update);
  if (!map) return std::nullopt;
  auto genesis = map->find(urls::GENESIS);
  if (genesis == map->end()) return std::nullopt;
  return genesis->second.to_string();
}

// Needs an open document, which the caller has to check first. The time and random part make the
// message differ from one commit to the next.
void Resource::commit_open_crdt_change() {
  crdt_->commit_with_message(fmt::format("c-{:x}-{}", utils::now(), utils::random_string(6)));
}

// Hands the commit builder what the open document has beyond the stored state. That stored state
// is the baseline, so it must not be replaced with the open document's own snapshot beforehand, or
// the new changes would count as already stored.
Status Resource::sync_crdt_changes_to_commit_builder() {
  if (!crdt_) return {};
  // Pending edits are committed to the document first, so that the export below includes them.
  commit_open_crdt_change();
  Bytes update;
  auto persisted = propvals_.find(urls::CRDT_UPDATE);
  if (persisted != propvals_.end() && persisted->second.kind() == Value::Kind::CrdtDoc) {
    // A snapshot's header tells the version it ends at, so the stored state
    // is not opened again; another kind of blob is.
    const auto& stored = persisted->second.as_bytes();
    auto meta = crdt::Doc::decode_blob_meta(stored, true);
    if (meta && meta->mode == crdt::BlobMode::Snapshot) {
      update = crdt_->export_updates_since(meta->end);
    } else {
      auto base = QuilletCrdtDoc::from_snapshot(stored);
      if (!base) return std::unexpected(base.error());
      update = crdt_->export_updates_since(base->oplog_vv());
    }
  } else {
    // With no stored state to compare with, the full snapshot is sent.
    update = crdt_->export_snapshot();
  }
  // An empty update leaves the commit builder as it was.
  if (!update.empty()) commit_.set_crdt_update(std::move(update));
  return {};
}

}  // namespace quillet
