/*
 * Keeps one current import scope per thread: each guard installs its own scope and puts back the
 * one before it, so guards must be destroyed in reverse order.
 */
#include "quillet/db/import_scope.hpp"

namespace quillet::ws_apply {
namespace {

thread_local const ImportScope* current_scope = nullptr;

}  // namespace

ImportScopeGuard::ImportScopeGuard(ImportScope scope) : scope_(std::move(scope)), previous_(current_scope) {
  current_scope = &scope_;
}

ImportScopeGuard::~ImportScopeGuard() { current_scope = previous_; }

std::optional<std::string> current_import_source() {
  if (!current_scope) return std::nullopt;
  return current_scope->source;
}

}  // namespace quillet::ws_apply
