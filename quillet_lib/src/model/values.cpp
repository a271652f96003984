/*
 * Turns text and a datatype into a typed Value, and Values back into display or debug text.
 * new_value picks one parser or pattern per datatype and returns an error instead of a Value when
 * the text does not fit. to_string is the central way back: integer conversion, matching and index
 * texts of many kinds are built on it, so a change to its output reaches them too. The kind, the
 * table of kind names and the positions in the variant v_ follow one shared order, which has to be
 * kept when a kind is added.
 */
#include "quillet/model/values.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cmath>
#include <limits>

#include "encoding/base64.hpp"
#include "quillet/model/serialize.hpp"
#include "quillet/base/utils.hpp"
#include "model/values_internal.hpp"

namespace quillet {
namespace {

// kind_name indexes this table with the numeric value of Kind, so the entries must keep the order
// of the enumerators. It is also the order of the variant: String is entry 7 here and std::get<7>
// in as_text.
constexpr std::string_view kKindNames[] = {
    "QuilletUrl", "Date", "Integer", "Float", "Markdown", "ResourceArray", "Slug", "String", "Timestamp",
    "NestedResource", "Boolean", "Uri", "Json", "CrdtDoc", "LocalizedText", "Unsupported"};

// The pattern is compiled once, on first use, and then shared. It checks ranges but not the length
// of the month, so 2024-02-31 matches while 2024-13-01 does not.
const RE2& date_pattern() {
  // The year's digits are any Unicode decimal digits; month and day ASCII.
  static const RE2 re(R"(^\p{Nd}{4}\-(0[1-9]|1[012])\-(0[1-9]|[12][0-9]|3[01])$)");
  return re;
}
// Runs of lower-case letters and digits joined by single hyphens: "a-b1" matches, while "A", "-a"
// and "a--b" do not.
const RE2& slug_pattern() {
  static const RE2 re(R"(^[a-z0-9]+(?:-[a-z0-9]+)*$)");
  return re;
}
// A first part of two to eight letters, then optional parts of one to eight letters or digits:
// "nl-BE" matches, "e" and "en_US" do not.
const RE2& language_tag_pattern() {
  static const RE2 re(R"(^[a-zA-Z]{2,8}(-[a-zA-Z0-9]{1,8})*$)");
  return re;
}

// Float syntax: [+-] (digits [. digits] | . digits) [(e|E) [+-] digits], or
// inf / infinity / nan in any case.
Result<double> parse_float(std::string_view text) {
  if (text.empty()) return fail("cannot parse float from empty string");
  std::string_view body = text;
  bool negative = false;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    // The sign is taken off here and applied at the end, because std::from_chars does not accept a
    // leading plus. Negating the result also keeps the sign of "-0".
    body.remove_prefix(1);
  }
  std::string lowered;
  for (char c : body) lowered += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  if (lowered == "inf" || lowered == "infinity")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (lowered == "nan") return std::numeric_limits<double>::quiet_NaN();
  // Digits on both sides of the point share one count, so "5." and ".5" pass while "." fails. The
  // scan also stops a second sign, as in "+-5", which from_chars would otherwise accept.
  size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return fail("invalid float literal");
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return fail("invalid float literal");
  }
  // The whole text has to be used up: in "1.5x" the scan stops at 3 of 4 characters and the text
  // is refused.
  if (i != body.size()) return fail("invalid float literal");
  double value = 0;
  // On a range error from_chars leaves value unchanged, so the result has to come from elsewhere:
  // "1e400" ends up as infinity through the branch below.
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range of finite doubles: the nearest double is an infinity
    // or zero, which strtod gives (the syntax is checked above).
    value = std::strtod(std::string(body).c_str(), nullptr);
  } else if (ec != std::errc() || p != body.data() + body.size()) {
    return fail("invalid float literal");
  }
  return negative ? -value : value;
}

}  // namespace

namespace detail {

Result<std::int64_t> parse_i64(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::string_view digits = text;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
    // A lone sign leaves nothing to convert and is refused here, since the digit loop below would
    // accept an empty text.
    if (digits.empty()) return fail("invalid digit found in string");
  }
  for (char c : digits)
    if (c < '0' || c > '9') return fail("invalid digit found in string");
  std::int64_t value = 0;
  // The minus is put back before conversion because the smallest value, -9223372036854775808, has
  // no positive counterpart in 64 bits and could not be read first and negated after. A plus is
  // dropped, as from_chars does not take one.
  std::string signed_text = (negative ? "-" : "") + std::string(digits);
  auto [p, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  // The digits were checked above, so a range error can only mean size, and the sign tells which
  // end was passed.
  if (ec == std::errc::result_out_of_range)
    return fail(negative ? "number too small to fit in target type" : "number too large to fit in target type");
  if (ec != std::errc()) return fail("invalid digit found in string");
  return value;
}

std::string list_form(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    json::append_escaped(out, items[i]);
  }
  return out + "]";
}

std::string float_text(double value) {
  // NaN and the infinities are handled before the JSON writer, as JSON has no number form for
  // them. parse_float reads all three of these texts back.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  json::append_plain(out, value);
  return out;
}

}  // namespace detail

SubResource::SubResource(PropVals nested) : v_(std::move(nested)) {}
SubResource::SubResource(Subject subject) : v_(std::move(subject)) {}
SubResource SubResource::from_text(std::string_view text) { return SubResource(Subject::from_raw(text)); }

bool operator==(const SubResource& a, const SubResource& b) { return a.v_ == b.v_; }

// A nested resource is shown as the text of its JSON map. If it cannot be serialized, the error
// message is returned as a quoted JSON string, so callers get text in either case and see no
// failure.
std::string SubResource::to_string() const {
  if (!is_nested()) return subject().to_string();
  auto json = serialize::propvals_to_json_qd_map(nested(), std::nullopt, serialize::PLACEHOLDER_BASE, true);
  if (!json) {
    return json::quoted(fmt::format("Could not serialize {} : {}", propvals_debug_string(nested()),
                                    json.error().message));
  }
  return json_text(*json);
}

std::string SubResource::debug_string() const {
  if (is_nested()) return "Nested(" + propvals_debug_string(nested()) + ")";
  return "Subject(" + subject().debug_string() + ")";
}

std::string propvals_debug_string(const PropVals& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) out += ", ";
    first = false;
    out += utils::debug_quoted(k) + ": " + v.debug_string();
  }
  return out + "}";
}

std::string_view Value::kind_name(Kind kind) { return kKindNames[static_cast<size_t>(kind)]; }
std::string_view Value::kind_name() const { return kind_name(kind()); }

// Each text kind has its own place in the variant, and the default branch serves String. A value
// holding some other alternative makes std::get throw std::bad_variant_access, so check the kind
// before calling.
const std::string& Value::as_text() const {
  switch (kind()) {
    case Kind::Date: return std::get<1>(v_);
    case Kind::Markdown: return std::get<4>(v_);
    case Kind::Slug: return std::get<6>(v_);
    case Kind::Uri: return std::get<11>(v_);
    default: return std::get<7>(v_);
  }
}

Value Value::from_texts(const std::vector<std::string>& texts) {
  std::vector<SubResource> items;
  items.reserve(texts.size());
  for (const auto& t : texts) items.push_back(SubResource::from_text(t));
  return resource_array(std::move(items));
}

Result<Value> Value::localized_text_from_json(const ::json::Value& json) {
  if (!json.is_object())
    return fail(fmt::format("Not a valid LocalizedText: {}. Should be a JSON object of language tag -> string.",
                            json_text(json)));
  // Members are checked in key order: the first failing one names the error.
  std::vector<const ::json::Member*> members;
  for (const auto& m : json.as_object()) members.push_back(&m);
  // Pointers are sorted, so no member is copied and the input keeps its order. The stable sort
  // leaves equal keys in their original order.
  std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key < b->key; });
  quillet::LocalizedText out;
  for (const ::json::Member* m : members) {
    if (!RE2::FullMatch(m->key, language_tag_pattern()))
      return fail(fmt::format(
          "Not a valid language tag in LocalizedText: {}. Use BCP 47 tags like 'en' or 'nl-BE'.", m->key));
    if (!m->value.is_string())
      return fail(fmt::format("Not a valid LocalizedText value for tag {}: {}. Should be a string.", m->key,
                              json_text(m->value)));
    // If a tag occurs twice, the later member replaces the earlier one. An empty object passes and
    // gives a text without languages.
    out.insert_or_assign(m->key, m->value.as_string());
  }
  return localized_text(std::move(out));
}

// The datatype alone decides how the text is read. String, Markdown and Unsupported take it
// unchanged; the other datatypes check it first and may fail.
Result<Value> Value::new_value(std::string_view text, const DataType& datatype) {
  using K = DataType::Kind;
  switch (datatype.kind()) {
    case K::QuilletUrl: {
      // The check has to come first, as from_raw returns a Subject directly and leaves no error to
      // test for.
      if (auto ok = utils::check_valid_url(text); !ok) return std::unexpected(ok.error());
      return quillet_url(Subject::from_raw(text));
    }
    case K::Boolean:
      // Only these two exact spellings count: "True" and "1" are errors.
      if (text == "true") return boolean(true);
      if (text == "false") return boolean(false);
      return fail(fmt::format("Not a valid boolean value: {}, should be 'true' or 'false'.", text));
    case K::Date:
      if (!RE2::FullMatch(text, date_pattern()))
        return fail(fmt::format("Not a valid date: {}. Needs to be YYYY-MM-DD.", text));
      return date(std::string(text));
    case K::Integer: {
      auto i = detail::parse_i64(text);
      if (!i) return std::unexpected(i.error());
      return integer(*i);
    }
    case K::Float: {
      auto d = parse_float(text);
      if (!d) return std::unexpected(d.error());
      return float_value(*d);
    }
    case K::Markdown:
      return markdown(std::string(text));
    case K::ResourceArray: {
      // Gives every failure of this case the same frame, with the full input and the particular
      // reason.
      auto refuse = [&](std::string_view why) {
        return fail(fmt::format("Could not deserialize ResourceArray: {}. Should be a Json array of strings. {}",
                                text, why));
      };
      auto json = parse_json(text);
      if (!json) return refuse(json.error().message);
      if (!json->is_array()) return refuse(fmt::format("invalid type: {}, expected a sequence", json_text(*json)));
      std::vector<SubResource> items;
      for (const auto& item : json->as_array()) {
        // One element that is not a string refuses the whole array; [] is accepted and gives an
        // empty one.
        if (!item.is_string()) return refuse(fmt::format("invalid type: {}, expected a string", json_text(item)));
        items.push_back(SubResource::from_text(item.as_string()));
      }
      return resource_array(std::move(items));
    }
    case K::Slug:
      if (!RE2::FullMatch(text, slug_pattern()))
        return fail(fmt::format("Not a valid slug: {}. Only alphanumerics, no spaces allowed.", text));
      return slug(std::string(text));
    case K::String:
      return string(std::string(text));
    case K::Timestamp: {
      auto i = detail::parse_i64(text);
      if (!i) return fail(fmt::format("Not a valid Timestamp: {}. {}", text, i.error().message));
      return timestamp(*i);
    }
    case K::Uri: {
      // The parsed URL serves only as a check. The text is stored as it was given, not in a form
      // the parser may have normalized.
      auto url = Url::parse(text);
      if (!url) return fail(fmt::format("Invalid URI: {}. {}", text, url.error().message));
      return uri(std::string(text));
    }
    case K::Json: {
      auto json = parse_json(text);
      if (!json) return std::unexpected(json.error());
      return Value::json(std::move(*json));
    }
    case K::CrdtDoc: {
      // The value holds the decoded bytes; to_string encodes them as Base64 again.
      auto bytes = encoding::decode_base64(text);
      if (!bytes) return fail(fmt::format("Not a valid Base64 string: {}. {}", text, bytes.error().message));
      return crdt_doc(Bytes(bytes->begin(), bytes->end()));
    }
    case K::LocalizedText: {
      auto json = parse_json(text);
      if (!json) return std::unexpected(json.error());
      return localized_text_from_json(*json);
    }
    case K::Unsupported:
      // The datatype's URL is stored beside the text so that datatype() can report it later.
      return unsupported(UnsupportedValue{std::string(text), datatype.unsupported_url()});
  }
  return fail("unknown datatype");
}

std::string Value::to_string() const {
  switch (kind()) {
    case Kind::QuilletUrl: return as_subject().to_string();
    case Kind::Integer:
    case Kind::Timestamp: return std::to_string(as_int());
    case Kind::Float: return detail::float_text(as_float());
    case Kind::Boolean: return as_bool() ? "true" : "false";
    case Kind::Date:
    case Kind::Markdown:
    case Kind::Slug:
    case Kind::String:
    case Kind::Uri: return as_text();
    // Items are joined by commas without brackets or blanks: two links give "a,b" and an empty
    // array gives an empty text. new_value does not read this form back, as it expects a JSON
    // array.
    case Kind::ResourceArray: {
      std::string out;
      bool first = true;
      for (const auto& item : as_array()) {
        if (!first) out += ',';
        first = false;
        out += item.to_string();
      }
      return out;
    }
    case Kind::NestedResource: return as_nested().to_string();
    case Kind::Json: return json_text(as_json());
    case Kind::CrdtDoc: return encoding::encode_base64(as_bytes());
    case Kind::LocalizedText: {
      ::json::Object members;
      // Written as a JSON object of tag to text, which is the form new_value reads for this
      // datatype.
      for (const auto& [tag, text] : as_localized()) members.push_back({tag, text});
      return json_text(::json::Value(std::move(members)));
    }
    case Kind::Unsupported: return as_unsupported().value;
  }
  return {};
}

// Puts the payload in brackets after the kind's name: the bytes 1 and 2 show as CrdtDoc([1, 2]).
// Texts are quoted and links use their own debug form, so values of different kinds with the same
// display text can be told apart.
std::string Value::debug_string() const {
  std::string payload;
  switch (kind()) {
    case Kind::QuilletUrl: payload = as_subject().debug_string(); break;
    case Kind::ResourceArray: {
      payload = "[";
      for (size_t i = 0; i < as_array().size(); ++i) payload += (i ? ", " : "") + as_array()[i].debug_string();
      payload += "]";
      break;
    }
    case Kind::NestedResource: payload = as_nested().debug_string(); break;
    case Kind::Date:
    case Kind::Markdown:
    case Kind::Slug:
    case Kind::String:
    case Kind::Uri: payload = utils::debug_quoted(as_text()); break;
    case Kind::CrdtDoc: {
      payload = "[";
      for (size_t i = 0; i < as_bytes().size(); ++i) payload += (i ? ", " : "") + std::to_string(as_bytes()[i]);
      payload += "]";
      break;
    }
    case Kind::Unsupported:
      payload = fmt::format("UnsupportedValue {{ value: {}, datatype: {} }}", utils::debug_quoted(as_unsupported().value),
                            utils::debug_quoted(as_unsupported().datatype));
      break;
    // Numbers, Booleans, Json and LocalizedText have no form of their own here and start from
    // their display text.
    default: payload = utils::debug_text(to_string());
  }
  return fmt::format("{}({})", kind_name(), payload);
}

}  // namespace quillet
