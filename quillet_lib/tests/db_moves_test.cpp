// Moving resources between drives on a real store file: everything below a
// moved folder comes along, the old drive's rights no longer reach it, and
// the watched queries of both drives follow, by a signed commit and by a
// local save alike, also after the store is opened again.
#include <algorithm>

#include "commit_support.hpp"
#include "db_support.hpp"
#include "quillet/commits/commits.hpp"
#include "quillet/rights/hierarchy.hpp"

namespace quillet::testing {
namespace {

const std::string kKind = vocab("/properties/mimetype");
const std::string kRank = vocab("/properties/filesize");

struct Moves : OpenedDbFixture {
  Agent bob = Agent::generate("bob");
  std::string private_drive;
  std::string shared_drive;

  void SetUp() override {
    OpenedDbFixture::SetUp();
    auto made = db->ensure_private_drive();
    ASSERT_TRUE(made.has_value()) << made.error().message;
    private_drive = *made;
    // A drive alice shares with bob, who may read and write all of it.
    const Value both = Value::from_texts({alice->subject.to_string(), bob.subject.to_string()});
    shared_drive = create({{std::string(urls::IS_A), Value::from_texts({std::string(urls::DRIVE_CLASS)})},
                           {std::string(urls::WRITE), both},
                           {std::string(urls::READ), both}});
  }

  // A new resource alice signs, with every check on.
  std::string create(std::vector<std::pair<std::string, Value>> fields) {
    CommitBuilder builder(Subject::from_raw("placeholder"));
    for (auto& [property, value] : fields) builder.set_value(std::move(property), std::move(value));
    auto genesis = commit::create_did_with_cert(std::move(builder), *alice, *db, std::nullopt);
    EXPECT_TRUE(genesis.has_value()) << genesis.error().message;
    auto applied = db->apply_commit(*genesis, CommitFixture::strict());
    EXPECT_TRUE(applied.has_value()) << applied.error().message;
    return genesis->subject.to_string();
  }
  std::string folder(const std::string& parent, std::vector<std::pair<std::string, Value>> fields = {}) {
    fields.emplace_back(std::string(urls::IS_A), Value::from_texts({vocab("/classes/Folder")}));
    fields.emplace_back(vocab("/properties/name"), Value::string("folder"));
    fields.emplace_back(std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(parent)));
    return create(std::move(fields));
  }

  // A change of one property signed by `agent` and applied with every check on.
  Result<CommitResponse> signed_change(const std::string& subject, const Agent& agent, std::string property,
                                       Value value) {
    Resource current = db->get_resource(Subject::from_raw(subject)).value();
    CommitBuilder builder(current.subject());
    builder.set_value(std::move(property), std::move(value));
    auto commit = commit::sign(std::move(builder), agent, *db, current);
    if (!commit) return std::unexpected(commit.error());
    return db->apply_commit(std::move(*commit), CommitFixture::strict());
  }

  // The two ways a move is written.
  void move(const std::string& subject, const std::string& parent, bool locally) {
    const Value into = Value::quillet_url(Subject::from_raw(parent));
    if (!locally) {
      auto moved = signed_change(subject, *alice, std::string(urls::PARENT), into);
      ASSERT_TRUE(moved.has_value()) << moved.error().message;
      return;
    }
    Resource current = db->get_resource(Subject::from_raw(subject)).value();
    ASSERT_TRUE(current.set_unsafe(std::string(urls::PARENT), into).has_value());
    auto saved = current.save(*db);
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
  }

  std::string drive_of(const std::string& subject) {
    auto read = db->get_resource(Subject::from_raw(subject));
    if (!read) return "(" + read.error().message + ")";
    auto drive = read->get(urls::DRIVE);
    return drive ? drive->get().to_string() : "(none)";
  }

  // Those of `subjects` that the index lists under the drive property's value `drive`.
  std::vector<std::string> naming(const std::string& drive, const std::vector<std::string>& subjects) {
    std::size_t count = 0;
    std::vector<std::string> out = listed(*db, Query::new_prop_val(std::string(urls::DRIVE), drive), count);
    std::erase_if(out, [&](const std::string& subject) { return !std::ranges::count(subjects, subject); });
    std::sort(out.begin(), out.end());
    return out;
  }

  // The members of a watched query in one drive, and its count.
  std::pair<std::vector<std::string>, std::size_t> in_drive(const std::string& drive, Query q) {
    q.drive = Subject::from_raw(drive);
    std::size_t count = 0;
    std::vector<std::string> out = listed(*db, q, count);
    std::sort(out.begin(), out.end());
    return {out, count};
  }
};

Query folders() {
  Query q;
  q.property = std::string(urls::IS_A);
  q.value = Value::quillet_url(Subject::from_raw(vocab("/classes/Folder")));
  q.sort_by = vocab("/properties/name");  // a sorted query is kept per drive
  return q;
}

Query alphas_by_rank() {
  Query q;
  q.property = kKind;
  q.value = Value::string("alpha");
  q.sort_by = kRank;
  return q;
}

std::vector<std::string> sorted(std::vector<std::string> subjects) {
  std::sort(subjects.begin(), subjects.end());
  return subjects;
}

// Alice moves her folder, with its child and grandchild, from the drive she
// shares with bob into her private drive, and back.
TEST_F(Moves, AMovedFolderTakesItsSubtreeAndItsQueriesAlong) {
  for (const bool locally : {false, true}) {
    SCOPED_TRACE(locally ? "local save" : "signed commit");
    const std::string top = folder(shared_drive, {{kKind, Value::string("alpha")}, {kRank, Value::integer(2)}});
    const std::string child = folder(top, {{kKind, Value::string("alpha")}, {kRank, Value::integer(1)}});
    const std::string grandchild = folder(child);
    const std::vector<std::string> subtree = sorted({top, child, grandchild});
    const std::vector<std::string> alphas{child, top};
    // Watched before the move.
    EXPECT_EQ(in_drive(shared_drive, folders()).first, subtree);
    EXPECT_EQ(in_drive(shared_drive, alphas_by_rank()).first, sorted(alphas));
    EXPECT_EQ(in_drive(private_drive, folders()).second, 0u);
    EXPECT_EQ(naming(shared_drive, subtree), subtree);

    move(top, private_drive, locally);
    if (HasFatalFailure()) return;
    for (int opened = 0; opened < 2; ++opened) {
      SCOPED_TRACE(opened ? "after reopening" : "before reopening");
      for (const auto& subject : subtree) EXPECT_EQ(drive_of(subject), private_drive) << subject;
      EXPECT_EQ(in_drive(shared_drive, folders()), (std::pair{std::vector<std::string>{}, std::size_t{0}}));
      EXPECT_EQ(in_drive(shared_drive, alphas_by_rank()).second, 0u);
      EXPECT_EQ(in_drive(private_drive, folders()), (std::pair{subtree, subtree.size()}));
      auto page = alphas_by_rank();
      page.drive = Subject::from_raw(private_drive);
      std::size_t count = 0;
      EXPECT_EQ(listed(*db, page, count), (std::vector<std::string>{child, top}));
      // The index rows that name a drive name the new one.
      EXPECT_EQ(naming(shared_drive, subtree), std::vector<std::string>{});
      EXPECT_EQ(naming(private_drive, subtree), subtree);
      // Bob's rights in the shared drive reach nothing of it any more.
      for (const auto& subject : subtree) {
        const Resource read = db->get_resource(Subject::from_raw(subject)).value();
        EXPECT_FALSE(hierarchy::check_read(*db, read, ForAgent::agent_subject(bob.subject)).has_value()) << subject;
        EXPECT_FALSE(hierarchy::check_write(*db, read, ForAgent::agent_subject(bob.subject)).has_value()) << subject;
      }
      auto edited = signed_change(child, bob, vocab("/properties/name"), Value::string("bob was here"));
      ASSERT_FALSE(edited.has_value());
      EXPECT_EQ(edited.error().kind, QuilletErrorType::UnauthorizedError) << edited.error().message;
      reopen();
    }

    // And back: the shared drive lists them again, the private one no more.
    move(top, shared_drive, locally);
    if (HasFatalFailure()) return;
    for (const auto& subject : subtree) EXPECT_EQ(drive_of(subject), shared_drive) << subject;
    EXPECT_EQ(in_drive(private_drive, folders()).second, 0u);
    EXPECT_EQ(in_drive(shared_drive, folders()), (std::pair{subtree, subtree.size()}));
    EXPECT_EQ(naming(private_drive, subtree), std::vector<std::string>{});
    auto edited = signed_change(child, bob, vocab("/properties/name"), Value::string("bob was here"));
    EXPECT_TRUE(edited.has_value()) << edited.error().message;
    auto gone = db->get_resource(Subject::from_raw(top))->destroy(*db);
    ASSERT_TRUE(gone.has_value()) << gone.error().message;
  }
}

}  // namespace
}  // namespace quillet::testing
