/*
 * Declares an Input that reads JSON values out of a text by moving a byte index over it.
 * begin_object, next_key and end_object walk an object and their array counterparts an array, with
 * a stack of frames kept across the calls. The text is viewed, not copied, so its buffer must
 * outlive the reader.
 */
#pragma once
// Input over a JSON text, read as it streams.

#include <cstddef>
#include <string_view>
#include <vector>

#include "json/input.hpp"
#include "json/read.hpp"

namespace json {

class TextInput final : public Input {
 public:
  explicit TextInput(std::string_view text, bool track_path = false)
      : Input(Flavor::text, track_path), s_(text) {}

  Token peek() override;
  bool read_null(std::string_view wanted) override;
  bool read_bool(bool& out, std::string_view wanted) override;
  bool read_number(Number& out, std::string_view wanted) override;
  bool read_string(std::string& out, std::string_view wanted) override;
  // Members with a repeated name are kept here; a caller that needs another treatment calls
  // parse_value itself.
  bool read_value(Value& out) override { return parse_value(out, Duplicates::keep); }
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

  // Any value, with the given treatment of repeated member names.
  bool parse_value(Value& out, Duplicates duplicates);
  // Refuses anything but white space after the value.
  bool finish();

 protected:
  bool position(std::uint32_t& line, std::uint32_t& column) const override;

 private:
  // The cast keeps bytes in 0 to 255, so byte 0xFF gives 255 and cannot be taken for the -1 that
  // marks the end.
  int peek_char() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  int skip_ws();
  bool value_start();
  bool error_at(std::size_t index, const char* reason, bool drop_last_segment = false);
  bool error(const char* reason) { return error_at(i_, reason); }
  // Counts the current byte as consumed: at i_ = 4 of 10 bytes it passes 5, at the end it passes
  // 10.
  bool peek_error(const char* reason) { return error_at(i_ < s_.size() ? i_ + 1 : i_, reason); }
  bool enter_container();
  bool parse_ident(std::string_view rest);
  bool parse_number(Number& out);
  bool parse_string(std::string& out);  // after the opening quotation mark
  bool parse_escape(std::string& out);
  bool decode_hex_escape(unsigned& out);
  bool ignore_string();
  bool ignore_number();

  struct Frame {
    bool object;
    bool first;
  };
  std::string_view s_;
  std::size_t i_ = 0;
  int remaining_depth_ = 128;
  bool colon_pending_ = false;
  std::vector<Frame> frames_;
  std::string scratch_;
};

}  // namespace json
