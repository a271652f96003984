/*
 * Serves the Input interface from a value tree that already exists in memory. One pointer marks
 * the value that the next read looks at; reads leave it in place, and only next_key and
 * next_element move it. Each begin call pushes a frame with the container and an index, the next
 * calls advance that index, and the end call pops the frame and checks that every member was
 * consumed. Once an error is recorded, most calls return early without touching the tree.
 */
#include "tree_input.hpp"

#include <fmt/format.h>

namespace json {

Token TreeInput::peek() {
  if (failed()) return Token::failed;
  switch (next_->type()) {
    case Value::Type::null: return Token::null;
    case Value::Type::boolean: return Token::boolean;
    case Value::Type::number: return Token::number;
    case Value::Type::string: return Token::string;
    case Value::Type::array: return Token::array;
    case Value::Type::object: return Token::object;
  }
  // Reached only if the type matches no case above.
  return Token::failed;
}

// Shared gate of the typed reads: an earlier failure stops here, and a value of another type is
// reported with the wanted description. On true the caller may use the matching accessor on next_.
bool TreeInput::take(Value::Type type, std::string_view wanted) {
  if (failed()) return false;
  if (next_->type() != type) return invalid_type(wanted);
  return true;
}

bool TreeInput::read_null(std::string_view wanted) { return take(Value::Type::null, wanted); }

bool TreeInput::read_bool(bool& out, std::string_view wanted) {
  if (!take(Value::Type::boolean, wanted)) return false;
  out = next_->as_bool();
  return true;
}

bool TreeInput::read_number(Number& out, std::string_view wanted) {
  if (!take(Value::Type::number, wanted)) return false;
  out = next_->as_number();
  return true;
}

bool TreeInput::read_string(std::string& out, std::string_view wanted) {
  if (!take(Value::Type::string, wanted)) return false;
  out = next_->as_string();
  return true;
}

bool TreeInput::read_value(Value& out) {
  if (failed()) return false;
  out = *next_;
  return true;
}

// There is nothing to step over, since the following next_key or next_element sets next_ afresh
// from the frame's index.
bool TreeInput::skip_value() { return !failed(); }

bool TreeInput::invalid_type(std::string_view wanted) {
  return fail(text::invalid_type(text::found(*next_), wanted));
}

// Accepts a variant as a bare string, "a", or as an object with one member, {"a": null}. The name
// is looked up in the table and its position goes to index, which is set before the member's value
// is checked, so it may be written even when the call fails.
bool TreeInput::read_enum(const EnumTable& table, std::size_t& index) {
  if (failed()) return false;
  std::string_view s;
  const Value* unit = nullptr;
  if (next_->is_object()) {
    const Object& o = next_->as_object();
    if (o.size() != 1) return fail(text::invalid_value("map", "map with a single key"));
    s = o[0].key;
    unit = &o[0].value;
  } else if (next_->is_string()) {
    s = next_->as_string();
  } else {
    return invalid_type("string or map");
  }
  for (std::size_t k = 0; k < table.values.size(); ++k) {
    if (table.values[k] != s) continue;
    index = k;
    if (!unit || unit->is_null()) return true;
    // Buffered content also takes an empty object as the unit value.
    if (flavor() == Flavor::content && unit->is_object() && unit->as_object().empty()) return true;
    return fail(text::invalid_type(text::found(*unit), "unit"));
  }
  return fail(text::unknown_variant(s, table.values));
}

bool TreeInput::begin_object() {
  if (!take(Value::Type::object, "a map")) return false;
  frames_.push_back({next_, 0});
  return true;
}

// Copies the name out and points next_ at the member's value, so the caller reads that value
// before asking for another key. At the end the frame stays on the stack for end_object to pop.
Step TreeInput::next_key(std::string& key) {
  if (failed()) return Step::failed;
  Frame& f = frames_.back();
  const Object& o = f.container->as_object();
  if (f.index == o.size()) return Step::end;
  key = o[f.index].key;
  next_ = &o[f.index].value;
  ++f.index;
  return Step::item;
}

// The frame is popped before the count is checked, so it is gone even if that check fails, but it
// stays when an earlier error makes the call return at once.
bool TreeInput::end_object() {
  if (failed()) return false;
  Frame f = frames_.back();
  frames_.pop_back();
  std::size_t size = f.container->as_object().size();
  if (f.index == size) return true;
  if (flavor() == Flavor::value) return fail(text::invalid_length(size, "fewer elements in map"));
  // The message names how many members were read, the length how many exist: stopping after 1 of 3
  // gives length 3 and "1 element in map".
  return fail(text::invalid_length(
      size, fmt::format("{} element{} in map", f.index, f.index == 1 ? "" : "s")));
}

bool TreeInput::begin_array() {
  if (!take(Value::Type::array, "a sequence")) return false;
  frames_.push_back({next_, 0});
  return true;
}

Step TreeInput::next_element() {
  if (failed()) return Step::failed;
  Frame& f = frames_.back();
  const Array& a = f.container->as_array();
  if (f.index == a.size()) return Step::end;
  next_ = &a[f.index];
  ++f.index;
  return Step::item;
}

// Works as end_object does, with the wording for sequences.
bool TreeInput::end_array() {
  if (failed()) return false;
  Frame f = frames_.back();
  frames_.pop_back();
  std::size_t size = f.container->as_array().size();
  if (f.index == size) return true;
  if (flavor() == Flavor::value) return fail(text::invalid_length(size, "fewer elements in array"));
  return fail(text::invalid_length(
      size, fmt::format("{} element{} in sequence", f.index, f.index == 1 ? "" : "s")));
}

// Drops the innermost frame without the failure and count checks of the end calls; an empty stack
// is left alone.
void TreeInput::unwind() {
  if (!frames_.empty()) frames_.pop_back();
}

}  // namespace json
