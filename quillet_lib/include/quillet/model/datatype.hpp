#pragma once
// Datatypes of property values, each named by a vocabulary URL; any other
// datatype URL is kept verbatim as Unsupported.

#include <cstdint>
#include <string>
#include <string_view>

namespace quillet {

class DataType {
 public:
  enum class Kind : std::uint8_t {
    QuilletUrl, Boolean, Date, Integer, Float, Markdown, ResourceArray, Slug, String, Timestamp, Uri, Json,
    CrdtDoc, LocalizedText, Unsupported,
  };

  DataType(Kind kind = Kind::String) : kind_(kind) {}  // NOLINT: a kind is a datatype
  static DataType unsupported(std::string url) { return DataType(Kind::Unsupported, std::move(url)); }

  Kind kind() const { return kind_; }
  // Unsupported only: the datatype URL as met.
  const std::string& unsupported_url() const { return url_; }

  // The datatype URL (Unsupported: its own text).
  std::string to_string() const;
  // The variant name ("QuilletUrl", ...); "Unsupported" for the catch-all.
  std::string_view name() const;
  // JSON form: "\"Integer\"", or {"Unsupported":"url"} for the catch-all.
  std::string to_json() const;

  friend bool operator==(const DataType&, const DataType&) = default;

 private:
  DataType(Kind kind, std::string url) : kind_(kind), url_(std::move(url)) {}
  Kind kind_;
  std::string url_;
};

namespace datatype {
// The datatype whose URL equals the text byte for byte; Unsupported otherwise.
DataType match_datatype(std::string_view url);
}  // namespace datatype

}  // namespace quillet
