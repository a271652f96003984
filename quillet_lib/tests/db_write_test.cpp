// The write paths on a real store file: commits end to end with their
// envelope, index and search rows; whole-resource writes; removal with
// children and tombstones; the private drive; creating and importing.
#include <set>

#include "db_support.hpp"
#include "log/capture.hpp"
#include "quillet/commits/envelopes.hpp"
#include "quillet/jsonqd/json_qd_parse.hpp"
#include "quillet/store/populate.hpp"

namespace quillet::testing {
namespace {

// Index and search writes as rows a test can read back: "+subject property"
// and "-subject property" in prop_val_sub_index, the subject in search_docs_v2.
class RecordingIndexer : public DbIndexer {
 public:
  // The value of the atom is not part of the key, so two atoms of one subject and property share
  // one row. The row is only queued on ops, so it is written together with the caller's other
  // operations or not at all.
  Status add_atom_to_index(Db&, const Atom& atom, const Resource&, std::vector<db::Operation>& ops) override {
    ops.push_back(db::Operation::insert(db::Tree::PropValSubIndex, atom.subject.pure_id() + " " + atom.property, ""));
    return {};
  }
  Status remove_atom_from_index(Db&, const Atom& atom, const Resource&, std::vector<db::Operation>& ops) override {
    // The refusal comes before anything is queued, so a caller that meets it has to give up the
    // whole batch to stay consistent.
    if (refuse_removal) return fail("index refused");
    ops.push_back(db::Operation::remove(db::Tree::PropValSubIndex, atom.subject.pure_id() + " " + atom.property));
    return {};
  }
  // The key is the pure id with a fixed value, so indexing a subject again writes the same row
  // instead of a second one.
  Status index_resource(Db&, const Resource& r, std::vector<db::Operation>& ops) override {
    ops.push_back(db::Operation::insert(db::Tree::SearchDocsV2, r.subject().pure_id(), "doc"));
    return {};
  }
  // The subject is used as the key exactly as given, so it matches a row of index_resource only
  // when it is already a pure id.
  Status unindex_subject(Db&, std::string_view subject, std::vector<db::Operation>& ops) override {
    ops.push_back(db::Operation::remove(db::Tree::SearchDocsV2, std::string(subject)));
    return {};
  }
  // The fixture keeps a shared pointer to the indexer, so a test can switch this on and off while
  // the store is using it.
  bool refuse_removal = false;
};

// Takes what is queued and does not wait for more, so events must have been sent before the call.
// A second call returns only what came after the first.
std::vector<DbEvent> drain(channel::Broadcast<DbEvent>::Receiver& events) {
  std::vector<DbEvent> out;
  while (auto e = events.try_recv()) out.push_back(std::move(*e));
  return out;
}

// Tests whether the row exists and ignores its value, because the index rows above are stored with
// an empty value. A failed read also answers false.
bool has_row(Db& db, db::Tree tree, const std::string& key) {
  auto row = db.kv()->get(tree, key);
  return row && *row;
}

struct DbWrite : DbFixture {
  std::shared_ptr<RecordingIndexer> indexer = std::make_shared<RecordingIndexer>();
  std::string drive;

  // The indexer goes in before the schema and the drive are written, so their rows pass through it
  // too. A failed assertion here keeps the test body from running.
  void SetUp() override {
    DbFixture::SetUp();
    db->set_indexer(indexer);
    seed_schema(*db);
    auto made = db->ensure_private_drive();
    ASSERT_TRUE(made.has_value()) << made.error().message;
    drive = *made;
  }
  // A fatal assertion needs a function that returns void, so a failure is only recorded here and
  // the caller goes on with an empty subject.
  std::string create(std::string_view parent, std::string_view name) {
    auto subject = db->create_resource(vocab("/classes/Folder"), parent, name);
    EXPECT_TRUE(subject.has_value()) << subject.error().message;
    return subject.value_or("");
  }
};

TEST_F(DbWrite, CommitsAppliedEndToEnd) {
  // Subscribing after SetUp keeps the events of the schema and the drive out, so exactly one event
  // is expected for the creation.
  auto events = db->subscribe();
  const std::string notes = create(drive, "notes");
  // The creation: record, snapshot, genesis commit record; its atoms indexed.
  auto read = db->get_resource(Subject::from_raw(notes));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->get(vocab("/properties/name"))->get().to_string(), "notes");
  EXPECT_EQ(read->get(urls::DRIVE)->get().to_string(), drive);
  EXPECT_EQ(read->get(urls::PARENT)->get().to_string(), drive);
  EXPECT_TRUE(read->get(urls::GENESIS).has_value());
  EXPECT_TRUE(read->crdt().has_value());
  EXPECT_TRUE(has_row(*db, db::Tree::CrdtSnapshots, notes));
  EXPECT_TRUE(has_row(*db, db::Tree::PropValSubIndex, notes + " " + vocab("/properties/name")));
  EXPECT_TRUE(has_row(*db, db::Tree::SearchDocsV2, notes));
  auto created = drain(events);
  ASSERT_EQ(created.size(), 1u);
  const auto& changed = std::get<ResourceChanged>(created[0]);
  EXPECT_TRUE(changed.created && changed.from_commit);
  EXPECT_EQ(changed.subject.to_string(), notes);

  // An edit: the envelope and the new index rows in one batch, no commit record.
  const std::size_t stored_before = db->all_resources(true).size();
  ASSERT_TRUE(read->set_unsafe(vocab("/properties/description"), Value::string("my notes")).has_value());
  auto saved = read->save(*db);
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  // The count was taken after the creation, so it already includes the genesis commit record; an
  // equal count means the edit stored no further resource.
  EXPECT_EQ(db->all_resources(true).size(), stored_before);
  auto envelopes = envelopes::envelopes(*db, notes);
  ASSERT_FALSE(envelopes.empty());
  // The newest envelope is the last in the list, and the signature ties it to the commit that was
  // just saved.
  EXPECT_EQ(envelopes.back().signature, *saved->commit.signature);
  EXPECT_TRUE(has_row(*db, db::Tree::PropValSubIndex, notes + " " + vocab("/properties/description")));
  // Read back from the store and not from the edited object, so this shows what was written. The
  // value was set under the vocab path and is found under the constant, so both name the same
  // property.
  EXPECT_EQ(db->get_resource(Subject::from_raw(notes))->get(urls::DESCRIPTION)->get().to_string(), "my notes");
  auto edited = drain(events);
  ASSERT_EQ(edited.size(), 1u);
  EXPECT_FALSE(std::get<ResourceChanged>(edited[0]).created);
  EXPECT_TRUE(std::get<ResourceChanged>(edited[0]).from_commit);

  // A commit that changes the write right stores its commit record.
  ASSERT_TRUE(read->set_unsafe(std::string(urls::WRITE), Value::from_texts({"quillet:agent:someone"})).has_value());
  // The same object is saved a second time without being read again from the store.
  auto rights = read->save(*db);
  ASSERT_TRUE(rights.has_value()) << rights.error().message;
  EXPECT_TRUE(db->has_resource_locally(rights->commit_resource.subject().pure_id()));
}

// D/P/C/G: P may not go under its child or grandchild, where the subtree
// would be a loop of parents its drive no longer reaches; under a sibling it
// may.
TEST_F(DbWrite, AFolderCannotMoveUnderItsOwnDescendant) {
  // The tree is drive > P > C > G, with S beside P under the drive.
  const std::string p = create(drive, "P");
  const std::string c = create(p, "C");
  const std::string g = create(c, "G");
  const std::string sibling = create(drive, "S");
  // Reads P afresh for each attempt, so a parent refused in one round is not carried into the
  // next.
  auto move = [&](const std::string& under) {
    auto read = db->get_resource(Subject::from_raw(p)).value();
    EXPECT_TRUE(read.set_unsafe(std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(under))));
    return read.save(*db);
  };
  // C has P as its direct parent, while from G the way up is G, C, P, so the second round fails
  // only if the check follows more than one step.
  for (const std::string& under : {c, g}) {
    auto refused = move(under);
    ASSERT_FALSE(refused.has_value()) << under;
    EXPECT_EQ(refused.error().message, "Cannot move " + p + " under " + under + ": that lies inside " + p +
                                           " itself, which would become its own ancestor and be cut off from its "
                                           "drive");
    // The stored parent is still the drive, so the refused save left the record as it was.
    EXPECT_EQ(db->get_resource(Subject::from_raw(p))->get(urls::PARENT)->get().to_string(), drive);
  }
  auto moved = move(sibling);
  ASSERT_TRUE(moved.has_value()) << moved.error().message;
  EXPECT_EQ(db->get_resource(Subject::from_raw(p))->get(urls::PARENT)->get().to_string(), sibling);
}

TEST_F(DbWrite, ExtendersVetoBeforeAndAreLoggedAfter) {
  const std::string notes = create(drive, "notes");
  // Wraps a fixed outcome as a commit hook that ignores its arguments. The same helper serves the
  // hook that runs before a commit and the one that runs after it; the position in ClassExtender
  // decides which.
  auto commit_hook = [](Status outcome) {
    return std::make_shared<const std::function<Status(Storelike&, const Commit&, const Resource&)>>(
        [outcome](Storelike&, const Commit&, const Resource&) { return outcome; });
  };
  // The hook sits in the fourth position, where its failure stops the commit. It applies here
  // because create makes resources of the Folder class.
  ASSERT_TRUE(db->add_class_extender(ClassExtender{"veto", {vocab("/classes/Folder")}, {},
                                                   commit_hook(fail("not today"))})
                  .has_value());
  auto read = db->get_resource(Subject::from_raw(notes));
  ASSERT_TRUE(read->set_unsafe(std::string(urls::DESCRIPTION), Value::string("x")).has_value());
  // Copied after the creation and just before the save, so the comparison below covers every table
  // and would show even a partly written commit.
  const FileRows before = all_rows(*db->kv());
  auto refused = read->save(*db);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "not today");
  EXPECT_EQ(all_rows(*db->kv()), before);

  // Registered under the same name, this one takes the place of the first; if both stayed, the
  // next save would still be refused with "not today". Its hook is in the fifth position, after
  // the commit.
  ASSERT_TRUE(db->add_class_extender(ClassExtender{"veto", {vocab("/classes/Folder")}, {}, {},
                                                   commit_hook(fail("too late"))})
                  .has_value());
  logging::CaptureSink capture;
  auto saved = read->save(*db);
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  auto lines = capture.find("after_commit extender failed; the commit is saved and still succeeds");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("error"), "too late");
  EXPECT_EQ(lines[0].field("extender"), "veto");
}

TEST_F(DbWrite, RemovalTakesChildrenAndLeavesTombstones) {
  const std::string a = create(drive, "a");
  const std::string a1 = create(a, "a1");
  const std::string b = create(drive, "b");
  // Subscribed after the three creations, so only removals reach this receiver.
  auto events = db->subscribe();
  const FileRows before = all_rows(*db->kv());

  // A failure anywhere in the walk leaves everything as it was.
  indexer->refuse_removal = true;
  // The error of the indexer comes back unchanged, and the rows and events checked next show that
  // nothing had been written or sent before it.
  EXPECT_EQ(db->remove_resource(Subject::from_raw(a)).error().message, "index refused");
  EXPECT_EQ(all_rows(*db->kv()), before);
  EXPECT_TRUE(drain(events).empty());
  indexer->refuse_removal = false;
  EXPECT_EQ(db->remove_resource(Subject::from_raw("quillet:missing")).error().message,
            "Resource quillet:missing could not be deleted, because it was not found in the store.");

  // Only the drive is named; a, a1 and b go with it because their chains of parents lead to it.
  ASSERT_TRUE(db->remove_resource(Subject::from_raw(drive)).has_value());
  std::vector<std::string> order;
  for (const auto& event : drain(events)) {
    const auto& destroyed = std::get<ResourceDestroyed>(event);
    EXPECT_FALSE(destroyed.from_commit);
    ASSERT_TRUE(destroyed.drive.has_value());
    // This holds for the drive's own event too: it names itself as its drive.
    EXPECT_EQ(destroyed.drive->to_string(), drive);
    order.push_back(destroyed.subject.to_string());
  }
  // Pre-order: the drive first, each child's subtree before its next sibling.
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], drive);
  // Gives the position of a subject in the order of events. Which of a and b comes first is left
  // open: drive, a, a1, b and drive, b, a, a1 both pass, but a1 has to follow a directly.
  auto at = [&](const std::string& s) { return std::find(order.begin(), order.end(), s) - order.begin(); };
  EXPECT_EQ(at(a1), at(a) + 1);
  // The record, the snapshot and the search row have to go for each of the four, with a tombstone
  // in their place.
  for (const auto& s : {drive, a, a1, b}) {
    EXPECT_FALSE(db->has_resource_locally(s)) << s;
    EXPECT_FALSE(has_row(*db, db::Tree::CrdtSnapshots, s)) << s;
    EXPECT_FALSE(has_row(*db, db::Tree::SearchDocsV2, s)) << s;
    EXPECT_TRUE(db->has_tombstone(s)) << s;
  }
}

TEST_F(DbWrite, DestroyCommitRemovesTheSubtreeInOneBatch) {
  const std::string a = create(drive, "a");
  const std::string a1 = create(a, "a1");
  auto events = db->subscribe();
  auto read = db->get_resource(Subject::from_raw(a));
  // Goes through a signed commit, unlike remove_resource in the test above, which shows in the
  // order and content of the events.
  auto destroyed = read->destroy(*db);
  ASSERT_TRUE(destroyed.has_value()) << destroyed.error().message;
  EXPECT_FALSE(db->has_resource_locally(a));
  EXPECT_FALSE(db->has_resource_locally(a1));
  EXPECT_TRUE(db->has_tombstone(a) && db->has_tombstone(a1));
  auto sent = drain(events);
  ASSERT_EQ(sent.size(), 2u);
  // Here the child is reported before its parent, the reverse of the order in remove_resource. The
  // commit names only the parent, so the child's event is not marked as coming from a commit.
  const auto& child = std::get<ResourceDestroyed>(sent[0]);
  EXPECT_EQ(child.subject.to_string(), a1);
  EXPECT_FALSE(child.from_commit);
  const auto& self = std::get<ResourceDestroyed>(sent[1]);
  EXPECT_EQ(self.subject.to_string(), a);
  EXPECT_TRUE(self.from_commit);
  EXPECT_EQ(self.drive->to_string(), drive);
  ASSERT_TRUE(self.commit.has_value());
  // The event carries the commit as text, so its signature is searched for inside it.
  EXPECT_NE(self.commit->find(*destroyed->commit.signature), std::string::npos);
}

// Works on a plain list of operations and needs no store, hence no fixture.
TEST(DbWrites, SearchRowsAreLeftOutOfADeferredList) {
  std::vector<db::Operation> ops;
  for (db::Tree tree : {db::Tree::ResourcesV3, db::Tree::SearchPostingsV2, static_cast<db::Tree>(3),
                        db::Tree::SearchTrigramsV2, db::Tree::SearchDocsV2})
    ops.push_back(db::Operation::insert(tree, "k", "v"));
  // Of the five operations, those at 1, 3 and 4 go to search tables and are dropped; 0 and 2 stay,
  // in their old order.
  const std::vector<db::Operation> kept{ops[0], ops[2]};
  EXPECT_EQ(db::without_search_writes(ops), kept);
}

TEST_F(DbWrite, WholeResourceWrites) {
  Resource r("https://example.test/thing");
  ASSERT_TRUE(r.set_unsafe(vocab("/properties/name"), Value::string("thing")).has_value());
  auto events = db->subscribe();
  // No commit is involved here, yet the index row, the snapshot and one event are still expected.
  ASSERT_TRUE(db->add_resource(r).has_value());
  EXPECT_TRUE(has_row(*db, db::Tree::PropValSubIndex, "https://example.test/thing " + vocab("/properties/name")));
  EXPECT_TRUE(has_row(*db, db::Tree::CrdtSnapshots, "https://example.test/thing"));
  auto sent = drain(events);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(std::get<ResourceChanged>(sent[0]).from_commit);
  // The resource was stored just above, so with the last argument false the write is refused.
  EXPECT_EQ(db->add_resource_opts(r, false, true, false).error().message,
            "Failed to add: 'https://example.test/thing', already exists, should not be overwritten.");

  // Without the index update only the record and the snapshot are written.
  Resource other("https://example.test/other");
  ASSERT_TRUE(other.set_unsafe(vocab("/properties/name"), Value::string("o")).has_value());
  ASSERT_TRUE(db->add_resource_opts(other, false, false, true).has_value());
  EXPECT_FALSE(has_row(*db, db::Tree::PropValSubIndex, "https://example.test/other " + vocab("/properties/name")));

  // Identifier subjects keep their drive hint in did_mapping, legacy
  // references are stored canonical, and the crdtUpdate stays out of the map.
  Resource hinted("quillet:abc?drive=quillet:d");
  // The parent is given in the legacy did:qd form and is expected back below as quillet:p.
  ASSERT_TRUE(hinted.set_unsafe(std::string(urls::PARENT), Value::quillet_url(Subject::from_raw("did:qd:p"))).has_value());
  ASSERT_TRUE(db->add_resource_opts(hinted, false, false, true).has_value());
  // The key is the subject without its query, and the value is the drive taken from that query.
  EXPECT_EQ(db->kv()->get(db::Tree::DidMapping, "quillet:abc").value(), "quillet:d");
  auto stored = db->get_propvals("quillet:abc");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->at(std::string(urls::PARENT)).to_string(), "quillet:p");
  EXPECT_FALSE(stored->contains(std::string(urls::CRDT_UPDATE)));
  // Asked for in the legacy form and without a hint, the resource is still found, and its drive
  // hint is filled in from the stored mapping.
  auto shallow = db->get_resource_shallow(Subject::from_raw("did:qd:abc"));
  ASSERT_TRUE(shallow.has_value());
  EXPECT_EQ(shallow->subject().drive_hint(), "quillet:d");
}

TEST_F(DbWrite, PrivateDriveIsMadeOnceAndNeedsAPrivateKey) {
  auto first = db->get_resource(Subject::from_raw(drive));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->get(vocab("/properties/name"))->get().to_string(), "My drive");
  EXPECT_EQ(first->get(urls::DESCRIPTION)->get().to_string(), "Your private drive.");
  const std::string me = db->get_default_agent()->subject.to_string();
  // Each right reads as exactly the agent's subject, so no one else is listed.
  EXPECT_EQ(first->get(urls::READ)->get().to_string(), me);
  EXPECT_EQ(first->get(urls::WRITE)->get().to_string(), me);
  const FileRows before = all_rows(*db->kv());
  // A repeated call returns the same subject and writes nothing, so it can be made at each start.
  EXPECT_EQ(db->ensure_private_drive().value(), drive);
  EXPECT_EQ(all_rows(*db->kv()), before);

  // The drive already exists in the store, but its subject is derived from the private key, so an
  // agent made from the public key alone gets an error and not the existing drive.
  db->set_default_agent(*Agent::new_from_public_key(db->get_default_agent()->public_key));
  EXPECT_EQ(db->ensure_private_drive().error().message, "Cannot derive a private drive without a private key");
}

TEST_F(DbWrite, AgentsFromSecretsAndTheirKeysStayOutOfFileAndLog) {
  // The capture starts before either key exists, so it sees each log line that could contain one.
  logging::CaptureSink capture;
  Agent traveller = Agent::generate("traveller");
  // This store does not hold that drive. Loading the secret still succeeds and makes it the active
  // drive; its absence is only logged.
  traveller.initial_drive = Subject::from_raw("quillet:a-drive-that-lives-on-another-device");
  auto secret = traveller.build_secret();
  ASSERT_TRUE(secret.has_value());
  ASSERT_TRUE(db->load_agent_from_secret(*secret).has_value());
  EXPECT_EQ(db->get_default_agent()->subject, traveller.subject);
  EXPECT_EQ(db->get_active_drive(), "quillet:a-drive-that-lives-on-another-device");
  EXPECT_TRUE(db->has_stored_resource(traveller.subject));
  // The log line shows just the first 30 characters of the subject, so it ends at "lives-on-".
  EXPECT_EQ(capture.find("Drive quillet:a-drive-that-lives-on- from secret does not exist locally — needs sync "
                         "from another device")
                .size(),
            1u);
  // Setup puts a new agent in place of the traveller, so the loop below has a second, different
  // key to look for.
  ASSERT_TRUE(db->setup("fresh").has_value());
  const Agent fresh = *db->get_default_agent();
  ASSERT_TRUE(db->has_resource_locally(*db->private_drive_subject()));
  // Neither private key is in any row of the file or in any log line.
  for (const auto& key : {*traveller.private_key, *fresh.private_key}) {
    for (const auto& [where, value] : all_rows(*db->kv())) EXPECT_EQ(value.find(key), std::string::npos);
    for (const auto& line : capture.lines()) EXPECT_EQ(line.message.find(key), std::string::npos);
  }
}

TEST_F(DbWrite, CreatingAndImporting) {
  // Two creations differ; a further drive value wins and the parent is not read.
  const std::string one = create(drive, "same");
  const std::string two = create(drive, "same");
  // Parent, class and name are equal, so the subject must depend on something more than these.
  EXPECT_NE(one, two);
  // The extra values are applied over the defaults: the given drive stands although the parent
  // cannot be read, and "renamed" replaces "pinned".
  auto pinned = db->create_resource(vocab("/classes/Folder"), "quillet:unreadable", "pinned",
                                    {{std::string(urls::DRIVE), Value::quillet_url(Subject::from_raw(drive))},
                                     {vocab("/properties/name"), Value::string("renamed")}});
  ASSERT_TRUE(pinned.has_value()) << pinned.error().message;
  auto read = db->get_resource(Subject::from_raw(*pinned));
  EXPECT_EQ(read->get(urls::DRIVE)->get().to_string(), drive);
  EXPECT_EQ(read->get(vocab("/properties/name"))->get().to_string(), "renamed");
  // An unreadable parent gives no drive.
  auto orphan = db->create_resource(vocab("/classes/Folder"), "quillet:unreadable", "orphan");
  ASSERT_TRUE(orphan.has_value());
  EXPECT_FALSE(db->get_resource(Subject::from_raw(*orphan))->get(urls::DRIVE).has_value());

  // Importing: values read by their property's datatype; merging twice changes nothing.
  const std::string document = R"([{"@id":"https://example.test/doc","https://quillet.dev/properties/name":"doc",
      "https://quillet.dev/properties/isA":["https://quillet.dev/classes/Folder"]}])";
  // The property is stored first so that the import can learn from it that name holds a string.
  Property name{std::nullopt, DataType::Kind::String, "name", vocab("/properties/name"), "A name.", std::nullopt};
  ASSERT_TRUE(db->add_resource_opts(*name.to_resource(), false, false, true).has_value());
  ParseOpts merge;
  merge.save_mode = SaveMode::FillMissing;
  auto first = db->import(document, merge);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  const FileRows after_first = all_rows(*db->kv());
  // The second import has to succeed as well: finding nothing to fill in is not an error.
  ASSERT_TRUE(db->import(document, merge).has_value());
  EXPECT_EQ(all_rows(*db->kv()), after_first);
  auto doc = db->get_resource(Subject::from_raw("https://example.test/doc"));
  ASSERT_TRUE(doc.has_value()) << doc.error().message;
  // The JSON array becomes a list of resources and not plain JSON, because the datatype of isA
  // decides how it is read.
  EXPECT_EQ(doc->get(urls::IS_A)->get().kind(), Value::Kind::ResourceArray);
  EXPECT_EQ(parse::parse_json_qd_string("[]", *db, merge)->size(), 0u);
  // An object without an @id has no subject to be stored under, so the import fails.
  EXPECT_FALSE(db->import("{\"no-id\":1}", merge).has_value());
}

}  // namespace
}  // namespace quillet::testing
