/*
 * Each CaptureSink shares one State with the registry's list of captures: the constructor adds it
 * there, Logger::write appends lines to it, and the destructor takes it out. The registry mutex
 * guards all of this, so the readers return copies instead of references.
 */
#include "log/capture.hpp"

#include <algorithm>

#include "registry.hpp"

namespace logging {

std::optional<std::string> CapturedLine::field(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// An empty filter text is valid and captures from info up; only a text that fails to parse falls
// back to trace.
CaptureSink::CaptureSink(std::string_view filter)
    : state_(std::make_shared<State>(State{Filter::parse(filter).value_or(Filter(Level::trace)), {}})) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.captures.push_back(state_);
  r.changed();
}

CaptureSink::~CaptureSink() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Compares pointers, so another capture with an equal filter stays installed.
  std::erase(r.captures, state_);
  r.changed();
}

std::vector<CapturedLine> CaptureSink::lines() const {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return state_->lines;
}

std::vector<CapturedLine> CaptureSink::find(std::string_view message) const {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<CapturedLine> found;
  std::copy_if(state_->lines.begin(), state_->lines.end(), std::back_inserter(found),
               [&](const CapturedLine& line) { return line.message == message; });
  return found;
}

void CaptureSink::clear() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  state_->lines.clear();
}

}  // namespace logging
