#pragma once
// The pull interface that every typed reader (records, enumerations, lists,
// custom codecs) reads through. Three kinds of input implement it:
//
//   text     a JSON text read as it streams; errors carry the position where
//            reading stopped, and syntax errors stop reading at once.
//   content  a value tree buffered while reading a tagged or untagged value
//            (the members of a message after its tag); no positions.
//   value    an already parsed value tree handed to a reader; no positions.
//
// The kinds word a few texts differently, as the system's readers do:
//
//   what                             text                 content                              value
//   array longer than the record     "trailing characters" "invalid length N, expected M        "invalid length N, expected
//                                                          elements in sequence"                fewer elements in array"
//   enumeration neither string       "expected value"     "invalid type: {found}, expected     same as content
//   nor object                                            string or map"
//   enumeration object with no or    "expected value" /   "invalid value: map, expected map    same as content
//   several members                  "expected value"     with a single key"
//   enumeration {"v": {}}            "invalid type: map,  accepted, as {"v": null}             "invalid type: map,
//                                    expected unit"                                             expected unit"
//
// Failing: every operation returns false (or Token::failed / Step::failed)
// once an error is recorded; the first error wins and later calls must not be
// made. Callers then return false up to the top-level reader.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.hpp"
#include "json/value.hpp"

namespace json {

enum class Flavor : std::uint8_t { text, content, value };

// Kind of the next value. `failed` when there is none (end of text) or the
// next character cannot start a value; the error is then recorded.
enum class Token : std::uint8_t { null, boolean, number, string, array, object, failed };

enum class Step : std::uint8_t { item, end, failed };

// An enumeration of strings: its values in declaration order; a C++ enum
// using this table has the values 0, 1, 2, ... in the same order.
struct EnumTable {
  std::string_view name;
  std::span<const std::string_view> values;
};

class Input {
 public:
  virtual ~Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  Flavor flavor() const { return flavor_; }

  // --- values -------------------------------------------------------------
  virtual Token peek() = 0;
  // Each reads the next value when it has the right JSON type; otherwise it
  // fails with "invalid type: {found}, expected {wanted}".
  virtual bool read_null(std::string_view wanted) = 0;
  virtual bool read_bool(bool& out, std::string_view wanted) = 0;
  virtual bool read_number(Number& out, std::string_view wanted) = 0;
  virtual bool read_string(std::string& out, std::string_view wanted) = 0;
  // Any value, as a tree: members in order, repeated names kept.
  virtual bool read_value(Value& out) = 0;
  // Reads past the next value, whatever it is.
  virtual bool skip_value() = 0;
  // Fails with "invalid type: {found}, expected {wanted}" for the next value.
  virtual bool invalid_type(std::string_view wanted) = 0;
  // An enumeration value: a string naming one of `table.values`, or an object
  // with exactly that one member name and a unit value (wording by flavor).
  virtual bool read_enum(const EnumTable& table, std::size_t& index) = 0;

  // --- containers ---------------------------------------------------------
  // begin_* may be called only after peek() gave that token.
  virtual bool begin_object() = 0;
  // Next member name; then exactly one value read (or skip_value).
  virtual Step next_key(std::string& key) = 0;
  virtual bool end_object() = 0;
  virtual bool begin_array() = 0;
  virtual Step next_element() = 0;
  // Fails when elements are left (wording by flavor).
  virtual bool end_array() = 0;
  // Leaves the innermost open container after a failure inside it. On text it
  // fixes the position of a record-level error where the reader stops.
  virtual void unwind() = 0;

  // --- errors -------------------------------------------------------------
  // An error about the value just read (a bad UUID, a number out of range):
  // on text it is positioned where reading stands now.
  bool fail(std::string reason);
  // An error about the record being read (missing, duplicate or unknown
  // field, a wrong length): on text it is positioned once the record's
  // container is left, as the reader stops there.
  bool fail_record(std::string reason);
  bool failed() const { return error_.has_value(); }
  const std::optional<Error>& error() const { return error_; }
  Error take_error();

  // --- path tracking (web request bodies) ---------------------------------
  // While tracking, an error's reason is prefixed by the path of member names
  // and list positions to the offending value ("players[0].name: ...").
  void enter_key(std::string_view key) {
    if (tracking_) path_.push_back(Segment{std::string(key), 0, true});
  }
  void enter_index(std::size_t index) {
    if (tracking_) path_.push_back(Segment{{}, index, false});
  }
  void leave() {
    if (tracking_ && !path_.empty()) path_.pop_back();
  }

 protected:
  explicit Input(Flavor flavor, bool track_path = false) : flavor_(flavor), tracking_(track_path) {}
  // Records `error` unless one is recorded already; always returns false.
  bool set_error(Error error, bool drop_last_segment = false);
  // Where a value-level error is placed now; false when the input has no positions.
  virtual bool position(std::uint32_t& line, std::uint32_t& column) const;
  // Gives a record-level error its place, once.
  void place_error();

 private:
  struct Segment {
    std::string key;
    std::size_t index;
    bool is_key;
  };
  Flavor flavor_;
  bool tracking_;
  std::vector<Segment> path_;
  std::string path_prefix_;
  std::optional<Error> error_;
};

// Texts shared by readers.
namespace text {
// "invalid type: {found}, expected {wanted}" and friends, for a value tree.
std::string found(const Value& v);
std::string found(const Number& n);
std::string found_string(std::string_view s);
std::string invalid_type(std::string_view found, std::string_view wanted);
std::string invalid_value(std::string_view found, std::string_view wanted);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);
std::string missing_field(std::string_view name);
std::string invalid_length(std::size_t given, std::string_view wanted);
std::string duplicate_field(std::string_view name);
std::string unknown_field(std::string_view name, std::span<const std::string_view> fields);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants);
}  // namespace text

// Typed reading entry points used by the record layer's templates.
struct TextOptions {
  bool track_path = false;
};
// Runs `read` over a text input for the whole text, then refuses trailing
// characters. `out` is passed through to `read`.
std::optional<Error> read_text(std::string_view text, TextOptions options, void* out,
                               bool (*read)(Input&, void*));
// Runs `read` over a value tree with the given flavor (content or value).
std::optional<Error> read_tree(const Value& value, Flavor flavor, void* out,
                               bool (*read)(Input&, void*));

}  // namespace json
