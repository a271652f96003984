/*
 * Maps datatype kinds to their names and vocabulary URLs through one constant table. Reading a URL
 * scans the table, while writing a kind indexes it directly. A URL without a row becomes an
 * Unsupported value that carries the URL, so to_string gives it back unchanged.
 */
#include "quillet/model/datatype.hpp"

#include <array>

#include "json/write.hpp"
#include "quillet/base/urls.hpp"

namespace quillet {
namespace {

struct Entry {
  DataType::Kind kind;
  std::string_view name;
  std::string_view url;
};

#define DT_URL(path) std::string_view(QUILLET_VOCABULARY_ORIGIN "/datatypes/" path)
// Rows must stand in the numeric order of Kind, starting at 0, because to_string and name use the
// kind as an index; a row out of place would give another kind's URL. Unsupported has no row, so
// both handle it before the lookup.
constexpr std::array<Entry, 14> kEntries{{
    {DataType::Kind::QuilletUrl, "QuilletUrl", DT_URL("quilletURL")},
    {DataType::Kind::Boolean, "Boolean", DT_URL("boolean")},
    {DataType::Kind::Date, "Date", DT_URL("date")},
    {DataType::Kind::Integer, "Integer", DT_URL("integer")},
    {DataType::Kind::Float, "Float", DT_URL("float")},
    {DataType::Kind::Markdown, "Markdown", DT_URL("markdown")},
    {DataType::Kind::ResourceArray, "ResourceArray", DT_URL("resourceArray")},
    {DataType::Kind::Slug, "Slug", DT_URL("slug")},
    {DataType::Kind::String, "String", DT_URL("string")},
    {DataType::Kind::Timestamp, "Timestamp", DT_URL("timestamp")},
    {DataType::Kind::Uri, "Uri", DT_URL("uri")},
    {DataType::Kind::Json, "Json", DT_URL("json")},
    {DataType::Kind::CrdtDoc, "CrdtDoc", DT_URL("crdtdoc")},
    {DataType::Kind::LocalizedText, "LocalizedText", DT_URL("localizedText")},
}};
#undef DT_URL

}  // namespace

std::string DataType::to_string() const {
  if (kind_ == Kind::Unsupported) return url_;
  return std::string(kEntries[static_cast<size_t>(kind_)].url);
}

std::string_view DataType::name() const {
  if (kind_ == Kind::Unsupported) return "Unsupported";
  return kEntries[static_cast<size_t>(kind_)].name;
}

// A known kind becomes a plain string such as "Slug"; an unsupported one becomes an object, which
// keeps its URL.
std::string DataType::to_json() const {
  if (kind_ == Kind::Unsupported) return "{\"Unsupported\":" + json::quoted(url_) + "}";
  return json::quoted(name());
}

DataType datatype::match_datatype(std::string_view url) {
  for (const auto& e : kEntries)
    if (e.url == url) return DataType(e.kind);
  return DataType::unsupported(std::string(url));
}

}  // namespace quillet
