// Envelope rows of applied commits, with retention on and off.
#include <gtest/gtest.h>

#include "commit_support.hpp"
#include "quillet/commits/envelopes.hpp"

namespace quillet {
namespace {

using testing::CommitFixture;
using testing::kName;

TEST(EnvelopeKeys, LayoutAndCanonicalIdentifier) {
  const std::string key = envelopes::key("did:qd:abc?drive=x", 0x0102030405060708, "sig");
  EXPECT_EQ(key, std::string("quillet:abc\0\x01\x02\x03\x04\x05\x06\x07\x08\0sig", 24));
  EXPECT_EQ(envelopes::key("quillet:abc", -3, "s"), std::string("quillet:abc\0\0\0\0\0\0\0\0\0\0s", 22));
  EXPECT_EQ(envelopes::prefix("quillet:abc#f"), std::string("quillet:abc\0", 12));
  EXPECT_EQ(envelopes::genesis_signature("did:qd:abc"), std::optional<std::string>("abc"));
  EXPECT_FALSE(envelopes::genesis_signature("quillet:agent:abc").has_value());
  EXPECT_FALSE(envelopes::genesis_signature("https://example.com/x").has_value());
}

struct Envelopes : CommitFixture {
  std::vector<std::string> signatures_after(int changes, std::string_view subject) {
    std::vector<std::string> signatures;
    for (int i = 0; i < changes; ++i) {
      Commit c = change(subject, node, kName, Value::string(std::to_string(i)));
      signatures.push_back(*c.signature);
      EXPECT_TRUE(store.apply_commit(c, CommitOpts{}).has_value());
    }
    return signatures;
  }
};

TEST_F(Envelopes, RetentionOffKeepsOnlyTheNewest) {
  auto signatures = signatures_after(3, "/doc");
  auto listed = envelopes::envelopes(store, "/doc");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].signature, signatures.back());
  EXPECT_EQ(listed[0].subject, "internal:/doc");
  EXPECT_NE(listed[0].json.find("\"@id\":\"quillet:commit:" + signatures.back() + "\""), std::string::npos);
  // A longer identifier that begins with the same text is not listed.
  signatures_after(1, "/doc2");
  EXPECT_EQ(envelopes::envelopes(store, "/doc").size(), 1u);
  // A malformed row is invisible to the listing but removed by the next commit.
  ASSERT_TRUE(store.kv.insert(db::Tree::EnvelopesV1, envelopes::prefix("/doc") + "x", "{}").has_value());
  EXPECT_EQ(envelopes::envelopes(store, "/doc").size(), 1u);
  signatures_after(1, "/doc");
  EXPECT_EQ(store.kv.len(db::Tree::EnvelopesV1).value(), 2u);
}

TEST_F(Envelopes, RetentionOnKeepsEveryEnvelopeInOrder) {
  store.retention = true;
  auto signatures = signatures_after(3, "/doc");
  auto listed = envelopes::envelopes(store, "/doc");
  ASSERT_EQ(listed.size(), 3u);
  for (std::size_t i = 1; i < listed.size(); ++i) EXPECT_LE(listed[i - 1].created_at, listed[i].created_at);
  EXPECT_EQ(envelopes::latest_envelope(store, "/doc")->signature, listed.back().signature);
  envelopes::clear_envelopes(store, "/doc");
  EXPECT_TRUE(envelopes::envelopes(store, "/doc").empty());
}

TEST_F(Envelopes, SelfCertifyingGenesisIsDerivedNotWritten) {
  for (bool retention : {false, true}) {
    store.retention = retention;
    CommitBuilder builder(Subject::from_raw("new"));
    builder.set_value(kName, Value::string("first"));
    Commit genesis = commit::create_did_with_cert(builder, node, store, std::nullopt).value();
    // A resource named by its genesis commit's own signature (the signed text
    // of a genesis commit leaves the subject out, so it can be named after).
    genesis.subject = Subject::from_raw("quillet:" + *genesis.signature);
    // Earlier than the change below even on a fast machine (rows of equal time sort by signature).
    genesis.created_at -= 1000;
    auto created = store.apply_commit(genesis, CommitOpts{});
    ASSERT_TRUE(created.has_value()) << created.error().message;
    const std::string subject = genesis.subject.to_string();
    EXPECT_EQ(store.kv.scan_prefix(db::Tree::EnvelopesV1, envelopes::prefix(subject)).collect().size(), 0u);
    auto derived = envelopes::envelopes(store, subject);
    ASSERT_EQ(derived.size(), 1u);
    EXPECT_EQ(derived[0].signature, *genesis.signature);
    EXPECT_EQ(derived[0].created_at, genesis.created_at);

    Commit next = change(subject, node, kName, Value::string("second"));
    ASSERT_TRUE(store.apply_commit(next, CommitOpts{}).has_value());
    auto listed = envelopes::envelopes(store, subject);
    // Retention on: the derived genesis is written beside the new row; off: only the new row.
    ASSERT_EQ(listed.size(), retention ? 2u : 1u) << retention;
    EXPECT_EQ(listed.back().signature, *next.signature);
    if (retention) {
      EXPECT_EQ(listed.front().signature, *genesis.signature);
    }
  }
}

TEST_F(Envelopes, UnsignedCommitsLeaveNoRow) {
  CommitResponse response;
  response.commit.subject = Subject::from_raw("/x");
  std::vector<db::Operation> batch;
  ASSERT_TRUE(envelopes::record_ops(store, response, batch).has_value());
  EXPECT_TRUE(batch.empty());
}

}  // namespace
}  // namespace quillet
