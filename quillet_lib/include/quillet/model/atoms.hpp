#pragma once
// Statements (subject, property, value) and the index entries derived from them.

#include <string>
#include <vector>

#include "quillet/model/subject.hpp"
#include "quillet/model/values.hpp"

namespace quillet {

struct IndexAtom {
  Subject subject;
  std::string property;
  std::string ref_value;
  std::string sort_value;
  friend bool operator==(const IndexAtom&, const IndexAtom&) = default;
};

struct Atom {
  Subject subject;
  std::string property;
  Value value;

  // One index entry per reference string of the value, in order.
  std::vector<IndexAtom> to_stored_index_atoms() const;
  // <subject> <property> 'value'
  std::string to_string() const;
  friend bool operator==(const Atom&, const Atom&) = default;
};

}  // namespace quillet
