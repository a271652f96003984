#pragma once
// The import scope: replicated updates (sync/ws_apply.hpp) are written inside
// a scope that the store's write path, which tells listeners where a change
// came from, reads on the same thread.

#include <optional>
#include <string>
#include <utility>

namespace quillet::ws_apply {

struct ImportScope {
  std::optional<std::string> source;
};

// The source of the import scope in force on this thread; none outside an
// import and for a scope without source.
std::optional<std::string> current_import_source();

// Puts a scope in force on this thread until destroyed; the scope that was
// in force before comes back then.
class ImportScopeGuard {
 public:
  explicit ImportScopeGuard(ImportScope scope);
  ~ImportScopeGuard();
  ImportScopeGuard(const ImportScopeGuard&) = delete;
  ImportScopeGuard& operator=(const ImportScopeGuard&) = delete;

 private:
  ImportScope scope_;
  const ImportScope* previous_;
};

// Runs `body` with the scope in force.
template <class Body>
decltype(auto) import_scope(ImportScope scope, Body&& body) {
  ImportScopeGuard guard(std::move(scope));
  return std::forward<Body>(body)();
}

}  // namespace quillet::ws_apply
