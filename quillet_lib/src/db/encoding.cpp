#include "quillet/db/encoding.hpp"

#include <span>

#include "base/log_targets.hpp"
#include "platform/utf8.hpp"
#include "quillet/serialize/msgpack.hpp"

namespace quillet::db {
namespace {

// The reader's budget: every array or map it enters, except the one-entry
// map that wraps a variant, takes a level, and entering one more than 1023
// fails.
constexpr int kDepthBudget = 1024;

// Finds what the record reader would refuse in the record of a map, before
// it is written: a container nested past the budget, or text that is not
// UTF-8 (property URLs, texts, subject texts, JSON strings and member names).
// The texts are those of the reader, so both sides fail alike. Walks no
// deeper than the budget, so hostile depth costs no stack here.
class Check {
 public:
  Status map(const PropVals& map) {
    if (auto e = enter(); !e) return e;
    for (const auto& [property, value] : map) {
      if (auto e = text(property); !e) return e;
      if (auto e = this->value(value); !e) return e;
    }
    leave();
    return {};
  }

 private:
  static Status refused(std::string text) { return std::unexpected(QuilletError(std::move(text))); }
  Status enter() {
    if (--budget_ <= 0) return refused("depth limit exceeded");
    return {};
  }
  void leave() { ++budget_; }
  static Status text(std::string_view s) {
    if (!platform::utf8::is_valid(s)) return refused("invalid utf-8 sequence");
    return {};
  }

  Status sub_resource(const SubResource& item) {
    return item.is_nested() ? map(item.nested()) : text(item.subject().to_string());
  }

  Status json(const ::json::Value& json) {
    switch (json.type()) {
      case ::json::Value::Type::string: return text(json.as_string());
      case ::json::Value::Type::array: {
        if (auto e = enter(); !e) return e;
        for (const auto& item : json.as_array())
          if (auto e = this->json(item); !e) return e;
        leave();
        return {};
      }
      case ::json::Value::Type::object: {
        if (auto e = enter(); !e) return e;
        for (const auto& member : json.as_object()) {
          if (auto e = text(member.key); !e) return e;
          if (auto e = this->json(member.value); !e) return e;
        }
        leave();
        return {};
      }
      default: return {};
    }
  }

  Status value(const Value& value) {
    using K = Value::Kind;
    switch (value.kind()) {
      case K::QuilletUrl: return text(value.as_subject().to_string());
      case K::Date:
      case K::Markdown:
      case K::Slug:
      case K::String:
      case K::Uri: return text(value.as_text());
      case K::ResourceArray: {
        if (auto e = enter(); !e) return e;
        for (const SubResource& item : value.as_array())
          if (auto e = sub_resource(item); !e) return e;
        leave();
        return {};
      }
      case K::NestedResource: return sub_resource(value.as_nested());
      case K::Json: return json(value.as_json());
      case K::CrdtDoc: {
        if (auto e = enter(); !e) return e;
        leave();
        return {};
      }
      case K::LocalizedText: {
        if (auto e = enter(); !e) return e;
        for (const auto& [tag, words] : value.as_localized()) {
          if (auto e = text(tag); !e) return e;
          if (auto e = text(words); !e) return e;
        }
        leave();
        return {};
      }
      case K::Unsupported: {
        if (auto e = enter(); !e) return e;
        if (auto e = text(value.as_unsupported().value); !e) return e;
        if (auto e = text(value.as_unsupported().datatype); !e) return e;
        leave();
        return {};
      }
      default: return {};
    }
  }

  int budget_ = kDepthBudget;
};

}  // namespace

Result<std::string> encode_propvals(const PropVals& propvals) {
  logging::Span span(quillet::detail::library_log(), "encode_propvals");
  if (auto writable = Check().map(propvals); !writable) {
    return fail("Could not serialize PropVals: " + writable.error().message);
  }
  Bytes out;
  msgpack::write_propvals(out, propvals);
  return std::string(out.begin(), out.end());
}

Result<PropVals> decode_propvals(std::string_view bytes) {
  logging::Span span(quillet::detail::library_log(), "decode_propvals");
  auto map = msgpack::read_propvals(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!map) return fail("Could not deserialize PropVals: " + map.error().message);
  return map;
}

}  // namespace quillet::db
