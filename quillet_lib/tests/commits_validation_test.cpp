// Commit validation: the refusals of every step, the causality guard, and
// what an accepted commit leaves behind.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "commit_support.hpp"
#include "quillet/model/property_identity.hpp"
#include "quillet/base/utils.hpp"

namespace quillet {
namespace {

using testing::CommitFixture;
using testing::kName;

std::string vocab(std::string_view path) { return std::string(urls::VOCABULARY_ORIGIN) + std::string(path); }

// A policy that answers with a fixed decision and remembers enrolments.
struct FixedPolicy : SyncPolicy {
  AdmitDecision decision;
  std::vector<std::string> enrolled;
  explicit FixedPolicy(AdmitDecision d) : decision(d) {}
  bool drive_is_allowed(std::string_view) const override { return decision != AdmitDecision::NotEnrolled; }
  bool drive_within_quota(std::string_view) const override { return decision != AdmitDecision::OverQuota; }
  bool may_enroll_drive(std::string_view, const ForAgent& agent) const override {
    return agent.kind() != ForAgent::Kind::Public;
  }
  void enroll_drive(std::string_view drive) override { enrolled.emplace_back(drive); }
};

struct Validation : CommitFixture {
  // A resource alice may write, stored through a commit of the node agent.
  std::string owned = "/owned";
  void SetUp() override {
    CommitFixture::SetUp();
    Commit made = change(owned, node, std::string(urls::WRITE), Value::from_texts({alice.subject.to_string()}));
    auto applied = store.apply_commit(made, CommitOpts{});
    ASSERT_TRUE(applied.has_value()) << applied.error().message;
  }

  // Re-signs a commit after a test changed it.
  Commit resign(Commit c, const Agent& signer) {
    c.signature.reset();
    c.signer = signer.subject;
    auto text = commit::serialize_deterministically_json_qd(c, store).value();
    c.signature = commit::sign_message(text, *signer.private_key, signer.public_key).value();
    return c;
  }
};

TEST_F(Validation, RefusalsOfEveryStep) {
  struct Case {
    std::string name;
    std::function<Commit()> commit;
    CommitOpts opts;
    std::string message;  // the whole text, or its start when it ends with "..."
    QuilletErrorType kind;
  };
  const CommitOpts strict = CommitFixture::strict();
  const CommitOpts off{};
  CommitOpts rights_only;
  rights_only.validate_rights = true;
  const std::string far_key = agents::encode_base64(Bytes(31, 7));
  Agent mallory = Agent::generate("mallory");
  store.put(*mallory.to_resource());
  std::vector<Case> cases = {
      {"unsigned", [&] { Commit c = change(owned, alice, kName, Value::string("x")); c.signature.reset(); return c; },
       strict, "Unauthorized. No signature set", QuilletErrorType::UnauthorizedError},
      {"tampered", [&] { Commit c = change(owned, alice, kName, Value::string("x")); c.created_at -= 1; return c; },
       strict, "Unauthorized. Incorrect signature for Commit. This could be due to an error during signing or "
       "serialization of the commit. Compare this to the serialized commit in the server: {...",
       QuilletErrorType::UnauthorizedError},
      {"signer elsewhere",
       [&] { Commit c = change(owned, alice, kName, Value::string("x")); c.signer = Subject::from_raw("https://far.example/me"); return c; },
       strict, "Unauthorized. Signer https://far.example/me is hosted elsewhere; only did:qd:agent signers or agents "
       "known to this store can sign commits here", QuilletErrorType::UnauthorizedError},
      {"query part", [&] { return change("internal:/elsewhere?x", alice, kName, Value::string("x")); }, off,
       "Subject URL cannot have query parameters", QuilletErrorType::OtherError},
      {"empty query", [&] { return change("quillet:agent:" + alice.public_key + "?", alice, kName, Value::string("x")); },
       off, "Subject URL cannot have query parameters", QuilletErrorType::OtherError},
      {"short agent key", [&] { return change("quillet:agent:" + far_key, alice, kName, Value::string("x")); }, off,
       "Invalid DID: expected 32 bytes, got 31. DID subjects cannot contain a path.", QuilletErrorType::OtherError},
      {"self parent", [&] { return change("/loop", alice, std::string(urls::PARENT), Value::quillet_url(Subject::from_raw("/loop"))); },
       off, "Circular parent reference", QuilletErrorType::OtherError},
      {"claims existence",
       [&] { Commit c = change("/new", alice, kName, Value::string("x")); c.is_genesis = false; return c; }, off,
       "Commit for internal:/new has is_genesis: false, but the resource does not exist yet.", QuilletErrorType::OtherError},
      {"genesis again",
       [&] { Commit c = change(owned, alice, kName, Value::string("x")); c.is_genesis = true; return c; }, off,
       "Commit for internal:/owned has is_genesis: true, but the resource already exists.", QuilletErrorType::OtherError},
      {"destroy of nothing",
       [&] { Commit c = change("/nothing", alice, kName, Value::string("x")); c.destroy = true; return c; }, rights_only,
       "Destroy commit for internal:/nothing has no such resource to destroy on this node", QuilletErrorType::OtherError},
      {"no update", [&] { Commit c = change(owned, alice, kName, Value::string("x")); c.crdt_update.reset(); return c; },
       off, "Commit for internal:/owned has no CRDT update and is not a destroy...", QuilletErrorType::OtherError},
      {"no write right", [&] { return resign(change(owned, mallory, kName, Value::string("x")), mallory); }, strict,
       "Unauthorized. No " + vocab("/properties/write") + " right has been found for " + mallory.subject.to_string() +
           " in this resource or its parents",
       QuilletErrorType::UnauthorizedError},
  };
  for (auto& c : cases) {
    auto result = store.apply_commit(c.commit(), c.opts);
    ASSERT_FALSE(result.has_value()) << c.name;
    const std::string& got = result.error().message;
    if (c.message.ends_with("..."))
      EXPECT_TRUE(got.starts_with(c.message.substr(0, c.message.size() - 3))) << c.name << ": " << got;
    else
      EXPECT_EQ(got, c.message) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name;
  }
  // None of them changed anything.
  EXPECT_FALSE(store.get_resource(Subject::from_raw(owned))->get(kName).has_value());
  EXPECT_FALSE(store.has_stored_resource(Subject::from_raw("/new")));
}

// Signing leaves the text on this thread for the validation that follows; a
// commit changed in any signed field after that must get its own text (the
// one a thread that never saw the original writes) and fail the check.
TEST_F(Validation, SignedTextIsReusedOnlyForTheSameCommit) {
  const Commit signed_commit = change(owned, alice, kName, Value::string("x"));
  const std::string original = commit::serialize_deterministically_json_qd(signed_commit, store).value();
  ASSERT_TRUE(commit::check_signature(signed_commit, store).has_value());
  auto text_elsewhere = [&](const Commit& c) {
    std::string text;
    std::thread([&] { text = commit::serialize_deterministically_json_qd(c, store).value(); }).join();
    return text;
  };
  EXPECT_EQ(text_elsewhere(signed_commit), original);

  const std::pair<std::string, std::function<void(Commit&)>> tamperings[] = {
      {"subject", [](Commit& c) { c.subject = Subject::from_raw("/other"); }},
      {"signer", [&](Commit& c) { c.signer = node.subject; }},
      {"update byte", [](Commit& c) { c.crdt_update->back() ^= 1; }},
      {"update longer", [](Commit& c) { c.crdt_update->push_back(0); }},
      {"no update", [](Commit& c) { c.crdt_update.reset(); }},
      {"previous commit", [](Commit& c) { c.previous_commit = "quillet:commit:before"; }},
      {"created at", [](Commit& c) { c.created_at += 1; }},
      {"destroy", [](Commit& c) { c.destroy = true; }},
      {"genesis claim", [](Commit& c) { c.is_genesis = false; }},
  };
  for (const auto& [name, tamper] : tamperings) {
    Commit tampered = signed_commit;
    tamper(tampered);
    const std::string text = commit::serialize_deterministically_json_qd(tampered, store).value();
    EXPECT_NE(text, original) << name;
    EXPECT_EQ(text, text_elsewhere(tampered)) << name;
    EXPECT_FALSE(commit::check_signature(tampered, store).has_value()) << name;
    // The original, asked for again after the tampered one, is still its own.
    EXPECT_EQ(commit::serialize_deterministically_json_qd(signed_commit, store).value(), original) << name;
  }
  EXPECT_TRUE(commit::check_signature(signed_commit, store).has_value());
}

TEST_F(Validation, CreationTimeMayLeadTheClockByTenSecondsExactly) {
  CommitOpts timed;
  timed.validate_timestamp = true;
  // The clock moves between stamping and checking, so a millisecond's
  // difference is only measured when both readings fall in one millisecond.
  for (int attempt = 0; attempt < 50; ++attempt) {
    Commit c = change(owned, alice, kName, Value::string("x"));
    const std::int64_t now = utils::now();
    c.created_at = now + 10001;
    auto late = commit::validate_timestamp(c);
    c.created_at = now + 10000;
    auto exact = commit::validate_timestamp(c);
    if (utils::now() != now) continue;
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().message, fmt::format("Commit CreatedAt timestamp must lie in the past. Check your clock. "
                                                "Timestamp now: {} CreatedAt is: {}",
                                                now, now + 10001));
    EXPECT_TRUE(exact.has_value());
    return;
  }
  GTEST_SKIP() << "the clock never held still for a millisecond";
}

TEST_F(Validation, DestroyMustNotPredateTheResource) {
  Resource stored = *store.get_resource(Subject::from_raw(owned));
  ASSERT_TRUE(stored.set_unsafe(std::string(urls::CREATED_AT), Value::timestamp(50000)));
  Commit c;
  c.subject = stored.subject();
  c.created_at = 40000;
  EXPECT_TRUE(commit::reject_destroy_older_than_genesis(c, stored).has_value());
  c.created_at = 39999;
  EXPECT_EQ(commit::reject_destroy_older_than_genesis(c, stored).error().message,
            "Destroy commit for internal:/owned (created 39999) predates the resource's genesis (50000); refusing "
            "replay");
}

TEST_F(Validation, AcceptedCommitsUpdateTheStoreAndTheResponse) {
  CommitOpts opts = CommitFixture::strict();
  opts.caller_tag = "tag";
  Commit c = change(owned, alice, kName, Value::string("renamed"));
  const std::string commit_id = "quillet:commit:" + *c.signature;
  auto response = store.apply_commit(c, opts);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->caller_tag, std::optional<std::string>("tag"));
  EXPECT_EQ(response->commit_resource.subject().to_string(), commit_id);
  ASSERT_TRUE(response->resource_before && response->resource_after);
  EXPECT_EQ(response->resource_after->get(vocab("/properties/lastCommit"))->get().to_string(), commit_id);
  ASSERT_EQ(response->atoms_to_add.size(), 1u);
  EXPECT_EQ(response->atoms_to_add[0].property, kName);
  EXPECT_TRUE(response->touched_properties.contains(kName));
  EXPECT_TRUE(response->crdt_delta.has_value());
  EXPECT_EQ(store.get_resource(Subject::from_raw(owned))->get(kName)->get(), Value::string("renamed"));

  // A destroy lists every atom for removal and leaves no state behind.
  Resource current = *store.get_resource(Subject::from_raw(owned));
  CommitBuilder destroy(current.subject());
  destroy.destroy = true;
  auto gone = store.apply_commit(commit::sign(destroy, alice, store, current).value(), opts);
  ASSERT_TRUE(gone.has_value()) << gone.error().message;
  EXPECT_FALSE(gone->resource_after.has_value());
  EXPECT_GE(gone->atoms_to_remove.size(), current.propvals().size() - 1);
  EXPECT_FALSE(store.has_stored_resource(Subject::from_raw(owned)));
}

// A refused commit leaves the subject's tombstone and the sync policy as they
// were; only an accepted one clears the one and enrols in the other.
TEST_F(Validation, SideEffectsOnlyForAcceptedCommits) {
  auto policy = std::make_shared<FixedPolicy>(AdmitDecision::NotEnrolled);
  store.policy = policy;
  store.tombstones.insert("internal:/reborn");
  CommitOpts opts = CommitFixture::strict();
  opts.validate_schema = false;
  // A destroyed subject is made anew only by a genesis commit.
  auto genesis = [&](Commit c, const Agent& signer) {
    c.is_genesis = true;
    return resign(std::move(c), signer);
  };
  // Refused at the rights step: no parent grants mallory anything.
  Agent mallory = Agent::generate();
  Commit refused = genesis(
      change("/reborn", mallory, std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(owned))), mallory);
  ASSERT_FALSE(store.apply_commit(refused, opts).has_value());
  EXPECT_TRUE(store.tombstones.contains("internal:/reborn"));
  EXPECT_TRUE(policy->enrolled.empty());

  Commit accepted = genesis(
      change("/reborn", alice, std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(owned))), alice);
  auto response = store.apply_commit(accepted, opts);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_FALSE(store.tombstones.contains("internal:/reborn"));
  // The new resource lives in its parent's drive: the parent itself.
  EXPECT_EQ(response->resource_after->get(std::string(urls::DRIVE))->get().to_string(), "internal:/owned");
  EXPECT_EQ(policy->enrolled, (std::vector<std::string>{"internal:/owned"}));

  // A change of an existing resource in an unenrolled drive is refused with the policy's words.
  Commit later = change("/reborn", alice, kName, Value::string("x"));
  EXPECT_EQ(store.apply_commit(later, opts).error().message,
            "Drive internal:/owned is not enrolled for sync on this node.");
  policy->decision = AdmitDecision::OverQuota;
  EXPECT_EQ(store.apply_commit(later, opts).error().message,
            "Drive internal:/owned has reached its storage quota on this node.");
}

// Putting a resource under a parent, or into a drive other than its
// parent's (or, without a parent, its own), takes the right to append
// there, as creating a child there does.
TEST_F(Validation, MovesNeedTheAppendRightWhereTheyGo) {
  CommitOpts opts = CommitFixture::strict();
  opts.validate_schema = false;
  Agent mallory = Agent::generate("mallory");
  store.put(*mallory.to_resource());
  const Value into_owned = Value::quillet_url(Subject::from_raw(owned));
  auto writable_by = [&](std::string subject, const Agent& agent) {
    auto made = store.apply_commit(
        change(subject, node, std::string(urls::WRITE), Value::from_texts({agent.subject.to_string()})), CommitOpts{});
    ASSERT_TRUE(made.has_value()) << made.error().message;
  };
  writable_by("/his", mallory);
  writable_by("/hers", alice);
  const std::string refusal = "Unauthorized. No " + vocab("/properties/append") + " right has been found for " +
                              mallory.subject.to_string() + " in this resource or its parents";

  // Mallory may edit his resource, but not move it under alice's folder or
  // into it as a drive.
  for (const auto& property : {std::string(urls::PARENT), std::string(urls::DRIVE)}) {
    auto moved = store.apply_commit(resign(change("/his", mallory, property, into_owned), mallory), opts);
    ASSERT_FALSE(moved.has_value()) << property;
    EXPECT_EQ(moved.error().message, refusal) << property;
    EXPECT_FALSE(store.get_resource(Subject::from_raw("/his"))->get(property).has_value()) << property;
  }
  // Nor, keeping his resource under a parent of his own, name her folder as
  // its drive.
  writable_by("/his-part", mallory);
  ASSERT_TRUE(store.apply_commit(change("/his-part", node, std::string(urls::PARENT),
                                        Value::quillet_url(Subject::from_raw("/his"))), CommitOpts{}));
  auto redrived = store.apply_commit(
      resign(change("/his-part", mallory, std::string(urls::DRIVE), into_owned), mallory), opts);
  ASSERT_FALSE(redrived.has_value());
  EXPECT_EQ(redrived.error().message, refusal);
  EXPECT_FALSE(store.get_resource(Subject::from_raw("/his-part"))->get(urls::DRIVE).has_value());
  // Nor make a new resource without parent that names her folder as its drive.
  CommitBuilder planted(Subject::from_raw("placeholder"));
  planted.set_value(kName, Value::string("planted"));
  planted.set_value(std::string(urls::DRIVE), into_owned);
  auto created = store.apply_commit(commit::create_did_with_cert(planted, mallory, store, std::nullopt).value(), opts);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().message, refusal);

  // Alice, who may write her folder, moves her own resource into it.
  auto moved = store.apply_commit(change("/hers", alice, std::string(urls::PARENT), into_owned), opts);
  ASSERT_TRUE(moved.has_value()) << moved.error().message;
  EXPECT_EQ(moved->resource_after->get(std::string(urls::DRIVE))->get().to_string(), "internal:/owned");
}

// The store's own policy admits every drive; only the public agent may not
// enrol one.
TEST(OpenPolicyTest, AdmitsEveryDriveAndRefusesOnlyThePublicAgent) {
  const OpenPolicy policy;
  EXPECT_EQ(policy.admit_decision("quillet:drive:x"), AdmitDecision::Admit);
  EXPECT_TRUE(policy.admit_drive_write("quillet:drive:x"));
  EXPECT_TRUE(policy.may_enroll_drive("quillet:drive:x", ForAgent::sudo()));
  EXPECT_TRUE(policy.may_enroll_drive("quillet:drive:x", ForAgent::agent_subject(Subject::from_raw("/agents/a"))));
  EXPECT_FALSE(policy.may_enroll_drive("quillet:drive:x", ForAgent::public_agent()));
  EXPECT_EQ(policy.not_enrolled_message("quillet:drive:x"), "Drive quillet:drive:x is not enrolled for sync on this node.");
}

TEST_F(Validation, CausalityGuardRefusesAnUnseededDocumentAndAcceptsReplays) {
  CommitOpts guarded;
  guarded.causality_guard = true;
  // The stored value has been written several times, so a first write from
  // a fresh document loses under last-writer-wins.
  for (const char* value : {"a", "b", "c", "stored"})
    ASSERT_TRUE(store.apply_commit(change(owned, node, kName, Value::string(value)), CommitOpts{}).has_value());

  QuilletCrdtDoc fresh;
  ASSERT_TRUE(fresh.set_property(kName, Value::string("mine")).has_value());
  fresh.commit_with_message("fresh");
  CommitBuilder builder(Subject::from_raw(owned));
  builder.set_crdt_update(fresh.export_snapshot());
  Resource blank(owned);
  Commit unseeded = commit::sign(builder, alice, store, blank).value();
  auto refused = store.apply_commit(unseeded, guarded);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message.starts_with("The commit's CRDT update produced no state changes"))
      << refused.error().message;
  EXPECT_NE(refused.error().message.find("dropped=[\"" + kName + ": sent"), std::string::npos);
  // Without the guard the same commit "succeeds" while changing nothing.
  ASSERT_TRUE(store.apply_commit(unseeded, CommitOpts{}).has_value());
  EXPECT_EQ(store.get_resource(Subject::from_raw(owned))->get(kName)->get(), Value::string("stored"));

  // A commit seeded from the store applies; sending it again is an idempotent replay.
  Commit seeded = change(owned, alice, kName, Value::string("seeded"));
  ASSERT_TRUE(store.apply_commit(seeded, guarded).has_value());
  EXPECT_TRUE(store.apply_commit(seeded, guarded).has_value());
  EXPECT_EQ(store.get_resource(Subject::from_raw(owned))->get(kName)->get(), Value::string("seeded"));
}

TEST_F(Validation, CausalityGuardRefusesUpdatesThatWaitForMissingOperations) {
  QuilletCrdtDoc doc;
  ASSERT_TRUE(doc.set_property(kName, Value::string("one")).has_value());
  doc.commit_with_message("one");
  const auto first = doc.oplog_vv_map();
  ASSERT_TRUE(doc.set_property(kName, Value::string("two")).has_value());
  doc.commit_with_message("two");
  CommitBuilder builder(Subject::from_raw("/waiting"));
  builder.set_crdt_update(doc.export_updates_since(first));
  Resource blank("/waiting");
  CommitOpts guarded;
  guarded.causality_guard = true;
  auto refused = store.apply_commit(commit::sign(builder, alice, store, blank).value(), guarded);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message.ends_with("subject=internal:/waiting")) << refused.error().message;
}

TEST_F(Validation, SelfCertifyingGenesisAndItsRepeat) {
  CommitBuilder builder(Subject::from_raw("new"));
  builder.set_value(kName, Value::string("first"));
  Commit genesis = commit::create_did_with_cert(builder, alice, store, std::nullopt).value();
  auto created = store.apply_commit(genesis, CommitFixture::strict());
  ASSERT_TRUE(created.has_value()) << created.error().message;
  // The creator is entered in the write list of a self-certifying resource.
  EXPECT_EQ(created->resource_after->get(std::string(urls::WRITE))->get().to_subjects().value(),
            std::vector<std::string>{alice.subject.to_string()});
  EXPECT_EQ(commit::repeat_genesis_is_mergeable(genesis), Result<bool>(true));
  Commit foreign = genesis;
  foreign.signer = Agent::generate().subject;
  EXPECT_EQ(commit::repeat_genesis_is_mergeable(foreign), Result<bool>(false));
  // A certificate of the subject but a body that is not the subject's signature is not the genesis.
  Commit tampered = genesis;
  tampered.subject = Subject::from_raw("quillet:" + std::string(86, 'B'));
  EXPECT_FALSE(commit::check_signature(tampered, store).has_value());
}

// A property's genesis may be sent again by anybody who may add to its parent,
// but one that changes more than the identity it re-derives is an edit.
TEST_F(Validation, RepeatedPropertyGenesisThatChangesMoreNeedsTheWriteRight) {
  Resource onto("/onto");
  ASSERT_TRUE(onto.set_unsafe(vocab("/properties/append"), Value::from_texts({vocab("/agents/publicAgent")})));
  store.put(onto);
  const std::string datatype = vocab("/datatypes/string");
  const std::string id = property_identity::property_id("internal:/onto", "colour", datatype).value();
  auto genesis_by = [&](const Agent& signer, int description_writes) {
    QuilletCrdtDoc doc;
    EXPECT_TRUE(doc.set_property(urls::PARENT, Value::quillet_url(Subject::from_raw("/onto"))));
    EXPECT_TRUE(doc.set_property(urls::SHORTNAME, Value::slug("colour")));
    EXPECT_TRUE(doc.set_property(urls::DATATYPE_PROP, Value::quillet_url(Subject::from_raw(datatype))));
    doc.commit_with_message("fields");
    // Later changes win under last-writer-wins; each write is a change of its own.
    for (int i = 0; i < description_writes; ++i) {
      EXPECT_TRUE(doc.set_property(urls::DESCRIPTION, Value::string("changed " + std::to_string(i))));
      doc.commit_with_message("description");
    }
    CommitBuilder builder(Subject::from_raw(id));
    builder.is_genesis = true;
    builder.set_crdt_update(doc.export_snapshot());
    Resource blank(id);
    return commit::sign(builder, signer, store, blank).value();
  };
  CommitOpts opts = CommitFixture::strict();
  opts.validate_schema = false;
  auto created = store.apply_commit(genesis_by(alice, 0), opts);
  ASSERT_TRUE(created.has_value()) << created.error().message;
  Agent bob = Agent::generate("bob");
  EXPECT_TRUE(store.apply_commit(genesis_by(bob, 0), opts).has_value());
  auto edit = store.apply_commit(genesis_by(bob, 5), opts);
  ASSERT_FALSE(edit.has_value());
  EXPECT_EQ(edit.error().message, "Unauthorized. No " + vocab("/properties/write") + " right has been found for " +
                                      bob.subject.to_string() + " in this resource or its parents");
}

TEST(CommitIdentity, PropertyIdentityCannotChange) {
  Resource before("quillet:prop:" + std::string(64, 'a'));
  ASSERT_TRUE(before.set_unsafe(std::string(urls::PARENT), Value::quillet_url(Subject::from_raw("did:qd:onto"))));
  ASSERT_TRUE(before.set_unsafe(std::string(urls::SHORTNAME), Value::slug("colour")));
  ASSERT_TRUE(before.set_unsafe(std::string(urls::DATATYPE_PROP), Value::quillet_url(Subject::from_raw(vocab("/datatypes/string")))));
  Resource after = before;
  ASSERT_TRUE(after.set_unsafe(std::string(urls::PARENT), Value::quillet_url(Subject::from_raw("quillet:onto"))));
  ASSERT_TRUE(after.set_unsafe(std::string(urls::DESCRIPTION), Value::string("free to change")));
  EXPECT_TRUE(commit::check_property_identity_unchanged(after, before).has_value());
  ASSERT_TRUE(after.remove_propval(urls::SHORTNAME).has_value());
  EXPECT_EQ(commit::check_property_identity_unchanged(after, before).error().message,
            "Cannot change the shortname of property " + before.subject().to_string() +
                ": a property's identity cannot change");
  PropVals missing{{std::string(urls::PARENT), Value::string("p")}};
  EXPECT_EQ(commit::verify_property_genesis("quillet:prop:x", missing).error().message,
            "Property quillet:prop:x has no shortname; its ID is derived from parent, shortname and datatype");
  EXPECT_TRUE(commit::is_content_addressed_id("did:qd:lens:" + std::string(64, '0')));
  EXPECT_FALSE(commit::is_content_addressed_id("quillet:commit:abc"));
}

}  // namespace
}  // namespace quillet
