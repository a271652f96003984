/*
 * Pins the stored form of chat entries, their time-based keys and diffs, and the plain text taken
 * from rich documents. Entries are compared as generic values, both straight from the entry and
 * after going through a document. Text extraction is tried on JSON in two shapes and on a
 * document's own text.
 */
#include "quillet/crdt/chat_log.hpp"

#include <gtest/gtest.h>

#include "quillet/crdt/crdt_doc.hpp"

namespace quillet {
namespace {

using crdt::Value;
using crdt::ValueMap;

TEST(ChatLog, StoredFormLetsFixedFieldsWin) {
  chat_log::Entry e{.author = "quillet:agent:a", .text = "hi", .created_at = 7};
  // Two extra keys clash with fixed ones: c loses to created_at and gives 7, while r stays q until
  // reply_to is set below.
  e.extra = {{"c", Value(5)}, {"x", Value(true)}, {"r", Value("q")}};
  EXPECT_EQ(e.to_crdt_value(),
            Value(ValueMap{{"a", Value("quillet:agent:a")}, {"t", Value("hi")}, {"c", Value(7)}, {"x", Value(true)},
                           {"r", Value("q")}}));
  e.reply_to = "other";
  EXPECT_EQ(e.to_crdt_value().as_map()->at("r"), Value("other"));

  QuilletCrdtDoc doc;
  ASSERT_TRUE(doc.put_entry("k1", e).has_value());
  EXPECT_EQ(doc.entries().at("k1"), e.to_crdt_value());
}

TEST(ChatLog, CreatedAtKeysAndDiffs) {
  EXPECT_EQ(chat_log::entry_created_at(Value(ValueMap{{"c", Value(1.9e12)}})), 1900000000000);
  // The fraction is cut toward zero, so -0.5 gives 0; a number held as a string, a missing field
  // or a non-map gives no time.
  EXPECT_EQ(chat_log::entry_created_at(Value(ValueMap{{"c", Value(-0.5)}})), 0);
  EXPECT_EQ(chat_log::entry_created_at(Value(ValueMap{{"c", Value("123")}})), std::nullopt);
  EXPECT_EQ(chat_log::entry_created_at(Value(ValueMap{})), std::nullopt);
  EXPECT_EQ(chat_log::entry_created_at(Value(crdt::ValueList{})), std::nullopt);

  // 255 in hex is ff, and ba7816bf opens the SHA-256 of abc, so neither the quillet: prefix nor
  // the query enters the hash. A negative time counts as 0.
  EXPECT_EQ(chat_log::migrated_entry_key(255, "quillet:abc?drive=x"), "ff-ba7816bf");
  EXPECT_TRUE(chat_log::migrated_entry_key(-5, "quillet:abc").starts_with("0-"));
  EXPECT_TRUE(chat_log::migrated_entry_key(1700000000000, "x").starts_with("18bcfe56800-"));

  ValueMap before{{"a", Value(1)}, {"b", Value(2)}};
  ValueMap after{{"b", Value(3)}, {"c", Value(4)}};
  // Keys present in after come first and removed ones last, so a follows b and c; a missing side
  // marks an addition or a removal.
  auto changes = chat_log::diff_entries(before, after);
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].key, "b");
  EXPECT_EQ(changes[0].before, Value(2));
  EXPECT_EQ(changes[1].key, "c");
  EXPECT_FALSE(changes[1].before.has_value());
  EXPECT_EQ(changes[2].key, "a");
  EXPECT_FALSE(changes[2].after.has_value());
  EXPECT_TRUE(chat_log::diff_entries(before, before).empty());
}

TEST(PlainText, ProseMirrorAndBindingForms) {
  using crdt_doc::extract_text_from_prosemirror_json;
  auto text = [](std::string_view json) {
    return crdt_doc::collapse_whitespace(extract_text_from_prosemirror_json(*parse_json(json)));
  };
  // In this shape text runs and paragraphs join with no gap, while the nodeName shape below gets a
  // space between paragraphs.
  EXPECT_EQ(text(R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"Hello "},{"type":"text","text":"world"}]}]})"),
            "Helloworld");
  EXPECT_EQ(text(R"({"type":"doc","content":[{"type":"paragraph","content":[{"text":"One"}]},{"type":"paragraph","content":[{"text":"Two"}]}]})"),
            "OneTwo");
  EXPECT_EQ(text(R"({"nodeName":"doc","children":[{"nodeName":"paragraph","children":["Hello world"]},{"nodeName":"paragraph","children":["Second"]}]})"),
            "Hello world Second");
  EXPECT_EQ(text(R"({"nodeName":"span","children":["a","b"]})"), "ab");
  EXPECT_EQ(text(R"({"text":1,"content":[{"text":"x"}]})"), "x");
  EXPECT_EQ(text(R"({"type":"hardBreak"})"), "");
  EXPECT_EQ(text(R"(["a"," ","b"])"), "a b");

  QuilletCrdtDoc doc;
  EXPECT_EQ(doc.extract_document_plain_text(), "");
  ASSERT_TRUE(doc.raw().get_text("documentContent").insert(0, "  two\t   words").has_value());
  EXPECT_EQ(doc.extract_document_plain_text(), "two words");
}

}  // namespace
}  // namespace quillet
