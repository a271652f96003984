/*
 * Expands an atom into index entries, one per reference string of its value, and formats it as
 * readable text.
 */
#include "quillet/model/atoms.hpp"

#include <fmt/format.h>

#include "base/log_targets.hpp"

namespace quillet {

std::vector<IndexAtom> Atom::to_stored_index_atoms() const {
  auto refs = value.to_reference_index_strings();
  if (!refs) {
    detail::atoms_log().trace("to_indexable_atoms: no reference strings for property {}", property);
    return {};
  }
  detail::atoms_log().trace("to_indexable_atoms: found {} reference strings for property {}", refs->size(), property);
  std::vector<IndexAtom> out;
  out.reserve(refs->size());
  // The same string fills both last fields; a value with three references gives three entries that
  // differ only there.
  for (auto& ref : *refs) out.push_back(IndexAtom{subject, property, ref, ref});
  return out;
}

std::string Atom::to_string() const {
  return fmt::format("<{}> <{}> '{}'", subject.to_string(), property, value.to_string());
}

}  // namespace quillet
