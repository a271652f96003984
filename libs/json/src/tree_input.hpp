/*
 * Declares an Input that walks a value tree through pointers into it, with one frame for each open
 * container. Nothing of the tree is copied on the way, so it must stay alive and unmodified while
 * the reader is in use.
 */
#pragma once
// Input over a value tree: buffered content or a parsed value.

#include <vector>

#include "json/input.hpp"

namespace json {

class TreeInput final : public Input {
 public:
  // Keeps the address of root, so a temporary must not be passed unless the reader dies with it.
  TreeInput(const Value& root, Flavor flavor) : Input(flavor), next_(&root) {}

  Token peek() override;
  bool read_null(std::string_view wanted) override;
  bool read_bool(bool& out, std::string_view wanted) override;
  bool read_number(Number& out, std::string_view wanted) override;
  bool read_string(std::string& out, std::string_view wanted) override;
  bool read_value(Value& out) override;
  bool skip_value() override;
  bool invalid_type(std::string_view wanted) override;
  bool read_enum(const EnumTable& table, std::size_t& index) override;

  bool begin_object() override;
  Step next_key(std::string& key) override;
  bool end_object() override;
  bool begin_array() override;
  Step next_element() override;
  bool end_array() override;
  void unwind() override;

 private:
  bool take(Value::Type type, std::string_view wanted);

  struct Frame {
    const Value* container;
    // Position of the member to hand out next, which is also the number handed out so far.
    std::size_t index;
  };
  const Value* next_;  // the value the next read takes
  std::vector<Frame> frames_;
};

}  // namespace json
