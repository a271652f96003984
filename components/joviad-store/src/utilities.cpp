/*
 * Free helpers choose the store's folder and read or classify the properties of its records, and
 * Store methods expose the database's default agent and write the owner-to-drive links. Database
 * errors met in signer and save_links leave as this store's own Error, carrying only their display
 * text.
 */
#include <cerrno>

#include "joviad/store/store.hpp"
#include "json/write.hpp"
#include "quillet/kv/trees.hpp"
#include "quillet/base/urls.hpp"

namespace joviad::store {

std::unexpected<Error> quillet(const ::quillet::QuilletError& error) { return std::unexpected(Error{error.display()}); }

std::optional<std::filesystem::path> data_root(const platform::EnvLookup& env) {
  auto root = platform::user_data_dir(env);
  if (!root) return std::nullopt;
  return *root;
}

std::optional<std::filesystem::path> default_dir(const platform::EnvLookup& env) {
  // An empty JOVIAD_STORE counts as unset. A non-empty one is used as it stands, with no
  // joviad/store added below it.
  if (auto dir = env("JOVIAD_STORE"); dir && !dir->empty()) return std::filesystem::path(*dir);
  auto root = data_root(env);
  if (!root) return std::nullopt;
  return *root / "joviad" / "store";
}

std::int64_t revision(const ::quillet::PropVals& properties) {
  auto value = properties.find(ns::DATA_REVISION);
  // A missing or non-integer revision reads as 0, so callers cannot tell it from a stored 0.
  if (value == properties.end() || value->second.kind() != ::quillet::Value::Kind::Integer) return 0;
  return value->second.as_int();
}

std::int64_t revision(const ::quillet::Resource& resource) { return revision(resource.propvals()); }

bool save_field(std::string_view property) {
  return !property.starts_with(::quillet::urls::VOCABULARY_ORIGIN) && property != ns::OWNER && property != ns::GAME &&
         property != ns::SETTINGS && property != ns::DATA && property != ns::DATA_REVISION;
}

bool progress_property(std::string_view property) {
  return property == ns::DATA || property == ns::DATA_REVISION || save_field(property);
}

std::optional<std::string> stored_text(const ::quillet::Resource& resource, std::string_view property) {
  // The document's text wins; the plain property value is used only when there is no document or
  // it has no such text.
  if (const auto& doc = resource.crdt())
    if (auto text = doc->get_string_property(property)) return text;
  auto value = resource.get(property);
  if (!value) return std::nullopt;
  return value->get().to_string();
}

std::vector<::quillet::Resource> children_in_full(::quillet::Db& db, std::string_view parent,
                                                 std::string_view class_url) {
  std::vector<::quillet::Resource> out;
  for (auto& child : db.get_children(parent, class_url)) {
    auto full = db.get_resource(child.subject());
    // A child that cannot be read in full is kept as listed, so none is dropped and the order
    // stays.
    out.push_back(full ? std::move(*full) : std::move(child));
  }
  return out;
}

bool subject_drive_is(const ::quillet::Resource& resource, std::string_view drive) {
  auto parent = resource.get(::quillet::urls::PARENT);
  return parent && parent->get().to_string() == drive;
}

std::optional<std::string> Store::agent() const {
  auto agent = db->get_default_agent();
  if (!agent) return std::nullopt;
  return agent->subject.to_string();
}

Result<::quillet::Agent> Store::signer() const {
  auto agent = db->get_default_agent();
  if (!agent) return quillet(agent.error());
  return *agent;
}

Status Store::save_links() {
  json::Object object;
  for (const auto& [owner, drive] : linked) object.push_back(json::Member{owner, json::Value(drive)});
  const std::string text = json::to_compact(json::Value(std::move(object)));
  if (auto inserted = db->kv_store()->insert(::quillet::db::Tree::PluginMeta, kLinkedDrivesKey, text); !inserted)
    return quillet(inserted.error());
  // The links count as saved only once flushed; a failed flush is returned even though the insert
  // succeeded.
  if (auto flushed = db->flush(); !flushed) return quillet(flushed.error());
  return {};
}

Store::~Store() = default;

}  // namespace joviad::store
