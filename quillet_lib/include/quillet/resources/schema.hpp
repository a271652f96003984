#pragma once
// Plain records of the schema resources: properties and classes.

#include <optional>
#include <string>
#include <vector>

#include "quillet/model/datatype.hpp"
#include "quillet/base/errors.hpp"

namespace quillet {

class Resource;

struct Property {
  std::optional<std::string> class_type;
  DataType data_type;
  std::string shortname;
  std::string subject;
  std::string description;
  std::optional<std::vector<std::string>> allows_only;

  static Result<Property> from_resource(Resource resource);
  // Writes isA, shortname, description, datatype and classtype. The
  // allowed-value list is not written: read back through subjects, plain
  // words would turn into local paths.
  Result<Resource> to_resource() const;
  // Compact JSON, keys class_type, data_type, shortname, subject, description, allows_only.
  void write_json(std::string& out) const;
  friend bool operator==(const Property&, const Property&) = default;
};

struct Class {
  std::vector<std::string> requires_;
  std::vector<std::string> recommends;
  std::string shortname;
  std::string description;
  std::string subject;

  static Result<Class> from_resource(Resource resource);
  Result<Resource> to_resource() const;
  // Compact JSON, keys requires, recommends, shortname, description, subject.
  void write_json(std::string& out) const;
  friend bool operator==(const Class&, const Class&) = default;
};

}  // namespace quillet
