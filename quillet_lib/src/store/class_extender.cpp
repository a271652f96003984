/*
 * Decides whether a class extender applies to a resource, by the resource's classes and by the
 * drive or other root the extender is scoped to. Subjects taken from the resource and from the
 * scope pass through identity(), which trims them and reduces them to a pure id before they are
 * compared. check_scope hands back the root it worked with, so a caller can pass it to the next
 * check and spare another walk up the parents. A mismatch is a plain false with a debug log, not
 * an error.
 */
#include "quillet/store/class_extender.hpp"

#include <fmt/format.h>

#include <set>

#include "quillet/base/identifiers.hpp"
#include "quillet/store/storelike.hpp"
#include "quillet/base/urls.hpp"
#include "platform/utf8.hpp"
#include "base/log_targets.hpp"
#include "model/values_internal.hpp"

namespace quillet {
namespace {

// Parent chains longer than this end there (data arriving by sync can loop).
constexpr int kMaxParentDepth = 512;

std::string identity(std::string_view text) { return Subject::from_raw(platform::utf8::trim(text)).pure_id(); }

std::string label(const std::optional<std::string>& name) { return name.value_or("<unnamed>"); }

}  // namespace

// An extender without an owner plugin may touch any resource. One that a plugin owns is kept off
// plugin and installation resources, and one such class among several is enough to refuse.
bool ClassExtender::can_extend(const Resource& resource) const {
  if (!owner_plugin) return true;
  for (const auto& c : resource.class_subjects())
    if (c == urls::PLUGIN_CLASS || c == urls::INSTALLATION_CLASS) return false;
  return true;
}

Result<bool> ClassExtender::resource_has_extender(const Resource& resource) const {
  auto resource_classes = resource.class_subjects();
  if (resource_classes.empty()) return false;
  for (const auto& c : resource_classes) {
    // The resource's side alone is normalised here; a declared class is compared as it stands, so
    // it must already be in pure id form to match.
    std::string id = identity(c);
    for (const auto& declared : classes)
      if (declared == id) return true;
  }
  if (!classes.empty())
    detail::library_log().debug({{"extender", label(name)},
                                 {"declares", detail::list_form(classes)},
                                 {"resource_is_a", detail::list_form(resource_classes)}},
                                "class extender skipped: no class in common");
  return false;
}

Result<std::pair<bool, std::optional<std::string>>> ClassExtender::check_scope(const Resource& resource,
                                                                              std::optional<std::string> known_root,
                                                                              Storelike& store) const {
  using Answer = std::pair<bool, std::optional<std::string>>;
  if (!scope) return Answer{true, std::move(known_root)};
  std::string scope_id = identity(*scope);
  if (identity(resource.subject().to_string()) == scope_id) return Answer{true, resource.subject().to_string()};
  std::optional<std::string> root = std::move(known_root);
  if (!root) {
    Resource current = resource;
    std::set<std::string> visited{resource.subject().pure_id()};
    for (int depth = 0; depth < kMaxParentDepth; ++depth) {
      // A parent that is absent or cannot be loaded ends the walk without an error. With a chain
      // A, B, C where C fails to load, the root found for A is B.
      auto parent = current.get_parent(store);
      if (!parent) break;
      // A subject met before closes a cycle: the chain ends before it.
      if (!visited.insert(parent->subject().pure_id()).second) break;
      root = parent->subject().to_string();
      current = std::move(*parent);
    }
    // Without a loadable parent there is no root to compare, and the resource's own subject was
    // already ruled out above.
    if (!root) return Answer{false, std::nullopt};
  }
  if (identity(*root) == scope_id) return Answer{true, std::move(root)};
  detail::library_log().debug({{"extender", label(name)}, {"scoped_to", *scope}, {"resource_root", *root}},
                              "class extender skipped: resource is in a different drive");
  return Answer{false, std::move(root)};
}

void ClassExtender::warn_about_unmatchable_classes() const {
  for (const auto& declared : classes) {
    auto url = Url::parse(declared);
    if (!url) continue;
    std::string_view path = url->path();
    if (!path.starts_with('/')) continue;
    // The path without its leading slash. If that remainder is an identifier, the class was
    // written as a URL around it, and the comparison in resource_has_extender works on bare ids.
    std::string_view rest = std::string_view(path).substr(1);
    if (!identifiers::is_quillet_identifier(rest)) continue;
    detail::library_log().warn({{"extender", label(name)}, {"declared", declared}},
                               "class extender declares a class by URL, not by subject — it will never match. Use "
                               "the bare identifier instead: {}",
                               identifiers::canonicalize_scheme(rest));
  }
}

}  // namespace quillet
