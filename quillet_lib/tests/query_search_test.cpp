// The full-text search index over a real store file: tokens, document
// records, postings and trigram entries, their upkeep, and finding resources
// by words and by parts of long words.
#include <gtest/gtest.h>

#include "quillet/kv/file_kv_store.hpp"
#include "quillet/query/search.hpp"
#include "quillet/base/urls.hpp"
#include "test_support/temp_dir.hpp"

namespace quillet {
namespace {

// Checks the search index from its text rules up to whole queries. Splitting and record encoding
// are tested as plain functions, while the fixture gives each test a fresh store file. There,
// indexing a resource first collects operations and then applies them as one batch, and lookups
// read what was applied. Later indexing of the same subject builds on the record stored before, so
// the order of the calls within a test matters.
const std::string kName = std::string(urls::VOCABULARY_ORIGIN) + "/properties/name";

Resource make(std::string subject, std::initializer_list<std::pair<std::string, Value>> props) {
  PropVals map;
  for (const auto& [p, v] : props) map.insert_or_assign(p, v);
  return Resource::from_propvals(std::move(map), Subject::from_raw(subject));
}

class SearchIndex : public ::testing::Test {
 protected:
  // The assertion comes before the store is taken from the result, so a failed open ends the test
  // with its message.
  void SetUp() override {
    auto opened = db::FileKvStore::new_file_with_policy((dir_ / "quillet.db").string(), {0, 0.3, false});
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    kv_ = opened->store;
  }
  // index_resource just appends to ops; nothing reaches the store until apply_batch. The
  // operations are returned so that a test can count what was written.
  std::vector<db::Operation> index(const Resource& r) {
    std::vector<db::Operation> ops;
    EXPECT_TRUE(search::index_resource(*kv_, r, ops).has_value());
    EXPECT_TRUE(kv_->apply_batch(ops).has_value());
    return ops;
  }
  // Keeps the order of the hits, so comparisons also check ranking. At most 10 are asked for.
  std::vector<std::string> find(std::string_view q) {
    std::vector<std::string> out;
    auto hits = search::find(*kv_, q, 10);
    EXPECT_TRUE(hits.has_value());
    for (const auto& hit : hits.value()) out.push_back(hit.subject);
    return out;
  }
  // Declared before the store so that it is destroyed after it; the directory outlives the
  // fixture's hold on the open file.
  test_support::TempDir dir_;
  std::shared_ptr<db::FileKvStore> kv_;
};

TEST(SearchTokens, TokenizerAndTrigrams) {
  using V = std::vector<std::string>;
  // Repeated words stay in the result, since the postings count them.
  EXPECT_EQ(search::tokenize("Hello, hello  WORLD"), (V{"hello", "hello", "world"}));
  EXPECT_EQ(search::tokenize("Ünïcode—straße ٣٤ x2"), (V{"ünïcode", "straße", "٣٤", "x2"}));
  // Lowercasing this one letter yields two code points, and the combining dot stays inside the
  // token.
  EXPECT_EQ(search::tokenize("İ"), (V{"i\u0307"}));
  EXPECT_EQ(search::trigrams("abcd"), (V{"abc", "bcd"}));
  // Text shorter than three characters is returned whole instead of giving nothing.
  EXPECT_EQ(search::trigrams("ab"), (V{"ab"}));
  // Windows move by characters, not bytes: each of these letters takes two bytes in UTF-8.
  EXPECT_EQ(search::trigrams("äöüß"), (V{"äöü", "öüß"}));
  EXPECT_TRUE(search::trigrams("").empty());
  EXPECT_EQ(search::stringy(Value::localized_text({{"de", "Hallo"}, {"en", "Hello"}})), "Hallo Hello");
  EXPECT_EQ(search::stringy(Value::quillet_url(Subject::from_raw("quillet:x"))), "");
}

TEST(SearchDocRecord, GoldenBytesAndDamage) {
  search::SearchDoc doc;
  doc.subject = "s";
  doc.token_counts = {1, 0, 300};
  doc.drive_hash.fill(0xaa);
  doc.postings = {{"hi", 0, 1}};
  std::string bytes = search::keys::encode_doc(doc);
  // 300 takes two bytes with seven bits in each: 0x2c with the continuation bit is 0xac, then 300
  // >> 7 = 2. The lengths passed to std::string keep the zero bytes, at which a plain literal
  // would end. The posting is field 0, count 1, length 2, then the text.
  std::string expected = std::string("\x01\x00\xac\x02", 4) + std::string(8, '\xaa') + std::string(8, '\0') +
                         "\x01s" + "\x01" + std::string("\x00\x01\x02hi", 5);
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(search::keys::decode_doc(bytes, true), doc);
  // Cut inside the posting: the postings before the damage remain (none here).
  auto cut = search::keys::decode_doc(bytes.substr(0, bytes.size() - 1), true);
  EXPECT_EQ(cut.subject, "s");
  EXPECT_TRUE(cut.postings.empty());
  // Cut inside the subject: an empty subject.
  EXPECT_EQ(search::keys::decode_doc(bytes.substr(0, 21), true).subject, "");
  // Field 7 lies beyond the three counted fields and is written as 0.
  EXPECT_EQ(search::keys::posting_prefix(7, "t"), std::string("\x00t\x00", 3));
}

TEST_F(SearchIndex, PostingsUpkeepAndTrigrams) {
  Resource r = make("https://d.test/a", {{kName, Value::string("Quiz")},
                                          {std::string(urls::DESCRIPTION), Value::string("Hello, hello WORLD")}});
  auto ops = index(r);
  auto doc = search::load_doc_by_id(*kv_, search::doc_id("https://d.test/a"), true).value().value();
  // One token in the name, three in the description with the repeated hello, none in the third
  // field.
  EXPECT_EQ(doc.token_counts, (std::array<std::uint32_t, 3>{1, 3, 0}));
  EXPECT_EQ(doc.postings, (std::vector<search::Posting>{{"quiz", 0, 1}, {"hello", 1, 2}, {"world", 1, 1}}));
  // A posting's key is the field and term prefix followed by eight bytes of the document id; its
  // value is the count, 2 for hello.
  EXPECT_EQ(kv_->get(db::Tree::SearchPostingsV2,
                     search::keys::posting_prefix(1, "hello") + std::string(reinterpret_cast<const char*>(
                                                                                search::doc_id("https://d.test/a").data()),
                                                                            8))
                .value(),
            std::string("\x02"));

  // Indexing again without change writes only the document record.
  auto again = index(r);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].tree, db::Tree::SearchDocsV2);

  // Long terms get trigram entries: 12 characters give 10, 11 give none.
  Resource longer = make("https://d.test/b", {{kName, Value::string("abcdefghijkl abcdefghijk")}});
  index(longer);
  // 12 - 2 = 10 windows. The words of the first resource are too short to add entries, so the
  // count of the whole tree is exact.
  EXPECT_EQ(kv_->len(db::Tree::SearchTrigramsV2).value(), 10u);

  // Clearing every text removes postings and document, not trigram entries.
  index(make("https://d.test/b", {}));
  EXPECT_FALSE(search::load_doc_by_id(*kv_, search::doc_id("https://d.test/b"), false).value().has_value());
  EXPECT_EQ(kv_->len(db::Tree::SearchTrigramsV2).value(), 10u);
  // The three left are quiz, hello and world of the first resource.
  EXPECT_EQ(kv_->len(db::Tree::SearchPostingsV2).value(), 3u);

  // Commit resources are never indexed.
  std::vector<db::Operation> none;
  // The call succeeds and adds no operations, so a caller needs no special case for commits.
  ASSERT_TRUE(search::index_resource(*kv_, make("https://d.test/commits/x", {{kName, Value::string("c")}}), none));
  EXPECT_TRUE(none.empty());

  std::vector<db::Operation> removal;
  ASSERT_TRUE(search::unindex_subject(*kv_, "https://d.test/a", removal));
  // Three postings and the document record.
  EXPECT_EQ(removal.size(), 4u);
}

TEST_F(SearchIndex, FindsByWordsAndByPartsOfLongWords) {
  index(make("https://d.test/1", {{kName, Value::string("Mountain bike")},
                                  {std::string(urls::DESCRIPTION), Value::string("A bike for the hills")}}));
  index(make("https://d.test/2", {{kName, Value::string("Road bike")}}));
  index(make("https://d.test/3", {{kName, Value::string("Hill walking")},
                                  {std::string(urls::DESCRIPTION), Value::string("Extraordinarily steep")}}));
  EXPECT_EQ(find("bike"), (std::vector<std::string>{"https://d.test/1", "https://d.test/2"}));
  // Case is ignored, and a resource must hold both words; the second one lacks mountain.
  EXPECT_EQ(find("BIKE mountain"), (std::vector<std::string>{"https://d.test/1"}));
  // Found inside "extraordinarily", which has 15 letters and so is long enough for trigram
  // entries.
  EXPECT_EQ(find("ordinari"), (std::vector<std::string>{"https://d.test/3"}));
  // The two words occur in different resources, and partial matches are not returned.
  EXPECT_TRUE(find("bike walking").empty());
  // A query of blanks has no tokens and gives an empty success, not an error.
  EXPECT_TRUE(find("  ").empty());
}

}  // namespace
}  // namespace quillet
