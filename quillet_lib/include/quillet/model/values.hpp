#pragma once
// Module model: subjects, datatypes, values, atoms, JSON documents,
// constraint patterns, property identity and the JSON-QD text of values
// (serialize.hpp). May use kv/, base/ and libs/.
//
// Typed property values, their parsing from text and their text forms, and the
// conversions and index strings derived from them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillet/model/datatype.hpp"
#include "quillet/base/errors.hpp"
#include "quillet/model/json_text.hpp"
#include "quillet/model/subject.hpp"

namespace quillet {

class Value;

// Property URL -> value. Iteration order carries no meaning.
using PropVals = std::map<std::string, Value, std::less<>>;
using Bytes = std::vector<std::uint8_t>;
// Language tag -> text, ordered by tag.
using LocalizedText = std::map<std::string, std::string, std::less<>>;

// One element of a resource array, or the payload of a nested resource: an
// anonymous nested resource (its property map) or a reference.
class SubResource {
 public:
  // Both out of line: the variant's map holds Value, still incomplete here.
  SubResource(PropVals nested);   // NOLINT
  SubResource(Subject subject);   // NOLINT
  // A reference: the text read with Subject::from_raw.
  static SubResource from_text(std::string_view text);

  bool is_nested() const { return v_.index() == 0; }
  const PropVals& nested() const { return std::get<0>(v_); }
  const Subject& subject() const { return std::get<1>(v_); }
  Subject& subject() { return std::get<1>(v_); }

  // A subject's URL text; a nested map's compact JSON-QD text.
  std::string to_string() const;
  // Nested(...) / Subject(...).
  std::string debug_string() const;

  friend bool operator==(const SubResource&, const SubResource&);

 private:
  std::variant<PropVals, Subject> v_;
};

struct UnsupportedValue {
  std::string value;
  std::string datatype;
  friend bool operator==(const UnsupportedValue&, const UnsupportedValue&) = default;
};

class Value {
 public:
  // The order is the variant tag of the stored record form.
  enum class Kind : std::uint8_t {
    QuilletUrl, Date, Integer, Float, Markdown, ResourceArray, Slug, String, Timestamp, NestedResource, Boolean,
    Uri, Json, CrdtDoc, LocalizedText, Unsupported,
  };
  using Storage = std::variant<Subject, std::string, std::int64_t, double, std::string, std::vector<SubResource>,
                               std::string, std::string, std::int64_t, SubResource, bool, std::string, ::json::Value,
                               Bytes, quillet::LocalizedText, UnsupportedValue>;

  Value() : v_(std::in_place_index<7>) {}  // an empty String

  static Value quillet_url(Subject s) { return Value(Storage(std::in_place_index<0>, std::move(s))); }
  static Value date(std::string s) { return Value(Storage(std::in_place_index<1>, std::move(s))); }
  static Value integer(std::int64_t i) { return Value(Storage(std::in_place_index<2>, i)); }
  static Value float_value(double d) { return Value(Storage(std::in_place_index<3>, d)); }
  static Value markdown(std::string s) { return Value(Storage(std::in_place_index<4>, std::move(s))); }
  static Value resource_array(std::vector<SubResource> a) { return Value(Storage(std::in_place_index<5>, std::move(a))); }
  static Value slug(std::string s) { return Value(Storage(std::in_place_index<6>, std::move(s))); }
  static Value string(std::string s) { return Value(Storage(std::in_place_index<7>, std::move(s))); }
  static Value timestamp(std::int64_t i) { return Value(Storage(std::in_place_index<8>, i)); }
  static Value nested_resource(SubResource r) { return Value(Storage(std::in_place_index<9>, std::move(r))); }
  static Value boolean(bool b) { return Value(Storage(std::in_place_index<10>, b)); }
  static Value uri(std::string s) { return Value(Storage(std::in_place_index<11>, std::move(s))); }
  static Value json(::json::Value j) { return Value(Storage(std::in_place_index<12>, std::move(j))); }
  static Value crdt_doc(Bytes b) { return Value(Storage(std::in_place_index<13>, std::move(b))); }
  static Value localized_text(quillet::LocalizedText t) { return Value(Storage(std::in_place_index<14>, std::move(t))); }
  static Value unsupported(UnsupportedValue u) { return Value(Storage(std::in_place_index<15>, std::move(u))); }
  // A ResourceArray of references, each text read with Subject::from_raw.
  static Value from_texts(const std::vector<std::string>& texts);

  // Parses a text as a value of the datatype (Value::new of the model).
  static Result<Value> new_value(std::string_view text, const DataType& datatype);
  static Result<Value> localized_text_from_json(const ::json::Value& json);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }
  // The variant name as records write it ("QuilletUrl", ...).
  std::string_view kind_name() const;
  static std::string_view kind_name(Kind kind);

  // Payload access; the caller checks kind() first.
  const Subject& as_subject() const { return std::get<0>(v_); }
  // Date, Markdown, Slug, String and Uri.
  const std::string& as_text() const;
  // Integer and Timestamp.
  std::int64_t as_int() const { return kind() == Kind::Integer ? std::get<2>(v_) : std::get<8>(v_); }
  double as_float() const { return std::get<3>(v_); }
  bool as_bool() const { return std::get<10>(v_); }
  const std::vector<SubResource>& as_array() const { return std::get<5>(v_); }
  const SubResource& as_nested() const { return std::get<9>(v_); }
  const ::json::Value& as_json() const { return std::get<12>(v_); }
  const Bytes& as_bytes() const { return std::get<13>(v_); }
  const quillet::LocalizedText& as_localized() const { return std::get<14>(v_); }
  const UnsupportedValue& as_unsupported() const { return std::get<15>(v_); }

  // The text form (display).
  std::string to_string() const;
  // Variant name followed by the payload in parentheses.
  std::string debug_string() const;

  // Conversions and index strings.
  Result<std::int64_t> to_int() const;
  Result<bool> to_bool() const;
  Result<std::vector<std::string>> to_subjects(std::optional<std::string_view> parent_path = std::nullopt) const;
  DataType datatype() const;
  std::string to_sortable_string() const;
  std::optional<std::vector<std::string>> to_reference_index_strings() const;
  bool contains_value(const Value& needle) const;
  // Rewrites legacy "did:qd:" references in place; true when anything changed.
  bool canonicalize_identifier_refs();

  friend bool operator==(const Value&, const Value&) = default;

 private:
  explicit Value(Storage v) : v_(std::move(v)) {}
  Storage v_;
};

// Diagnostic form of a property map: {"prop": Kind(payload), ...}.
std::string propvals_debug_string(const PropVals& map);

}  // namespace quillet
