// The resource form of an agent. Agents sit beneath resources, so the form
// is built here, where resources are.
#include "quillet/identity/agents.hpp"
#include "quillet/resources/resources.hpp"
#include "quillet/base/urls.hpp"

namespace quillet {

namespace {

std::string vocabulary(std::string_view path) { return std::string{urls::VOCABULARY_ORIGIN} + std::string{path}; }

}  // namespace

Result<Resource> Agent::to_resource() const {
  const std::string text = subject.to_string();
  Resource resource(text);
  if (auto ok = resource.set_class(std::string(urls::AGENT_CLASS)); !ok) return std::unexpected(ok.error());
  resource.set_subject(text);
  // Each write goes through the resource's CRDT document and may fail there.
  auto set = [&resource](std::string_view property, Value value) -> Status {
    auto ok = resource.set_unsafe(std::string(property), std::move(value));
    if (!ok) return std::unexpected(ok.error());
    return {};
  };
  if (name) {
    if (auto ok = set(urls::NAME, Value::string(*name)); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = set(urls::PUBLIC_KEY, Value::string(public_key)); !ok) return std::unexpected(ok.error());
  if (auto ok = resource.push(urls::READ, SubResource::from_text(std::string(urls::PUBLIC_AGENT)), false); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = set(urls::CREATED_AT, Value::timestamp(created_at)); !ok) return std::unexpected(ok.error());
  if (initial_drive) {
    if (auto ok = set(vocabulary("/properties/drives"), Value::resource_array({SubResource(*initial_drive)})); !ok) {
      return std::unexpected(ok.error());
    }
    const Subject drive = Subject::from_raw(initial_drive->to_string());
    if (auto ok = set(vocabulary("/properties/personalDrive"), Value::quillet_url(drive)); !ok) {
      return std::unexpected(ok.error());
    }
  }
  return resource;
}

}  // namespace quillet
