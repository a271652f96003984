/*
 * Keeps a subject, its property map, a pending commit and an optional CRDT document in step while
 * a resource is edited. Edits go through set_unsafe, remove_propval or push, which write an open
 * document first, then the map, then the commit builder, so a refused document write leaves the
 * other two unchanged. Commit resources are native: set_unsafe and remove_propval build no
 * document for them. Loading a whole map with set_propvals_unsafe drops the document, and
 * ensure_state_doc builds a new one when an edit next needs it.
 */
#include "quillet/resources/resources.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/log_targets.hpp"
#include "quillet/resources/commit_response.hpp"
#include "quillet/model/serialize.hpp"
#include "quillet/base/urls.hpp"
#include "quillet/base/utils.hpp"

namespace quillet {
namespace {

// A value that cannot be read as a list of subjects counts as not containing the wanted one, so
// the conversion error is dropped here.
bool subjects_contain(const Value& value, std::string_view wanted) {
  auto subjects = value.to_subjects();
  if (!subjects) return false;
  return std::find(subjects->begin(), subjects->end(), wanted) != subjects->end();
}

// The copy constructor passes a member of a const Resource to this non-const reference, so crdt_
// has to stay mutable.
std::optional<QuilletCrdtDoc> copy_doc(std::optional<QuilletCrdtDoc>& doc) {
  if (!doc) return std::nullopt;
  return doc->fork();
}

}  // namespace

// commit_ is built from the member subject_, because the parameter has been moved from by then.
// subject_ must therefore stay declared before commit_.
Resource::Resource(PropVals propvals, Subject subject)
    : propvals_(std::move(propvals)), subject_(std::move(subject)), commit_(subject_) {}

Resource::Resource(std::string_view subject) : Resource(PropVals{}, Subject::from_raw(subject)) {}

Resource Resource::from_propvals(PropVals propvals, Subject subject) {
  return Resource(std::move(propvals), std::move(subject));
}

Resource::Resource(const Resource& other)
    : propvals_(other.propvals_), subject_(other.subject_), commit_(other.commit_), crdt_(copy_doc(other.crdt_)) {}

// The copy is made in full before anything here is replaced, so an exception while copying or
// forking leaves this object as it was.
Resource& Resource::operator=(const Resource& other) {
  if (this != &other) {
    Resource copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// The result refers into propvals_, so use it before the map is changed again. A missing property
// is an error; callers for whom it is optional just test the result.
Result<std::reference_wrapper<const Value>> Resource::get(std::string_view property) const {
  auto it = propvals_.find(property);
  if (it == propvals_.end())
    return fail(fmt::format("Property {} for resource {} not found", property, subject_.to_string()));
  return std::cref(it->second);
}

bool Resource::is_native() const {
  // The subject is tested first, so a commit is recognised even while its class has not been set
  // yet.
  if (subject_.is_commit_did()) return true;
  auto it = propvals_.find(urls::IS_A);
  return it != propvals_.end() && subjects_contain(it->second, urls::COMMIT);
}

// When the class itself is being set, the new value decides, because the map still holds the old
// one. Setting IS_A to COMMIT on an empty resource thus gives false and no document is built for
// it.
bool Resource::writes_crdt_for(std::string_view property, const Value* value) const {
  if (property == urls::IS_A && value)
    return !(subject_.is_commit_did() || subjects_contain(*value, urls::COMMIT));
  return !is_native();
}

// On failure crdt_ stays empty, so the next edit tries the build again.
Status Resource::ensure_state_doc() {
  if (crdt_) return {};
  auto doc = build_state_doc();
  if (!doc) return std::unexpected(doc.error());
  crdt_ = std::move(*doc);
  return {};
}

Result<std::reference_wrapper<Resource>> Resource::set_unsafe(std::string property, Value value) {
  if (writes_crdt_for(property, &value)) {
    if (auto built = ensure_state_doc(); !built) return std::unexpected(built.error());
    if (auto written = crdt_->set_property(property, value); !written) return std::unexpected(written.error());
  }
  // The map takes a copy because the commit builder below receives the moved originals; reordering
  // these two lines means moving the std::move calls too.
  propvals_.insert_or_assign(property, value);
  commit_.set_value(std::move(property), std::move(value));
  return std::ref(*this);
}

Status Resource::remove_propval(std::string_view property) {
  if (!is_native()) {
    if (auto built = ensure_state_doc(); !built) return built;
    if (auto removed = crdt_->remove_property(property); !removed) return removed;
  }
  if (auto it = propvals_.find(property); it != propvals_.end()) propvals_.erase(it);
  // The removal is recorded even when the map did not hold the property.
  commit_.remove.emplace(property);
  return {};
}

// Stores the old items plus the new one as a single value, so the pending commit carries the
// complete list and not just the added item. An absent property starts from an empty list.
Result<std::reference_wrapper<Resource>> Resource::push(std::string_view property, SubResource item,
                                                        bool skip_existing) {
  std::vector<SubResource> items;
  if (auto it = propvals_.find(property); it != propvals_.end()) {
    if (it->second.kind() != Value::Kind::ResourceArray) return fail("Wrong datatype, expected ResourceArray");
    // Items are compared by their text. Pushing b onto [a, b] with skip_existing succeeds without
    // touching the document, the map or the commit.
    if (skip_existing) {
      std::string text = item.to_string();
      for (const auto& existing : it->second.as_array())
        if (existing.to_string() == text) return std::ref(*this);
    }
    items = it->second.as_array();
  }
  items.push_back(std::move(item));
  Value value = Value::resource_array(std::move(items));
  // The document is written first, so a refused write leaves the map and the
  // pending change as they were (like set_unsafe).
  if (crdt_)
    if (auto written = crdt_->set_property(property, value); !written) return std::unexpected(written.error());
  propvals_.insert_or_assign(std::string(property), value);
  commit_.set_value(std::string(property), std::move(value));
  return std::ref(*this);
}

// Replaces the whole class list with this one class; use push to add a class to those already
// there.
Status Resource::set_class(std::string_view class_subject) {
  auto r = set_unsafe(std::string(urls::IS_A), Value::resource_array({SubResource::from_text(class_subject)}));
  if (!r) return std::unexpected(r.error());
  return {};
}

// The pending commit carries its own copy of the subject, which has to follow or it would still be
// aimed at the old one.
Resource& Resource::set_subject(std::string_view subject) {
  subject_ = Subject::from_raw(subject);
  commit_.subject = subject_;
  return *this;
}

// The open document describes the old map, so it cannot be kept. The pending commit is left alone:
// values loaded this way are not recorded as changes.
void Resource::set_propvals_unsafe(PropVals propvals) {
  propvals_ = std::move(propvals);
  crdt_.reset();
}

std::vector<std::string> Resource::class_subjects() const {
  auto it = propvals_.find(urls::IS_A);
  if (it == propvals_.end()) return {};
  return it->second.to_reference_index_strings().value_or(std::vector<std::string>{});
}

// A named drive wins. Without one, a resource of the drive class is its own drive, and anything
// else has none.
std::optional<Subject> Resource::get_drive() const {
  if (auto it = propvals_.find(urls::DRIVE); it != propvals_.end()) return Subject::from_raw(it->second.to_string());
  if (auto it = propvals_.find(urls::IS_A); it != propvals_.end() && subjects_contain(it->second, urls::DRIVE_CLASS))
    return subject_;
  return std::nullopt;
}

std::vector<Atom> Resource::to_atoms() const {
  logging::Span span(detail::library_log(), "to_atoms");
  std::vector<Atom> atoms;
  atoms.reserve(propvals_.size());
  for (const auto& [property, value] : propvals_) atoms.push_back(Atom{subject_, property, value});
  return atoms;
}

Result<std::string> Resource::to_json_qd(std::optional<std::string_view> base_url) const {
  logging::Span span(detail::library_log(), "to_json_qd");
  std::string_view base = base_url.value_or(serialize::PLACEHOLDER_BASE);
  // The open document's snapshot stands for whatever update the map holds.
  std::optional<Bytes> snapshot;
  if (!is_native() && crdt_) snapshot = crdt_->export_snapshot();
  // The span points into the local snapshot, which is declared outside the branch so that it lives
  // until this call returns.
  return serialize::propvals_to_json_qd_text(propvals_, subject_.resolve(base), base, true,
                                             snapshot ? std::optional<std::span<const std::uint8_t>>(*snapshot)
                                                      : std::nullopt);
}

void Resource::reset_commit_builder() { commit_ = CommitBuilder(subject_); }

// Describes a commit that changed nothing: the signer is only filled in, no signature is made
// here, and resource_after is a full copy of the present state, with its document forked.
CommitResponse Resource::empty_commit_response(Subject signer) const {
  CommitResponse response;
  response.commit.subject = subject_;
  response.commit.created_at = utils::now();
  response.commit.signer = std::move(signer);
  response.commit_resource = Resource(subject_.to_string());
  response.resource_after = *this;
  return response;
}

std::string Resource::debug_string() const {
  return fmt::format("Resource {{ subject: {}, propvals: {} }}", utils::debug_text(subject_.to_string()),
                     propvals_debug_string(propvals_));
}

}  // namespace quillet
