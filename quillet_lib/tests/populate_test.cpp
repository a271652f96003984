// The base models, the defaults fingerprint and seeding a store once.
#include <gtest/gtest.h>

#include "fake_store.hpp"
#include "json/read.hpp"
#include "quillet/store/populate.hpp"
#include "quillet/base/urls.hpp"

namespace quillet {
namespace {

// Makes a full subject URL from a path that begins with a slash. The origin is turned into a
// std::string first so that the two parts can be joined with +.
std::string vocab(std::string_view path) { return std::string(urls::VOCABULARY_ORIGIN) + std::string(path); }

// Order is part of the contract checked here, along with the number of properties and the two ends
// of the list.
TEST(Populate, BaseModelsInTheirFixedOrder) {
  auto [properties, classes] = populate::base_models();
  // ASSERT ends the test on a wrong count, so front() and back() are not reached with an empty
  // list.
  ASSERT_EQ(properties.size(), 21u);
  EXPECT_EQ(properties.front().subject, vocab("/properties/shortname"));
  EXPECT_EQ(properties.back().subject, vocab("/properties/genesis"));
  std::vector<std::string> names;
  for (const auto& cls : classes) names.push_back(cls.shortname);
  EXPECT_EQ(names, (std::vector<std::string>{"property", "class", "datatype", "agent", "lens", "commit"}));
  // Positions follow the name list above: 2 is datatype and 3 is agent.
  EXPECT_TRUE(classes[2].recommends.empty());
  EXPECT_TRUE(classes[3].requires_.empty());
}

// Each default document must be a JSON array whose objects carry an @id under the vocabulary
// origin.
TEST(Populate, DocumentsAreJsonQdArraysAndTheFingerprintIsStable) {
  const auto& documents = populate::default_documents();
  ASSERT_EQ(documents.size(), 14u);
  EXPECT_EQ(documents.front().name, "default_store.json");
  EXPECT_EQ(documents.back().name, "i18n.json");
  for (const auto& document : documents) {
    auto parsed = json::parse(document.text);
    ASSERT_TRUE(parsed.has_value()) << document.name;
    ASSERT_TRUE(parsed->is_array()) << document.name;
    for (const auto& object : parsed->as_array())
      EXPECT_TRUE(object.find("@id") && object.find("@id")->as_string().starts_with(urls::VOCABULARY_ORIGIN))
          << document.name;
  }
  const std::string fingerprint = populate::defaults_fingerprint();
  // 64 lowercase hex digits, with no other character anywhere in the text.
  EXPECT_EQ(fingerprint.size(), 64u);
  EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Repeated calls must agree, because bootstrap decides from this value whether a store is up to
  // date; an unstable one would cause seeding on each start.
  EXPECT_EQ(populate::defaults_fingerprint(), fingerprint);
}

// Walks one store through three starts: empty, unchanged, and seeded under a different
// fingerprint.
TEST(Populate, BootstrapSeedsOnceAndLaterAddsOnlyWhatIsMissing) {
  testing::FakeStore store;
  ASSERT_TRUE(populate::bootstrap(store).has_value());
  EXPECT_EQ(store.committed_fingerprint(), std::optional<std::string>(populate::defaults_fingerprint()));
  EXPECT_EQ(store.imported.size(), 14u);
  auto shortname = store.get_resource(Subject::from_raw(vocab("/properties/shortname")));
  ASSERT_TRUE(shortname.has_value());
  // Resources get the collection above them as parent, here /properties, and /classes for the
  // Commit class below.
  EXPECT_EQ(shortname->get(std::string(urls::PARENT))->get().to_string(), vocab("/properties"));
  EXPECT_EQ(store.get_resource(Subject::from_raw(vocab("/classes/Commit")))->get(std::string(urls::PARENT))->get()
                .to_string(),
            vocab("/classes"));

  // Up to date: nothing is written.
  const int writes = store.writes;
  ASSERT_TRUE(populate::bootstrap(store).has_value());
  // A matching fingerprint ends the work early, so the write counter does not move.
  EXPECT_EQ(store.writes, writes);

  // Another build's fingerprint: missing defaults come back, local edits stay.
  ASSERT_TRUE(store.set_defaults_fingerprint("older").has_value());
  // A copy of the seeded resource gets a local description, which the next bootstrap has to leave
  // alone.
  Resource edited = *shortname;
  ASSERT_TRUE(edited.set_unsafe(std::string(urls::DESCRIPTION), Value::string("ours")).has_value());
  store.put(edited);
  // Removing a default makes a gap for that same run to fill, so keeping and restoring are tested
  // together.
  ASSERT_TRUE(store.remove_resource(Subject::from_raw(vocab("/classes/Lens"))).has_value());
  ASSERT_TRUE(populate::bootstrap(store).has_value());
  EXPECT_EQ(store.get_resource(Subject::from_raw(vocab("/properties/shortname")))->get(std::string(urls::DESCRIPTION))
                ->get(),
            Value::string("ours"));
  EXPECT_TRUE(store.has_stored_resource(Subject::from_raw(vocab("/classes/Lens"))));
  // The new fingerprint replaces the old one, so a further start would again find nothing to do.
  EXPECT_EQ(store.committed_fingerprint(), std::optional<std::string>(populate::defaults_fingerprint()));
}

// Seeding is all or nothing: a failure halfway must not leave a partly filled store or a
// fingerprint that claims it is complete.
TEST(Populate, AFailedImportStoresNothing) {
  testing::FakeStore store;
  // Refusing a resource of the third document lets two imports succeed first, so there is
  // something to discard.
  store.refuse_import_of = vocab("/classes/Meeting");  // the third document
  auto failed = populate::bootstrap(store);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "Failed to import meeting.json: refused");
  // The list of imports still shows the two that went through, while the committed state below
  // stays empty.
  EXPECT_EQ(store.imported.size(), 2u);
  EXPECT_FALSE(store.committed_fingerprint().has_value());
  EXPECT_EQ(store.committed_count(), 0u);
}

}  // namespace
}  // namespace quillet
