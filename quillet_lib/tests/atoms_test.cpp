/*
 * Checks which index atoms are derived from a property value and how an atom prints. A capture
 * sink collects log records, so the first test can also pin the lines written for values that
 * yield nothing.
 */
#include "quillet/model/atoms.hpp"

#include <gtest/gtest.h>

#include "log/capture.hpp"

namespace quillet {
namespace {

Atom atom(Value value) { return Atom{Subject::from_raw("/r"), "https://p/x", std::move(value)}; }

// Returns only the reference strings, after checking that each index atom repeats its source
// atom's subject and property and sorts by the reference itself.
std::vector<std::string> refs(const Atom& a) {
  std::vector<std::string> out;
  for (const auto& index : a.to_stored_index_atoms()) {
    EXPECT_EQ(index.sort_value, index.ref_value);
    EXPECT_EQ(index.subject, a.subject);
    EXPECT_EQ(index.property, a.property);
    out.push_back(index.ref_value);
  }
  return out;
}

TEST(Atoms, IndexAtomsPerReferenceString) {
  logging::CaptureSink capture;
  using V = std::vector<std::string>;
  EXPECT_EQ(refs(atom(Value::quillet_url(Subject::from_raw("did:qd:a")))), V{"quillet:a"});
  EXPECT_EQ(refs(atom(Value::from_texts({"/c", "quillet:a", "did:qd:b"}))), (V{"internal:/c", "quillet:a", "quillet:b"}));
  EXPECT_EQ(refs(atom(Value::resource_array({}))), V{});
  EXPECT_EQ(refs(atom(Value::integer(7))), V{"7"});
  auto found = capture.find("to_indexable_atoms: found 0 reference strings for property https://p/x");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].target, "quillet_lib::atoms");
  EXPECT_EQ(found[0].level, logging::Level::trace);

  // Drops the earlier records so that the count of 2 below covers just the two values that follow.
  capture.clear();
  EXPECT_EQ(refs(atom(Value::nested_resource(SubResource(PropVals{})))), V{});
  EXPECT_EQ(refs(atom(Value::crdt_doc({1}))), V{});
  EXPECT_EQ(capture.find("to_indexable_atoms: no reference strings for property https://p/x").size(), 2u);
}

TEST(Atoms, DisplayIsUnescaped) {
  EXPECT_EQ(atom(Value::string("it's <\"x\">")).to_string(), "<internal:/r> <https://p/x> 'it's <\"x\">'");
}

}  // namespace
}  // namespace quillet
