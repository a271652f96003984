// The store's kept class and property definitions: a read after any kind of
// write to a definition's rows gives what the rows now hold.
#include <functional>

#include "db_support.hpp"

namespace quillet::testing {
namespace {

struct SchemaCacheTest : DbFixture {
  void SetUp() override {
    DbFixture::SetUp();
    seed_schema(*db);
  }
  // Stores `resource` as the seeding does, whole.
  void store(const Result<Resource>& resource) {
    ASSERT_TRUE(resource.has_value()) << resource.error().message;
    auto stored = db->add_resource_opts(*resource, false, false, true);
    ASSERT_TRUE(stored.has_value()) << stored.error().message;
  }
};

TEST_F(SchemaCacheTest, AReadAfterAnyWriteToADefinitionGivesWhatItsRowsHold) {
  const std::string commit = vocab("/classes/Commit");
  const std::string last_commit = vocab("/properties/lastCommit");
  struct Case {
    std::string name;
    // Writes a new description of both definitions; false when they are
    // gone after it.
    std::function<bool(const Class&, const Property&)> write;
  };
  const std::vector<Case> cases = {
      {"stored again",
       [&](Class c, Property p) {
         c.description = p.description = "stored again";
         store(c.to_resource());
         store(p.to_resource());
         return true;
       }},
      {"stored again in a batch still open",
       [&](Class c, Property p) {
         db->begin_batch();
         c.description = p.description = "stored again in a batch still open";
         store(c.to_resource());
         store(p.to_resource());
         return true;
       }},
      {"rows removed underneath, as a migration does",
       [&](const Class&, const Property&) {
         for (const auto& subject : {commit, last_commit})
           for (auto tree : {db::Tree::ResourcesV3, db::Tree::CrdtSnapshots})
             EXPECT_TRUE(db->kv()->remove(tree, db::canonical_key(subject)).has_value());
         return false;
       }},
      {"table cleared",
       [&](const Class&, const Property&) {
         EXPECT_TRUE(db->kv()->clear_tree(db::Tree::ResourcesV3).has_value());
         return false;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The seeding stores both definitions again as they began.
    seed_schema(*db);
    // Read twice: the second read is the kept one.
    auto before_class = db->get_class(commit);
    auto before_property = db->get_property(last_commit);
    ASSERT_TRUE(before_class.has_value()) << before_class.error().message;
    ASSERT_TRUE(before_property.has_value()) << before_property.error().message;
    EXPECT_EQ(db->get_class(commit), before_class);
    EXPECT_EQ(db->get_property(last_commit), before_property);

    if (c.write(*before_class, *before_property)) {
      auto after_class = db->get_class(commit);
      auto after_property = db->get_property(last_commit);
      ASSERT_TRUE(after_class.has_value()) << after_class.error().message;
      ASSERT_TRUE(after_property.has_value()) << after_property.error().message;
      EXPECT_EQ(after_class->description, c.name);
      EXPECT_EQ(after_property->description, c.name);
      EXPECT_EQ(after_class->requires_, before_class->requires_);
      EXPECT_EQ(after_property->data_type, before_property->data_type);
      ASSERT_TRUE(db->commit_batch().has_value());
      EXPECT_EQ(db->get_class(commit)->description, c.name);
    } else {
      EXPECT_FALSE(db->get_class(commit).has_value());
      EXPECT_FALSE(db->get_property(last_commit).has_value());
    }
  }
}

}  // namespace
}  // namespace quillet::testing
