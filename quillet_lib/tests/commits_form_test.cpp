// The commit's resource form, its signed text and signing.
#include <gtest/gtest.h>

#include <thread>

#include "commit_support.hpp"
#include "encoding/base64.hpp"
#include "json/read.hpp"
#include "quillet/base/identifiers.hpp"

namespace quillet {
namespace {

using testing::CommitFixture;
using testing::kName;

// The path is appended as it stands, so it must bring its own leading slash.
std::string vocab(std::string_view path) { return std::string(urls::VOCABULARY_ORIGIN) + std::string(path); }

// Everything optional present, so every member of the signed text shows.
Commit full_commit(const Agent& signer) {
  Commit c;
  // 86 characters are what a 64-byte Ed25519 signature takes in unpadded base64: 512 bits at 6 a
  // character, rounded up.
  c.subject = Subject::from_raw("quillet:" + std::string(86, 'A'));
  c.signer = signer.subject;
  // These bytes encode to "+/8B" in standard base64 and to "-_8B" in the url-safe alphabet, so a
  // mix-up of the two shows in the signed text.
  c.crdt_update = Bytes{0xfb, 0xff, 0x01};
  c.previous_commit = "quillet:commit:prev";
  c.created_at = 1700000000000;
  c.destroy = true;
  // Has to stay false while previous_commit is set: a genesis commit with a predecessor is refused
  // when its text is written.
  c.is_genesis = false;
  return c;
}

// The commit as read back from its resource form.
Commit from_resource(const Resource& r) {
  // Subject, signer and creation time are read without a check, so the resource must hold them.
  // The other fields stay unset when their property is absent, which lets a comparison tell
  // "absent" from "false".
  Commit c;
  c.subject = r.get(vocab("/properties/subject"))->get().as_subject();
  c.signer = r.get(vocab("/properties/signer"))->get().as_subject();
  c.created_at = r.get(urls::CREATED_AT)->get().as_int();
  if (auto d = r.get(vocab("/properties/destroy"))) c.destroy = d->get().as_bool();
  if (auto p = r.get(vocab("/properties/previousCommit"))) c.previous_commit = p->get().to_string();
  if (auto g = r.get(vocab("/properties/isGenesis"))) c.is_genesis = g->get().as_bool();
  if (auto u = r.get(urls::CRDT_UPDATE)) c.crdt_update = u->get().as_bytes();
  if (auto s = r.get(vocab("/properties/signature"))) c.signature = s->get().to_string();
  return c;
}

TEST_F(CommitFixture, ResourceFormRoundTripsEveryField) {
  Commit c = full_commit(alice);
  c.signature = std::string(86, 's');
  auto r = commit::into_resource(c, store);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->subject().to_string(), "quillet:commit:" + *c.signature);
  // The form consists of plain property values; the commit's update is one of them and is not
  // opened as the resource's own document.
  EXPECT_FALSE(r->crdt().has_value());
  Commit back = from_resource(*r);
  EXPECT_EQ(back.subject, c.subject);
  EXPECT_EQ(back.signer, c.signer);
  EXPECT_EQ(back.created_at, c.created_at);
  EXPECT_EQ(back.destroy, c.destroy);
  EXPECT_EQ(back.previous_commit, c.previous_commit);
  EXPECT_EQ(back.is_genesis, std::optional<bool>(false));
  EXPECT_EQ(back.crdt_update, c.crdt_update);
  EXPECT_EQ(back.signature, c.signature);
  // The eight fields compared above and isA.
  EXPECT_EQ(r->propvals().size(), 9u);

  // Absent and false flags, an empty update and no signature leave no trace.
  Commit bare = full_commit(alice);
  bare.destroy = false;
  // Unlike destroy, which is dropped when false, is_genesis is written whenever it is set, as the
  // false read back above shows. It has to be unset to disappear.
  bare.is_genesis.reset();
  bare.previous_commit.reset();
  bare.crdt_update = Bytes{};
  bare.created_at = -5;
  auto unsigned_form = commit::into_resource(bare, store);
  ASSERT_TRUE(unsigned_form.has_value());
  // The identifier of a signed form is built from the signature; without one the form gets a
  // subject under this path instead.
  EXPECT_TRUE(unsigned_form->subject().to_string().starts_with("internal:/commitsUnsigned/"));
  EXPECT_EQ(unsigned_form->propvals().size(), 4u);  // subject, isA, createdAt, signer
  EXPECT_EQ(unsigned_form->get(urls::CREATED_AT)->get(), Value::timestamp(-5));
}

TEST_F(CommitFixture, ResourceFormNeedsTheCommitClass) {
  // This store never went through SetUp's seeding, so the commit class cannot be found in it, and
  // the error has to name that class.
  testing::FakeStore empty;
  auto missing = commit::into_resource(full_commit(alice), empty);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find(std::string(urls::COMMIT)), std::string::npos);
}

TEST_F(CommitFixture, SignedTextIsCanonicalWithoutIdSignatureOrGenesisSubject) {
  Commit c = full_commit(alice);
  auto text = commit::serialize_deterministically_json_qd(c, store);
  ASSERT_TRUE(text.has_value()) << text.error().message;
  auto json = json::parse(*text);
  ASSERT_TRUE(json.has_value());
  std::vector<std::string> keys;
  for (const auto& member : json->as_object()) keys.push_back(member.key);
  // Keys are in byte order, which puts crdtUpdate before createdAt because 'd' sorts before 'e'.
  // The signature covers these exact bytes, so a change of order, spacing or number format would
  // invalidate existing signatures.
  EXPECT_EQ(keys, (std::vector<std::string>{vocab("/properties/crdtUpdate"), vocab("/properties/createdAt"),
                                            vocab("/properties/destroy"), vocab("/properties/isA"),
                                            vocab("/properties/isGenesis"), vocab("/properties/previousCommit"),
                                            vocab("/properties/signer"), vocab("/properties/subject")}));
  EXPECT_EQ(json->find(vocab("/properties/crdtUpdate"))->as_string(), "+/8B");  // standard alphabet
  EXPECT_EQ(text->find(' '), std::string::npos);
  EXPECT_NE(text->find("\"" + vocab("/properties/createdAt") + "\":1700000000000"), std::string::npos);

  // The text is what gets signed, so it cannot depend on the signature. That is also why it can be
  // rebuilt from a commit that already carries one.
  c.signature = "whatever";
  EXPECT_EQ(commit::serialize_deterministically_json_qd(c, store), text);

  Commit genesis = full_commit(alice);
  // A genesis commit's subject may be derived from a signature and so be known only after signing.
  // It is therefore left out of the text, and giving the commit another subject below changes
  // nothing.
  genesis.is_genesis = true;
  genesis.previous_commit.reset();
  auto genesis_text = commit::serialize_deterministically_json_qd(genesis, store);
  ASSERT_TRUE(genesis_text.has_value());
  EXPECT_EQ(genesis_text->find(vocab("/properties/subject")), std::string::npos);
  genesis.subject = Subject::from_raw("quillet:elsewhere");
  EXPECT_EQ(commit::serialize_deterministically_json_qd(genesis, store), genesis_text);

  genesis.previous_commit = "quillet:commit:before";
  EXPECT_EQ(commit::serialize_deterministically_json_qd(genesis, store).error().message,
            "Commit has is_genesis=true but also has a previous_commit (quillet:commit:before). A genesis commit "
            "cannot have a predecessor.");
}

// The thread keeps the signed texts it wrote last, large ones too, within a
// budget that lets older ones go: whatever it kept or let go, each commit's
// text is the one a thread that kept nothing writes.
TEST_F(CommitFixture, SignedTextsOfLargeUpdatesStayTheirCommitsOwn) {
  std::vector<Commit> commits;
  std::vector<std::string> written;
  // Each update is this many MiB plus 7 bytes, so the 0 stands for a tiny one between large ones.
  // Together they hold about 15 MiB.
  for (std::size_t mib : {2, 3, 3, 0, 2, 5}) {
    Commit c = full_commit(alice);
    // The creation time and the fill byte both follow the commit's index, so commits of equal
    // size, such as the two of 3 MiB, still have different texts.
    c.created_at += static_cast<std::int64_t>(commits.size());
    c.crdt_update = Bytes((mib << 20) + 7, static_cast<std::uint8_t>(commits.size()));
    commits.push_back(c);
    std::string fresh;
    // A new thread has kept nothing, so its text serves as the reference. Joining at once means
    // that no two threads serialize at the same time.
    std::thread([&] { fresh = *commit::serialize_deterministically_json_qd(c, store); }).join();
    written.push_back(fresh);
    // Every commit so far is asked for again after each new one, 21 comparisons in all, so texts
    // still kept and texts already let go both come up.
    for (std::size_t i = 0; i < commits.size(); ++i) {
      auto text = commit::serialize_deterministically_json_qd(commits[i], store);
      ASSERT_TRUE(text.has_value());
      // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of text.
      EXPECT_TRUE(*text == written[i]) << "commit " << i << " after " << commits.size();
    }
  }
}

TEST(CommitSignMessage, KeysInAnyFormAndTheRefusals) {
  Agent a = Agent::generate();
  Agent b = Agent::generate();
  auto signature = commit::sign_message("hello", *a.private_key, a.public_key);
  ASSERT_TRUE(signature.has_value());
  EXPECT_EQ(signature->size(), 86u);
  // Only the url-safe alphabet occurs, and no '=' padding.
  EXPECT_EQ(signature->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // The same key bytes in another base64 form must give the same signature. Ed25519 signatures are
  // deterministic, so comparing them directly is enough.
  const auto seed = agents::decode_base64(*a.private_key).value();
  EXPECT_EQ(commit::sign_message("hello", encoding::encode_base64(seed), a.public_key), signature);
  // A thread keeps the key it signed with for the next signature: two agents
  // signing in turn each sign with their own.
  auto by_b = commit::sign_message("hello", *b.private_key, b.public_key);
  ASSERT_TRUE(by_b.has_value());
  EXPECT_NE(by_b, signature);
  EXPECT_EQ(commit::sign_message("hello", *a.private_key, a.public_key), signature);
  EXPECT_EQ(commit::sign_message("hello", *b.private_key, b.public_key), by_b);

  // One byte below and one above the 32 that a key must have.
  const std::string short_key = agents::encode_base64(Bytes(31, 1));
  const std::string long_key = agents::encode_base64(Bytes(33, 1));
  // The rows also fix which error wins. A public key that cannot be decoded is reported even when
  // the private key has the wrong length, while one that decodes to the wrong length counts as a
  // mismatch.
  struct Case {
    std::string private_key, public_key, error;
  } cases[] = {
      {short_key, a.public_key, "Ed25519 private key must be 32 bytes"},
      {long_key, a.public_key, "Ed25519 private key must be 32 bytes"},
      {*a.private_key, b.public_key, "Public key does not match private key"},
      {*a.private_key, short_key, "Public key does not match private key"},
      {short_key, "@@", "Failed decoding public key @@: "},
      {"%%secret%%", a.public_key, "Failed decoding private key: "},
  };
  for (const auto& c : cases) {
    auto refused = commit::sign_message("m", c.private_key, c.public_key);
    ASSERT_FALSE(refused.has_value()) << c.error;
    EXPECT_TRUE(refused.error().message.starts_with(c.error)) << refused.error().message;
    // The error for a public key quotes the key, but the one for a private key must not. The last
    // row carries the word searched for here.
    EXPECT_EQ(refused.error().message.find("secret"), std::string::npos);
  }
}

TEST_F(CommitFixture, SigningWritesTheBuilderThroughTheDocument) {
  Resource r("/thing");
  // Puts a value into the resource's document that the builder never mentions; it has to survive
  // signing.
  ASSERT_TRUE(r.set_unsafe(kName, Value::string("old")).has_value());
  CommitBuilder builder(r.subject());
  builder.set_value(vocab("/properties/description"), Value::string("new"));
  builder.set_value(vocab("/properties/shortname"), Value::slug("gone"));
  // The same property is both set and removed; the removal wins, as its absence from the state
  // below shows.
  builder.remove.insert(vocab("/properties/shortname"));
  builder.is_genesis = false;
  auto c = commit::sign(builder, alice, store, r);
  ASSERT_TRUE(c.has_value()) << c.error().message;
  // Signing writes destroy out even when false, but drops a false is_genesis.
  EXPECT_EQ(c->destroy, std::optional<bool>(false));
  EXPECT_FALSE(c->is_genesis.has_value());
  // The update holds the resource's whole document after the builder's changes, not just the
  // difference, so it can be read as a state on its own.
  auto state = Resource::propvals_from_crdt_update(*c->crdt_update).value();
  EXPECT_EQ(state.at(kName), Value::string("old"));
  EXPECT_EQ(state.at(vocab("/properties/description")), Value::string("new"));
  EXPECT_FALSE(state.contains(vocab("/properties/shortname")));
  // The last change carries "c-" and a clock reading no earlier than the signing time.
  auto doc = QuilletCrdtDoc::from_snapshot(*c->crdt_update).value();
  std::optional<std::string> message;
  // The walk starts at the newest change, and returning false stops it there, so the message seen
  // is that of the last change.
  ASSERT_TRUE(doc.raw()
                  .walk_changes(doc.raw().oplog_frontiers(),
                                [&](const crdt::ChangeMeta& change) {
                                  message = change.message;
                                  return false;
                                })
                  .has_value());
  ASSERT_TRUE(message && message->starts_with("c-")) << message.value_or("none");
  // The clock reading is the hexadecimal part between the first two dashes. In "c-18bcfe56800-x"
  // the second dash is at index 13, so 11 characters are taken from index 2, which read as
  // 1700000000000.
  EXPECT_GE(std::stoll(message->substr(2, message->find('-', 2) - 2), nullptr, 16), c->created_at);

  // An update alone travels unchanged; nothing at all without a document means no update.
  CommitBuilder only_update(r.subject());
  only_update.set_crdt_update(Bytes{1, 2, 3});
  EXPECT_EQ(commit::sign(only_update, alice, store, r)->crdt_update, (Bytes{1, 2, 3}));
  Resource plain = Resource::from_propvals({}, Subject::from_raw("/plain"));
  CommitBuilder empty(plain.subject());
  empty.destroy = true;
  empty.is_genesis = true;
  auto destroy = commit::sign(empty, alice, store, plain);
  EXPECT_FALSE(destroy->crdt_update.has_value());
  // A true is_genesis is kept, in contrast to the false one dropped above.
  EXPECT_EQ(destroy->is_genesis, std::optional<bool>(true));

  Agent public_only = Agent::new_from_public_key(alice.public_key).value();
  EXPECT_EQ(commit::sign(CommitBuilder(r.subject()), public_only, store, r).error().message,
            "No private key in agent");
}

TEST_F(CommitFixture, GenesisCommitsNameTheirResourceAfterTheCertificate) {
  Resource parent("/drive-top");
  // The parent belongs to a drive other than itself. The new resource must take over that drive
  // instead of using its parent as one.
  ASSERT_TRUE(parent.set_unsafe(std::string(urls::DRIVE), Value::quillet_url(Subject::from_raw("/the-drive"))));
  store.put(parent);
  CommitBuilder builder(Subject::from_raw("placeholder"));
  builder.set_value(std::string(urls::PARENT), Value::quillet_url(parent.subject()));
  // A genesis commit cannot have a predecessor, so this value must be gone from the result; kept,
  // it would make writing the signed text fail.
  builder.previous_commit = "quillet:commit:ignored";
  auto c = commit::create_did_with_cert(builder, alice, store, std::nullopt);
  ASSERT_TRUE(c.has_value()) << c.error().message;
  const std::string& subject = c->subject.to_string();
  // The builder's placeholder subject has been replaced by an identifier of 8 + 86 characters.
  ASSERT_EQ(subject.size(), std::string("quillet:").size() + 86);
  EXPECT_FALSE(c->previous_commit.has_value());
  auto state = Resource::propvals_from_crdt_update(*c->crdt_update).value();
  EXPECT_EQ(state.at(std::string(urls::DRIVE)).to_string(), "internal:/the-drive");
  // The certificate travels inside the update as base64 text in a property. Its key, time and
  // drive must agree with the commit that carries it.
  auto cert = GenesisCert::decode(agents::decode_base64(state.at(std::string(urls::GENESIS)).to_string()).value());
  ASSERT_TRUE(cert.has_value());
  EXPECT_EQ(agents::encode_base64(cert->signer_pubkey), alice.public_key);
  EXPECT_EQ(static_cast<std::int64_t>(cert->created_at), c->created_at);
  EXPECT_EQ(cert->drive, "internal:/the-drive");
  EXPECT_TRUE(commit::check_signature(*c, store).has_value());

  // Without a given certificate, each call makes one of its own, so even the same builder and
  // agent name a different resource.
  auto again = commit::create_did_with_cert(builder, alice, store, std::nullopt);
  EXPECT_NE(again->subject, c->subject);
  // Passing the certificate in fixes the name: the same certificate and agent lead to the same
  // subject on each call.
  auto drive_cert = GenesisCert::for_private_drive(cert->signer_pubkey);
  auto first = commit::create_did_with_cert(builder, alice, store, drive_cert);
  auto second = commit::create_did_with_cert(builder, alice, store, drive_cert);
  EXPECT_EQ(first->subject, second->subject);
  // The certificate holds alice's public key, so another agent cannot create a resource with it.
  EXPECT_EQ(commit::create_did_with_cert(builder, Agent::generate(), store, drive_cert).error().message,
            "Genesis certificate signer does not match the creating agent");
}

}  // namespace
}  // namespace quillet
