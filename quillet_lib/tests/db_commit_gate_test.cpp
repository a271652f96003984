// Commits that reach a store before what they were made on: each case makes
// a short history on one store and delivers it to a fresh one in an order
// that puts a commit first whose genesis, new parent or ordering it lacks.
// The store must end as creation order leaves it, and no order may give a
// signer a right it never had. Held commits survive a reopen, are bounded,
// and are dropped with a warning once they wait too long.
#include <functional>

#include "delivery_support.hpp"
#include "quillet/sync/ws_apply.hpp"

namespace quillet::testing {
namespace {

struct Signers {
  Agent alice = Agent::generate("alice");
  Agent bob = Agent::generate("bob");
  Agent carol = Agent::generate("carol");
};

struct Made {
  std::vector<Commit> commits;
  std::vector<std::string> drives;
  // The order the fault shows in, by index into `commits`.
  std::vector<std::size_t> order;
  // What must hold after that order, beside the same outcome as creation order.
  std::function<void(Db&)> check;
};

std::string text_of(Db& db, const std::string& subject, std::string_view property) {
  auto read = db.get_resource_shallow(Subject::from_raw(subject));
  if (!read) return "(absent)";
  auto value = read->get(property);
  return value ? value->get().to_string() : "(none)";
}

struct Case {
  const char* name;
  std::function<Made(History&, Signers&)> make;
  // Histories made afresh, with fresh keys: where the fault hangs on which
  // random signature sorts first, one try can miss it.
  int tries = 1;
};

// A drive alice shares with bob, and her private one.
std::pair<std::string, std::string> two_drives(History& h, Signers& s) {
  const std::string shared = h.drive(s.alice, {{std::string(urls::WRITE), refs({&s.alice, &s.bob})},
                                               {std::string(urls::READ), refs({&s.alice, &s.bob})}});
  const std::string mine = h.drive(s.alice, {{std::string(urls::WRITE), refs({&s.alice})},
                                             {std::string(urls::READ), refs({&s.alice})}});
  return {shared, mine};
}

// Bob edits r in the shared drive, alice takes his write away, and bob
// edits r again after that: the first edit stands and the second goes,
// whatever order they come in.
Made edits_around_revocation(History& h, Signers& s, std::vector<std::size_t> order) {
  auto [shared, mine] = two_drives(h, s);
  const std::string r = h.folder(s.alice, shared);
  h.apply(h.change(s.bob, r, {{kKind, Value::string("beta")}}));
  h.apply(h.change(s.alice, shared, {{std::string(urls::WRITE), refs({&s.alice})}}));
  h.commits.push_back(h.change(s.bob, r, {{kRank, Value::integer(4)}}));
  return Made{h.commits, {shared, mine}, std::move(order), [r](Db& db) {
                EXPECT_EQ(text_of(db, r, kKind), "beta");
                EXPECT_EQ(text_of(db, r, kRank), "(none)");
              }};
}

// A drive alice writes, where bob and carol may add.
std::string append_drive(History& h, Signers& s) {
  return h.drive(s.alice, {{std::string(urls::WRITE), refs({&s.alice})},
                           {std::string(urls::APPEND), refs({&s.bob, &s.carol})},
                           {std::string(urls::READ), refs({&s.alice, &s.bob, &s.carol})}});
}

// Bob's child of alice's folder in the shared drive, moved out to the drive
// before she destroys the folder (and, with `again`, makes it anew).
Made moved_out_before_destroy(History& h, Signers& s, bool again, std::vector<std::size_t> order) {
  auto [shared, mine] = two_drives(h, s);
  const std::string parent = h.folder(s.alice, shared);
  const std::string child = h.folder(s.bob, parent, {{kKind, Value::string("beta")}});
  h.apply(h.change(s.bob, child, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(shared))}}));
  h.apply(h.destroy(s.alice, parent));
  if (again) {
    const Commit first = h.commits[2];
    h.apply(h.again(s.alice, first));
  }
  return Made{h.commits, {shared, mine}, std::move(order), [child, shared](Db& db) {
                EXPECT_EQ(text_of(db, child, urls::PARENT), shared);
                EXPECT_EQ(text_of(db, child, kKind), "beta");
              }};
}

// Bob's child of alice's folder, which she removes and makes anew; with
// `late`, bob makes it after the removal, on a host that had not seen it.
// Delivered as: the new life, then the removal and the child (in the order
// signed last first), then the first life.
Made child_of_folder_made_anew(History& h, Signers& s, bool late) {
  auto [shared, mine] = two_drives(h, s);
  const std::string parent = h.folder(s.alice, shared);
  std::string child;
  if (!late) child = h.folder(s.bob, parent);
  h.apply(h.destroy(s.alice, parent));
  if (late)
    child = h.folder(s.bob, parent, {{std::string(urls::DRIVE), Value::quillet_url(Subject::from_raw(shared))}});
  const Commit first = h.commits[2];
  h.apply(h.again(s.alice, first));
  return Made{h.commits, {shared, mine}, {0, 1, 5, 4, 3, 2}, [child, parent](Db& db) {
                EXPECT_TRUE(db.has_resource_locally(parent));
                EXPECT_FALSE(db.has_resource_locally(child));
              }};
}

// Bob's folder under carol's lives three times: alice's record made in its
// second life goes with that life, which ends with carol's folder; the third
// life begins under the removed parent.
Made made_in_second_life(History& h, Signers& s, std::vector<std::size_t> order) {
  const std::string drive = append_drive(h, s);
  const std::string parent = h.folder(s.carol, drive);
  const std::string folder = h.folder(s.bob, parent);
  h.apply(h.destroy(s.bob, folder));
  const Commit first = h.commits[2];
  h.apply(h.again(s.bob, first));
  const std::string r = h.folder(s.alice, folder);
  h.apply(h.destroy(s.alice, parent));
  h.apply(h.again(s.bob, first));
  return Made{h.commits, {drive}, std::move(order), [folder, r](Db& db) {
                EXPECT_TRUE(db.has_resource_locally(folder));
                EXPECT_FALSE(db.has_resource_locally(r));
              }};
}

// Alice removes the folder her genesis `target_first` made and makes it
// anew, and moves her folder `moved` into that second life.
void into_second_life(History& h, Signers& s, const std::string& moved, Commit target_first) {
  const std::string target = target_first.subject.to_string();
  h.apply(h.destroy(s.alice, target));
  h.apply(h.again(s.alice, target_first));
  h.apply(h.change(s.alice, moved, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(target))}}));
}

// Alice's folder `moved`, moved into the second life of her folder
// `target`, goes with that life's removal and is made anew; `target` lives
// a third time (and, with `third_removed`, is removed again).
Made moved_into_second_life(History& h, Signers& s, bool third_removed, std::vector<std::size_t> order) {
  auto [shared, mine] = two_drives(h, s);
  const std::string moved = h.folder(s.alice, shared);
  const std::string target = h.folder(s.alice, shared);
  const Commit target_first = h.commits[3];
  into_second_life(h, s, moved, target_first);
  h.apply(h.destroy(s.alice, target));
  const Commit moved_first = h.commits[2];
  h.apply(h.again(s.alice, moved_first));
  h.apply(h.again(s.alice, target_first));
  if (third_removed) h.apply(h.destroy(s.alice, target));
  return Made{h.commits, {shared, mine}, std::move(order),
              [moved, shared](Db& db) { EXPECT_EQ(text_of(db, moved, urls::PARENT), shared); }};
}

// Alice's move of `folder` under `target`, which reaches other hosts only
// inside her next edit of the folder: that edit carries it.
void move_inside_edit(History& h, Signers& s, const std::string& folder, const std::string& target) {
  const Commit move =
      h.change(s.alice, folder, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(target))}});
  EXPECT_TRUE(h.origin->apply_commit(move, CommitFixture::strict()).has_value());
  h.apply(h.change(s.alice, folder, {{kKind, Value::string("beta")}}));
}

// Alice's record in her folder of the drive she shares with bob, once she
// has granted carol write on that drive.
struct Granted {
  std::string shared, mine, folder, r;
};

Granted granted_record(History& h, Signers& s) {
  auto [shared, mine] = two_drives(h, s);
  const std::string folder = h.folder(s.alice, shared);
  const std::string r = h.folder(s.alice, folder, {{kKind, Value::string("beta")}});
  h.apply(h.change(s.alice, shared, {{std::string(urls::WRITE), refs({&s.alice, &s.bob, &s.carol})}}));
  return {shared, mine, folder, r};
}

// Carol's folder below alice's folder of the append drive, which alice
// moves into her private drive, where only carol's own folder lets carol
// add, and carol's record made in it there.
struct MovedFolder {
  std::string mine, drive, parent, folder, r;
};

MovedFolder made_in_moved_folder(History& h, Signers& s, std::vector<std::pair<std::string, Value>> fields) {
  const std::string mine = h.drive(s.alice, {{std::string(urls::WRITE), refs({&s.alice})},
                                             {std::string(urls::READ), refs({&s.alice})}});
  const std::string drive = append_drive(h, s);
  const std::string parent = h.folder(s.alice, drive);
  const std::string folder = h.folder(s.carol, parent);
  h.apply(h.change(s.alice, folder, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(mine))}}));
  const std::string r = h.folder(s.carol, folder, std::move(fields));
  return {mine, drive, parent, folder, r};
}

// Bob's folder, made in the drive where bob and carol may add, holds
// alice's folder (moved there by carol, granted write on the shared drive)
// when alice moves it into the shared drive and carol removes it; alice then
// makes a record under her removed folder, which stands in the shared drive,
// and bob makes his folder anew where it was first.
Made made_after_grantee_removal(History& h, Signers& s, std::vector<std::size_t> order) {
  auto [shared, mine] = two_drives(h, s);
  const std::string drive = append_drive(h, s);
  const std::string outer = h.folder(s.alice, drive);
  const std::string folder = h.folder(s.alice, shared);
  h.apply(h.change(s.alice, shared, {{std::string(urls::WRITE), refs({&s.alice, &s.bob, &s.carol})}}));
  const std::string above = h.folder(s.bob, outer);
  const Commit first = h.commits[6];
  h.apply(h.change(s.carol, folder, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(above))}}));
  h.apply(h.change(s.alice, above, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(shared))}}));
  h.apply(h.destroy(s.carol, above));
  const std::string r =
      h.folder(s.alice, folder, {{std::string(urls::DRIVE), Value::quillet_url(Subject::from_raw(shared))}});
  h.apply(h.again(s.bob, first));
  return Made{h.commits, {shared, mine, drive}, std::move(order), [r, folder, above](Db& db) {
                EXPECT_TRUE(db.has_resource_locally(r));
                EXPECT_EQ(text_of(db, r, urls::PARENT), folder);
                EXPECT_TRUE(db.has_resource_locally(above));
                EXPECT_FALSE(db.has_resource_locally(folder));
              }};
}

// Carol's folder, which she moves into alice's folder, and bob's record in
// it, which carol moves out (she writes her folder, and so the record; in
// the drive she may only add) before alice removes her folder; with
// `regranted`, carol changes her folder's writers in between. Delivered with
// the move of the record last.
Made moved_out_by_folder_writer(History& h, Signers& s, bool regranted) {
  const std::string drive = append_drive(h, s);
  const std::string removed = h.folder(s.alice, drive);
  const std::string folder = h.folder(s.carol, drive);
  const std::string r = h.folder(s.bob, folder);
  const std::string target = h.folder(s.alice, drive);
  h.apply(h.change(s.carol, folder, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(removed))}}));
  h.apply(h.change(s.carol, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(target))}}));
  if (regranted) h.apply(h.change(s.carol, folder, {{std::string(urls::WRITE), refs({&s.carol, &s.bob})}}));
  h.apply(h.destroy(s.alice, removed));
  std::vector<std::size_t> order{0, 1, 2, 3, 4, 5};
  for (std::size_t i = 7; i < h.commits.size(); ++i) order.push_back(i);
  order.push_back(6);
  return Made{h.commits, {drive}, std::move(order),
              [r, target](Db& db) { EXPECT_EQ(text_of(db, r, urls::PARENT), target); }};
}

// Alice's record, which she moves into bob's folder below carol's in the
// drive she shares, once she has taken back carol's write on that drive;
// carol, who may still write below her own folder, moves it on into the
// drive where she may add, before bob removes his folder.
Made moved_on_by_writer_above(History& h, Signers& s, std::vector<std::size_t> order) {
  auto [shared, mine, folder, r] = granted_record(h, s);
  const std::string drive = append_drive(h, s);
  const std::string above = h.folder(s.carol, shared);
  const std::string target = h.folder(s.bob, above);
  h.apply(h.change(s.alice, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(target))}}));
  h.apply(h.change(s.alice, shared, {{std::string(urls::WRITE), refs({&s.alice, &s.bob})}}));
  h.apply(h.change(s.carol, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(drive))}}));
  h.apply(h.destroy(s.bob, target));
  return Made{h.commits, {shared, mine, drive}, std::move(order),
              [r, drive](Db& db) { EXPECT_EQ(text_of(db, r, urls::PARENT), drive); }};
}

// Bob's folder in the drive alice shares with bob, once she has granted
// carol write on that drive and carol has removed the folder's first life:
// bob's genesis `first` has begun its second.
struct SecondLife {
  std::string shared, mine, folder;
  Commit first;
};

SecondLife granted_second_life(History& h, Signers& s) {
  auto [shared, mine] = two_drives(h, s);
  const std::string folder = h.folder(s.bob, shared);
  h.apply(h.change(s.alice, shared, {{std::string(urls::WRITE), refs({&s.alice, &s.bob, &s.carol})}}));
  h.apply(h.destroy(s.carol, folder));
  const Commit first = h.commits[2];
  h.apply(h.again(s.bob, first));
  return {shared, mine, folder, first};
}

// Carol's folder in bob's folder, where only his folder lets her add, and
// alice's record in it, made before bob moves his folder out of alice's and
// she removes hers; with `revoked`, bob takes back carol's write first, and
// carol, not having seen that, makes her folder all the same. Delivered with
// the removal before carol's folder and the move last.
Made made_below_kept_aside(History& h, Signers& s, bool revoked) {
  auto [shared, mine] = two_drives(h, s);
  const std::string parent = h.folder(s.alice, shared);
  const std::string folder = h.folder(s.bob, parent, {{std::string(urls::WRITE), refs({&s.bob, &s.carol})}});
  if (revoked) h.commits.push_back(h.change(s.bob, folder, {{std::string(urls::WRITE), refs({&s.bob})}}));
  const std::string made = h.folder(s.carol, folder);
  const std::string r = h.folder(s.alice, made);
  h.apply(h.change(s.bob, folder, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(shared))}}));
  h.apply(h.destroy(s.alice, parent));
  std::vector<std::size_t> order{0, 1, 2, 3, 7, 4, 5, 6};
  if (revoked) order = {0, 1, 2, 3, 4, 8, 5, 6, 7};
  return Made{h.commits, {shared, mine}, std::move(order), [folder, made, r, revoked](Db& db) {
                EXPECT_TRUE(db.has_resource_locally(folder));
                EXPECT_EQ(db.has_resource_locally(made), !revoked);
                EXPECT_EQ(db.has_resource_locally(r), !revoked);
              }};
}

// Carol's record in the second life of bob's folder of the drive alice
// shares, which alice removes: carol makes the record anew in the folder's
// third life and moves it out to the drive before alice removes that life
// too. Without `inner`, bob writes the record's folder again in its first
// life (a write its later move out, made on its genesis, may lose to where
// both meet); with it, carol moves the folder's third life into bob's folder
// of the drive where she may add, and makes a record below hers there in its
// new life, and bob makes the folder anew after its last removal.
struct ThirdLife {
  std::string shared, mine, open, r, inner;
};

ThirdLife made_anew_in_third_life(History& h, Signers& s, bool inner) {
  auto [shared, mine, folder, first] = granted_second_life(h, s);
  const std::string open = append_drive(h, s);
  const std::string r = h.folder(s.carol, folder);
  const Commit r_first = h.commits[7];
  if (!inner)
    h.apply(h.change(s.bob, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(folder))}}));
  h.apply(h.destroy(s.alice, folder));
  h.apply(h.again(s.bob, first));
  if (inner) {
    const std::string above = h.folder(s.bob, open);
    h.apply(h.change(s.carol, folder, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(above))}}));
  }
  h.apply(h.again(s.carol, r_first));
  std::string below;
  if (inner) below = h.folder(s.carol, r, {{kKind, Value::string("alpha")}});
  h.apply(h.change(s.carol, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(shared))}}));
  h.apply(h.destroy(s.alice, folder));
  if (inner) h.apply(h.again(s.bob, first));
  return {shared, mine, open, r, below};
}

// What follows bob's removal of the folder in moved_in_and_out: nothing, his
// making it anew, and then alice's edit from a second device on the state she
// made the record in.
enum class Afterwards : std::uint8_t { Nothing, MadeAnew, EditedOnOlder };

// Alice's record in her own drive, which she moves into bob's folder in the
// shared drive, and bob (who may not write her drive: only the folder lets
// him move it) moves on to the drive where he may add, before he removes the
// folder.
Made moved_in_and_out(History& h, Signers& s, Afterwards then, std::vector<std::size_t> order) {
  auto [shared, mine] = two_drives(h, s);
  const std::string drive = append_drive(h, s);
  const std::string folder = h.folder(s.bob, shared);
  const Commit first = h.commits[3];
  const std::string r = h.folder(s.alice, mine, {{kKind, Value::string("beta")}});
  const Bytes born = h.state_of(r);
  h.apply(h.change(s.alice, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(folder))}}));
  h.apply(h.change(s.bob, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(drive))}}));
  h.apply(h.destroy(s.bob, folder));
  if (then != Afterwards::Nothing) h.apply(h.again(s.bob, first));
  if (then == Afterwards::EditedOnOlder) h.apply(h.change(s.alice, r, {{kRank, Value::integer(4)}}, {}, born));
  return Made{h.commits, {shared, mine, drive}, std::move(order), [r, drive](Db& db) {
                EXPECT_EQ(text_of(db, r, urls::PARENT), drive);
                EXPECT_EQ(text_of(db, r, kKind), "beta");
              }};
}

// Bob's record in the shared drive, which alice moves into her folder below
// bob's of the drive where bob and carol may add, then into carol's folder
// there; carol, who may write the folder she made and only add to the drive,
// moves it on to alice's other folder below bob's before alice removes
// carol's folder and then the first (and, with `again`, carol makes her
// folder anew).
Made moved_on_before_removals(History& h, Signers& s, bool again, std::vector<std::size_t> order) {
  auto [shared, mine] = two_drives(h, s);
  const std::string drive = append_drive(h, s);
  const std::string folder = h.folder(s.carol, drive);
  const Commit first = h.commits[3];
  const std::string above = h.folder(s.bob, drive);
  const std::string before = h.folder(s.alice, above);
  const std::string r = h.folder(s.bob, shared, {{kKind, Value::string("beta")}});
  h.apply(h.change(s.alice, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(before))}}));
  const std::string target = h.folder(s.alice, above);
  h.apply(h.change(s.alice, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(folder))}}));
  h.apply(h.change(s.carol, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(target))}}));
  h.apply(h.change(s.carol, folder, {{kKind, Value::string("gamma")}}));
  h.apply(h.destroy(s.alice, folder));
  h.apply(h.destroy(s.alice, before));
  if (again) h.apply(h.again(s.carol, first));
  return Made{h.commits, {shared, mine, drive}, std::move(order), [r, target](Db& db) {
                EXPECT_EQ(text_of(db, r, urls::PARENT), target);
                EXPECT_EQ(text_of(db, r, kKind), "beta");
              }};
}

// What follows the removal of a folder's second life in
// made_after_second_removal: the folder's third life, and bob's removal of it
// after the record, or alice's making anew of the moved folder before it.
enum class AfterRemoval : std::uint8_t { ThirdLife, ThirdRemoved, MovedAnew };

// Alice's folder in the drive where bob and carol may add, moved into the
// second life of her folder in the drive she shares with bob (and, once
// granted, carol), which carol removes; bob makes a record below the moved
// folder after the folder's third life began. Delivered with the record made
// below the moved folder while it lives, and the second removal last.
Made made_after_second_removal(History& h, Signers& s, AfterRemoval after) {
  auto [shared, mine] = two_drives(h, s);
  const std::string open = append_drive(h, s);
  const std::string folder = h.folder(s.alice, shared);
  const Commit first = h.commits[3];
  const std::string moved = h.folder(s.alice, open);
  h.apply(h.change(s.alice, shared, {{std::string(urls::WRITE), refs({&s.alice, &s.bob, &s.carol})}}));
  h.apply(h.destroy(s.bob, folder));
  h.apply(h.again(s.alice, first));
  h.apply(h.change(s.alice, moved, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(folder))}}));
  h.apply(h.destroy(s.carol, folder));
  h.apply(h.again(s.alice, first));
  if (after == AfterRemoval::MovedAnew) h.apply(h.again(s.alice, h.commits[4]));
  // Bob may add to the drive he saw the folder in, not write it.
  const std::string r =
      h.folder(s.bob, moved, {{std::string(urls::DRIVE), Value::quillet_url(Subject::from_raw(open))}});
  std::vector<std::size_t> order{1, 8, 7, 5, 0, 4, 2, 11, 3, 10, 6, 9};
  if (after == AfterRemoval::ThirdRemoved) {
    h.apply(h.destroy(s.bob, folder));
    order.insert(order.begin() + 1, 12);
  }
  if (after == AfterRemoval::MovedAnew) order = {1, 2, 4, 10, 6, 8, 12, 3, 0, 11, 9, 7, 5};
  return Made{h.commits, {shared, mine, open}, std::move(order),
              [r, open](Db& db) { EXPECT_EQ(text_of(db, r, urls::DRIVE), open); }};
}

// Bob's folder in the drive he shares with alice, which alice moves into
// bob's folder made in the second life of carol's folder (below bob's own in
// the drive where bob and carol may add); carol removes her folder, and alice
// makes a record below the moved folder, which stands in the shared drive;
// bob makes his folder anew. At `stage` 1 carol makes her folder anew before
// alice's record, at 2 alice then removes bob's folder above it. Delivered
// with the removal and the move first, the first lives late.
Made made_after_parent_removal(History& h, Signers& s, int stage) {
  auto [shared, mine] = two_drives(h, s);
  const std::string open = append_drive(h, s);
  const std::string parent = h.folder(s.bob, open);
  const std::string above = h.folder(s.carol, parent);
  const Commit above_first = h.commits[4];
  h.apply(h.destroy(s.bob, above));
  const std::string moved = h.folder(s.bob, shared);
  h.apply(h.again(s.carol, above_first));
  const std::string folder = h.folder(s.bob, above);
  const Commit first = h.commits[8];
  h.apply(h.change(s.alice, moved, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(folder))}}));
  h.apply(h.destroy(s.carol, above));
  if (stage > 0) h.apply(h.again(s.carol, above_first));
  const std::string r =
      h.folder(s.alice, moved, {{std::string(urls::DRIVE), Value::quillet_url(Subject::from_raw(shared))}});
  h.apply(h.again(s.bob, first));
  std::vector<std::size_t> order{10, 9, 1, 2, 11, 4, 3, 6, 12, 8, 5, 7, 0};
  if (stage > 0) order = {10, 9, 1, 2, 12, 4, 3, 6, 13, 11, 8, 5, 7, 0};
  if (stage > 1) {
    h.apply(h.destroy(s.alice, parent));
    order.insert(order.end() - 3, 14);
  }
  return Made{h.commits, {shared, mine, open}, std::move(order),
              [r, shared](Db& db) { EXPECT_EQ(text_of(db, r, urls::DRIVE), shared); }};
}

// Alice's folder in her own drive, which she moves into the drive she
// shares with bob, and her record made in it there, which bob (who may not
// write her drive) moves out to the shared drive before she removes the
// folder (and, with `again`, makes it anew in her drive). With `inner`, the
// record lies in a folder of hers below the first, which she makes anew in
// the first's next life.
// With `appended`, bob moves the record instead into carol's folder below his
// own in the drive where bob and carol may add (made before alice's folder).
Made moved_out_of_moved_folder(History& h, Signers& s, bool again, std::vector<std::size_t> order,
                               bool inner = false, bool appended = false) {
  auto [shared, mine] = two_drives(h, s);
  std::vector<std::string> drives{shared, mine};
  std::string into = shared;
  if (appended) {
    drives.push_back(append_drive(h, s));
    into = h.folder(s.bob, drives.back());
  }
  const std::size_t first_at = h.commits.size();
  const std::string folder = h.folder(s.alice, mine);
  const std::string above = inner ? h.folder(s.alice, folder) : folder;
  h.apply(h.change(s.alice, folder, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(shared))}}));
  const std::string r = h.folder(s.alice, above, {{kKind, Value::string("beta")}});
  if (appended) into = h.folder(s.carol, into);
  h.apply(h.change(s.bob, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(into))}}));
  h.apply(h.destroy(s.alice, folder));
  if (again) {
    const Commit first = h.commits[first_at];
    const Commit above_first = h.commits[first_at + 1];
    h.apply(h.again(s.alice, first));
    if (inner) h.apply(h.again(s.alice, above_first));
  }
  return Made{h.commits, std::move(drives), std::move(order), [r, into](Db& db) {
                EXPECT_EQ(text_of(db, r, urls::PARENT), into);
                EXPECT_EQ(text_of(db, r, kKind), "beta");
              }};
}

// What befalls carol's folder in made_below_taken_life besides its move:
// nothing (MadeAfter), bob makes his removed folder anew (RemovedAgain), or
// carol edits it from a second device on its state before the move
// (EditedOnOlder).
enum class TakenLife : std::uint8_t { MadeAfter, RemovedAgain, EditedOnOlder };

// Carol's folder in the drive where bob and carol may add, moved into bob's
// folder there by a move that reaches other hosts only inside her later edit
// of it; carol makes a record below it, alice removes bob's folder, makes a
// record below carol's, and carol makes her folder anew. Delivered with the
// new lives first and that edit last.
Made made_below_taken_life(History& h, Signers& s, TakenLife what) {
  const std::string drive = append_drive(h, s);
  const std::string removed = h.folder(s.bob, drive);
  const Commit removed_first = h.commits[1];
  const std::string folder = h.folder(s.carol, drive);
  const Commit first = h.commits[2];
  const Bytes older = h.state_of(folder);
  const Commit into =
      h.change(s.carol, folder, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(removed))}});
  EXPECT_TRUE(h.origin->apply_commit(into, CommitFixture::strict()).has_value());
  h.apply(h.change(s.carol, folder, {{kKind, Value::string("beta")}}));
  if (what == TakenLife::EditedOnOlder) h.apply(h.change(s.carol, folder, {{kRank, Value::integer(9)}}, {}, older));
  const std::string below = h.folder(s.carol, folder);
  h.apply(h.destroy(s.alice, removed));
  const std::string r =
      h.folder(s.alice, below, {{std::string(urls::DRIVE), Value::quillet_url(Subject::from_raw(drive))}});
  std::vector<std::size_t> order{6, 2, 7, 4, 1, 5, 0, 3};
  if (what == TakenLife::RemovedAgain) {
    h.apply(h.again(s.bob, removed_first));
    order = {7, 6, 2, 8, 4, 1, 5, 0, 3};
  }
  if (what == TakenLife::EditedOnOlder) order = {6, 0, 5, 4, 7, 8, 1, 3, 2};
  h.apply(h.again(s.carol, first));
  return Made{h.commits, {drive}, std::move(order),
              [r, drive](Db& db) { EXPECT_EQ(text_of(db, r, urls::DRIVE), drive); }};
}

// Carol's record in her folder, which she moved under bob's, moved out to the
// drive by bob, whom only his folder lets move it, before alice removes his
// folder (and carol's with it) and carol makes hers anew; with
// `edited_on_older`, carol edits her folder on its state before that move
// before she makes the record.
Made moved_out_of_earlier_life(History& h, Signers& s, bool edited_on_older, std::vector<std::size_t> order) {
  const std::string drive = append_drive(h, s);
  const std::string above = h.folder(s.bob, drive);
  const std::string folder = h.folder(s.carol, drive);
  const Commit first = h.commits[2];
  const Bytes older = h.state_of(folder);
  h.apply(h.change(s.carol, folder, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(above))}}));
  if (edited_on_older) h.apply(h.change(s.carol, folder, {{kRank, Value::integer(9)}}, {}, older));
  const std::string r = h.folder(s.carol, folder, {{kKind, Value::string("beta")}});
  h.apply(h.change(s.bob, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(drive))}}));
  h.apply(h.destroy(s.alice, above));
  h.apply(h.again(s.carol, first));
  return Made{h.commits, {drive}, std::move(order), [r, drive](Db& db) {
                EXPECT_EQ(text_of(db, r, urls::PARENT), drive);
                EXPECT_EQ(text_of(db, r, kKind), "beta");
              }};
}

// Alice's record in her folder, which she moves from her open drive into the
// shared one and grants carol write there; carol moves the record out to the
// open drive, where she may add, before alice removes the folder (and, with
// `again`, makes it anew in the open drive). With `carried`, the folder's
// move reaches other hosts only inside alice's next edit of it.
Made moved_out_by_grantee(History& h, Signers& s, bool again, bool carried, std::vector<std::size_t> order) {
  auto [shared, mine] = two_drives(h, s);
  const std::string open = append_drive(h, s);
  const std::string folder = h.folder(s.alice, open);
  const Commit first = h.commits[3];
  const Commit move =
      h.change(s.alice, folder, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(shared))}});
  if (!carried) {
    h.apply(move);
  } else {
    EXPECT_TRUE(h.origin->apply_commit(move, CommitFixture::strict()).has_value());
    h.apply(h.change(s.alice, folder, {{kRank, Value::integer(1)}}));
  }
  h.apply(h.change(s.alice, shared, {{std::string(urls::WRITE), refs({&s.alice, &s.bob, &s.carol})}}));
  const std::string r = h.folder(s.alice, folder, {{kKind, Value::string("alpha")}});
  h.apply(h.change(s.carol, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(open))}}));
  h.apply(h.destroy(s.alice, folder));
  if (again) h.apply(h.again(s.alice, first));
  return Made{h.commits, {shared, mine, open}, std::move(order), [r, open](Db& db) {
                EXPECT_EQ(text_of(db, r, urls::PARENT), open);
                EXPECT_EQ(text_of(db, r, kKind), "alpha");
              }};
}

// Alice's record in her folder in the open drive, which she moves into bob's
// folder in the shared drive and then on into carol's folder in the open
// drive, removing each folder after the record left it. Delivered with both
// removals before the record's first move, and that move last.
Made moved_on_from_removed_folders(History& h, Signers& s) {
  auto [shared, mine] = two_drives(h, s);
  const std::string open = append_drive(h, s);
  const std::string folder = h.folder(s.alice, open);
  const std::string holder = h.folder(s.bob, open);
  const std::string r = h.folder(s.alice, folder, {{kKind, Value::string("beta")}});
  const std::string between = h.folder(s.bob, shared);
  const std::string last = h.folder(s.carol, holder);
  h.apply(h.change(s.alice, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(between))}}));
  h.apply(h.destroy(s.alice, folder));
  h.apply(h.change(s.alice, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(last))}}));
  h.apply(h.destroy(s.alice, between));
  return Made{h.commits, {shared, mine, open}, {5, 10, 3, 7, 6, 9, 11, 4, 0, 1, 2, 8}, [r, last](Db& db) {
                EXPECT_EQ(text_of(db, r, urls::PARENT), last);
                EXPECT_EQ(text_of(db, r, kKind), "beta");
              }};
}

// Alice's folder of her private drive, and bob's folder below two of hers
// in the drive where bob and carol may add: moved below his, hers is one he
// may write.
struct BelowBob {
  std::string mine, drive, folder, above;
};

BelowBob folder_and_bobs(History& h, Signers& s) {
  const std::string mine = h.drive(s.alice, {{std::string(urls::WRITE), refs({&s.alice})},
                                             {std::string(urls::READ), refs({&s.alice})}});
  const std::string drive = append_drive(h, s);
  const std::string outer = h.folder(s.alice, drive);
  const std::string inner = h.folder(s.alice, outer);
  const std::string folder = h.folder(s.alice, mine);
  const std::string above = h.folder(s.bob, inner);
  return {mine, drive, folder, above};
}

// Carol's folder, which alice moves into her folder of folder_and_bobs, and
// that folder, which she moves below bob's; bob removes it, alice makes it
// anew in her drive, carol makes a record under her removed folder, and
// alice (with `moved_below`, once she has moved the folder's next life below
// that record) removes the folder again.
Made made_below_first_life(History& h, Signers& s, bool moved_below, std::vector<std::size_t> order) {
  auto [mine, drive, folder, above] = folder_and_bobs(h, s);
  const Commit first = h.commits[4];
  const std::string moved = h.folder(s.carol, drive);
  h.apply(h.change(s.alice, moved, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(folder))}}));
  h.apply(h.change(s.alice, folder, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(above))}}));
  // Bob may write the folder only as its first life lay, below his.
  h.apply(h.destroy(s.bob, folder));
  h.apply(h.again(s.alice, first));
  // Carol may add to the drive: made under the removed folder, it stands.
  const std::string r =
      h.folder(s.carol, moved, {{std::string(urls::DRIVE), Value::quillet_url(Subject::from_raw(drive))}});
  if (moved_below)
    h.apply(h.change(s.alice, folder, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(r))}}));
  h.apply(h.destroy(s.alice, folder));
  return Made{h.commits, {mine, drive}, std::move(order), [r, drive](Db& db) {
                EXPECT_TRUE(db.has_resource_locally(r));
                EXPECT_EQ(text_of(db, r, urls::DRIVE), drive);
              }};
}

// Alice's folder in bob's, moved into her folder `above`, which she moves
// into carol's; carol removes the folder, bob makes a record below it (on a
// host that had not seen the removal), carol edits `above` and removes it,
// and alice makes it anew in the drive.
Made made_below_removed_in_earlier_life(History& h, Signers& s, std::vector<std::size_t> order) {
  const std::string drive = append_drive(h, s);
  const std::string above = h.folder(s.alice, drive);
  const std::string bobs = h.folder(s.bob, drive);
  const std::string folder = h.folder(s.alice, bobs);
  h.apply(h.change(s.alice, folder, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(above))}}));
  // Carol writes her folder, and so what alice moves below it.
  const std::string carols = h.folder(s.carol, bobs);
  h.apply(h.change(s.alice, above, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(carols))}}));
  h.apply(h.destroy(s.carol, folder));
  const std::string r =
      h.folder(s.bob, folder, {{std::string(urls::DRIVE), Value::quillet_url(Subject::from_raw(drive))}});
  // An edit that writes nothing a judgement reads.
  h.apply(h.change(s.carol, above, {{kKind, Value::string("beta")}}));
  h.apply(h.destroy(s.carol, above));
  h.apply(h.again(s.alice, h.commits[1]));
  return Made{h.commits, {drive}, std::move(order),
              [r, drive](Db& db) { EXPECT_EQ(text_of(db, r, urls::DRIVE), drive); }};
}

// Alice's folder in her private drive, which she moves into carol's folder
// of the shared drive; bob, who may add to it only there, moves his record
// into it before alice removes carol's folder (and, with `again`, makes
// hers anew in her drive).
Made moved_into_folder_moved_away(History& h, Signers& s, bool again, std::vector<std::size_t> order) {
  auto [shared, mine] = two_drives(h, s);
  const std::string folder = h.folder(s.alice, mine);
  const Commit first = h.commits[2];
  const std::string r = h.folder(s.bob, shared);
  h.apply(h.change(s.alice, shared, {{std::string(urls::WRITE), refs({&s.alice, &s.bob, &s.carol})}}));
  const std::string above = h.folder(s.carol, shared);
  h.apply(h.change(s.alice, folder, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(above))}}));
  h.apply(h.change(s.bob, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(folder))}}));
  h.apply(h.destroy(s.alice, above));
  if (again) h.apply(h.again(s.alice, first));
  return Made{h.commits, {shared, mine}, std::move(order), [r, folder, mine, again](Db& db) {
                EXPECT_FALSE(db.has_resource_locally(r));
                EXPECT_EQ(text_of(db, folder, urls::PARENT), again ? mine : "(absent)");
              }};
}

// Alice's folder, moved from her private drive below bob's folder `top`
// in the append drive, with her folder and bob's below it; alice removes
// `top`, bob makes a record below his folder after that (on a host that had
// not seen the removal), and the folder (or, with `top_again`, `top`) is
// made anew.
Made made_after_top_removed(History& h, Signers& s, bool top_again, std::vector<std::size_t> order) {
  const std::string mine = h.drive(s.alice, {{std::string(urls::WRITE), refs({&s.alice})},
                                             {std::string(urls::READ), refs({&s.alice})}});
  const std::string open = append_drive(h, s);
  const std::string top = h.folder(s.bob, open);
  const std::string folder = h.folder(s.alice, mine);
  const std::string above = h.folder(s.alice, top);
  h.apply(h.change(s.alice, folder, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(above))}}));
  const std::string inner = h.folder(s.alice, folder);
  const std::string bobs = h.folder(s.bob, inner);
  h.apply(h.destroy(s.alice, top));
  const std::string r =
      h.folder(s.bob, bobs, {{std::string(urls::DRIVE), Value::quillet_url(Subject::from_raw(open))}});
  h.apply(top_again ? h.again(s.bob, h.commits[2]) : h.again(s.alice, h.commits[3]));
  return Made{h.commits, {mine, open}, std::move(order), [r, open](Db& db) {
                EXPECT_TRUE(db.has_resource_locally(r));
                EXPECT_EQ(text_of(db, r, urls::DRIVE), open);
              }};
}

// Bob's folder in the shared drive, which alice moves into her private one,
// granting bob write on it; bob removes it and makes it anew in the shared
// drive, where alice has let carol write; carol's folder made in that second
// life is moved by alice into her drive, and alice removes the folder before
// bob makes it a third time. Carol's folder stays in alice's drive.
Made made_in_second_of_three_lives(History& h, Signers& s, std::vector<std::size_t> order) {
  auto [shared, mine] = two_drives(h, s);
  const std::string folder = h.folder(s.bob, shared, {{kKind, Value::string("beta")}});
  const Commit first = h.commits[2];
  h.apply(h.change(s.alice, folder,
                   {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(mine))},
                    {std::string(urls::WRITE), refs({&s.bob})}}));
  h.apply(h.destroy(s.bob, folder));
  h.apply(h.change(s.alice, shared, {{std::string(urls::WRITE), refs({&s.alice, &s.bob, &s.carol})}}));
  h.apply(h.again(s.bob, first));
  const std::string r = h.folder(s.carol, folder, {{kKind, Value::string("beta")}});
  h.apply(h.change(s.alice, r,
                   {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(mine))},
                    {std::string(urls::WRITE), refs({&s.carol})}}));
  h.apply(h.destroy(s.alice, folder));
  h.apply(h.again(s.bob, first));
  return Made{h.commits, {shared, mine}, std::move(order), [r, mine](Db& db) {
                EXPECT_TRUE(db.has_resource_locally(r));
                EXPECT_EQ(text_of(db, r, urls::DRIVE), mine);
              }};
}

// Bob's folder in the drive, which he removes and makes anew; carol's folder
// made in its second life holds her record, which bob moves out into the
// drive before he removes the folder again. The record stays in the drive.
Made moved_out_of_second_life(History& h, Signers& s, std::vector<std::size_t> order) {
  const std::string drive = append_drive(h, s);
  const std::string folder = h.folder(s.bob, drive);
  const Commit first = h.commits[1];
  h.apply(h.destroy(s.bob, folder));
  h.apply(h.again(s.bob, first));
  const std::string carols = h.folder(s.carol, folder);
  const std::string r = h.folder(s.carol, carols);
  h.apply(h.change(s.bob, r,
                   {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(drive))},
                    {std::string(urls::WRITE), refs({&s.carol})}}));
  h.apply(h.destroy(s.bob, folder));
  return Made{h.commits, {drive}, std::move(order), [r, drive](Db& db) {
                EXPECT_TRUE(db.has_resource_locally(r));
                EXPECT_EQ(text_of(db, r, urls::DRIVE), drive);
              }};
}

// Bob's folder under carol's in the drive where they may add lives again
// from the same genesis after carol's folder is removed and made anew (with
// `first`, a host gets its first life too); alice's record made in that life
// is moved by carol under her folder before bob removes the life, and the
// folder lives a third time, which alice removes. The record stays.
Made moved_out_before_third_life(History& h, Signers& s, bool first, std::vector<std::size_t> order) {
  const std::string drive = append_drive(h, s);
  const std::string carols = h.folder(s.carol, drive);
  const Commit carols_first = h.commits.back();
  const std::string folder = h.folder(s.bob, carols);
  const Commit folder_first = h.commits.back();
  if (!first) h.commits.pop_back();
  h.apply(h.destroy(s.carol, carols));
  h.apply(h.again(s.carol, carols_first));
  h.apply(h.again(s.bob, folder_first));
  const std::string r = h.folder(s.alice, folder);
  h.apply(h.change(s.carol, r,
                   {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(carols))},
                    {std::string(urls::WRITE), refs({&s.alice})}}));
  h.apply(h.destroy(s.bob, folder));
  h.apply(h.again(s.bob, folder_first));
  h.apply(h.destroy(s.alice, folder));
  return Made{h.commits, {drive}, std::move(order), [r, carols](Db& db) {
                EXPECT_EQ(text_of(db, r, urls::PARENT), carols);
              }};
}

// Carol's folder below hers and bob's in the drive where bob and carol may
// add, which alice moves into the second life of her folder in her private
// drive before she removes that life; carol then makes a record under her
// removed folder, in the drive she saw it in, and alice makes her folder a
// third time, removes it and makes it a fourth.
Made made_below_folder_taken_with_second_life(History& h, Signers& s, std::vector<std::size_t> order) {
  const std::string mine = h.drive(s.alice, {{std::string(urls::WRITE), refs({&s.alice})},
                                             {std::string(urls::READ), refs({&s.alice})}});
  const std::string drive = append_drive(h, s);
  const std::string bobs = h.folder(s.bob, drive);
  const std::string target = h.folder(s.alice, mine);
  const Commit first = h.commits[3];
  h.apply(h.destroy(s.alice, target));
  h.apply(h.again(s.alice, first));
  const std::string above = h.folder(s.carol, bobs);
  const std::string folder = h.folder(s.carol, above);
  h.apply(h.change(s.alice, folder, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(target))}}));
  h.apply(h.destroy(s.alice, target));
  h.apply(h.again(s.alice, first));
  const std::string r =
      h.folder(s.carol, folder, {{std::string(urls::DRIVE), Value::quillet_url(Subject::from_raw(drive))}});
  h.apply(h.destroy(s.alice, target));
  h.apply(h.again(s.alice, first));
  return Made{h.commits, {mine, drive}, std::move(order), [r, drive](Db& db) {
                EXPECT_TRUE(db.has_resource_locally(r));
                EXPECT_EQ(text_of(db, r, urls::DRIVE), drive);
              }};
}

// Alice's folder `moved`, moved into bob's folder under carol's, goes with
// carol's removal; alice makes a record in it after that (in her drive, as
// its creation names it); carol's folder and bob's live again, and bob's
// is removed and made a third time.
Made moved_into_folder_taken_above(History& h, Signers& s, std::vector<std::size_t> order) {
  const std::string mine = h.drive(s.alice, {{std::string(urls::WRITE), refs({&s.alice})},
                                             {std::string(urls::READ), refs({&s.alice})}});
  const std::string drive = append_drive(h, s);
  const std::string moved = h.folder(s.alice, mine);
  const std::string carols = h.folder(s.carol, drive);
  const Commit carols_first = h.commits.back();
  const std::string bobs = h.folder(s.bob, carols);
  const Commit first = h.commits.back();
  h.apply(h.change(s.alice, moved, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(bobs))}}));
  h.apply(h.destroy(s.carol, carols));
  const std::string r =
      h.folder(s.alice, moved, {{std::string(urls::DRIVE), Value::quillet_url(Subject::from_raw(mine))}});
  h.apply(h.again(s.carol, carols_first));
  h.apply(h.again(s.bob, first));
  h.apply(h.destroy(s.carol, bobs));
  h.apply(h.again(s.bob, first));
  return Made{h.commits, {mine, drive}, std::move(order),
              [r, mine](Db& db) { EXPECT_EQ(text_of(db, r, urls::DRIVE), mine); }};
}

// Bob's and carol's folders in the drive where they may add, carol's moved
// into bob's, and the geneses that made them.
struct Nested {
  std::string drive, bobs, carols;
  Commit bobs_first, carols_first;
};

Nested carols_in_bobs(History& h, Signers& s) {
  Nested n;
  n.drive = append_drive(h, s);
  n.bobs = h.folder(s.bob, n.drive, {{kKind, Value::string("beta")}});
  n.bobs_first = h.commits.back();
  n.carols = h.folder(s.carol, n.drive, {{kKind, Value::string("alpha")}});
  n.carols_first = h.commits.back();
  h.apply(h.change(s.carol, n.carols, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(n.bobs))}}));
  return n;
}

// Carol's folder, moved into bob's, holds her folder `below` when alice
// removes bob's folder; alice then moves her folder `moved`, with bob's record
// in it, into `below`, removed by then, where it stands; bob (or, with
// `carol_again`, carol) makes his (her) folder anew.
Made moved_into_taken_folder(History& h, Signers& s, bool carol_again, std::vector<std::size_t> order) {
  const Nested n = carols_in_bobs(h, s);
  const std::string moved = h.folder(s.alice, n.drive, {{kKind, Value::string("beta")}});
  const std::string r = h.folder(s.bob, moved);
  const std::string below = h.folder(s.carol, n.carols);
  h.apply(h.destroy(s.alice, n.bobs));
  h.apply(h.change(s.alice, moved, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(below))}}));
  h.apply(carol_again ? h.again(s.carol, n.carols_first) : h.again(s.bob, n.bobs_first));
  return Made{h.commits, {n.drive}, std::move(order), [moved, below, r](Db& db) {
                EXPECT_EQ(text_of(db, moved, urls::PARENT), below);
                EXPECT_EQ(text_of(db, r, urls::PARENT), moved);
              }};
}

// Bob's folder below alice's folder of the shared drive, which bob removes
// (taking his folder with it) and alice makes anew; alice's record below
// bob's folder is made while it lies removed (or, with `in_next_life`, in
// the folder's next life, whose first genesis no host gets); then alice
// removes her folder and makes it anew, and bob makes his folder anew below
// it: the record went with an earlier life of bob's folder.
Made made_below_before_its_next_life(History& h, Signers& s, bool in_next_life, std::vector<std::size_t> order) {
  auto [shared, mine] = two_drives(h, s);
  const std::string parent = h.folder(s.alice, shared);
  const Commit parent_first = h.commits.back();
  const std::string folder = h.folder(s.bob, parent);
  const Commit folder_first = h.commits.back();
  // No host gets the first life of bob's folder where it lives again.
  if (in_next_life) h.commits.pop_back();
  h.apply(h.destroy(s.bob, parent));
  h.apply(h.again(s.alice, parent_first));
  if (in_next_life) h.apply(h.again(s.bob, folder_first));
  const std::string r =
      h.folder(s.alice, folder, {{std::string(urls::DRIVE), Value::quillet_url(Subject::from_raw(shared))}});
  h.apply(h.destroy(s.alice, parent));
  h.apply(h.again(s.alice, parent_first));
  h.apply(h.again(s.bob, folder_first));
  return Made{h.commits, {shared, mine}, std::move(order), [r, folder](Db& db) {
                EXPECT_TRUE(db.has_resource_locally(folder));
                EXPECT_FALSE(db.has_resource_locally(r));
              }};
}

// Bob's folder below his in the drive where bob and carol may add, which he
// moves into alice's folder made in the second life of his folder in the
// shared drive, before he removes that life; alice then makes a record
// below the moved folder (in the drive its creation names) and makes her
// folder anew, and (with `third`) bob makes his a third time before that.
Made made_below_folder_moved_into_second_life(History& h, Signers& s, bool third, std::vector<std::size_t> order) {
  const std::string shared = h.drive(s.alice, {{std::string(urls::WRITE), refs({&s.alice, &s.bob})},
                                               {std::string(urls::READ), refs({&s.alice, &s.bob, &s.carol})}});
  const std::string drive = append_drive(h, s);
  const std::string f = h.folder(s.bob, drive);
  const std::string g = h.folder(s.bob, f);
  const std::string folder = h.folder(s.bob, shared);
  const Commit first = h.commits.back();
  h.apply(h.destroy(s.alice, folder));
  h.apply(h.again(s.bob, first));
  const std::string k = h.folder(s.alice, folder);
  const Commit k_first = h.commits.back();
  h.apply(h.change(s.bob, g, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(k))}}));
  h.apply(h.destroy(s.bob, folder));
  const std::string r = h.folder(s.alice, g, {{std::string(urls::DRIVE), Value::quillet_url(Subject::from_raw(drive))}});
  if (third) h.apply(h.again(s.bob, first));
  h.apply(h.again(s.alice, k_first));
  return Made{h.commits, {shared, drive}, std::move(order), [r](Db& db) { EXPECT_TRUE(db.has_resource_locally(r)); }};
}

// Alice's folder in her private drive, which she moves below bob's folder of
// the shared drive, and her record made in it there; bob, who writes the
// record only while its folder lies in the shared drive, moves it out to
// alice's other folder there before she removes his folder and makes hers
// anew in her drive; with `edited_on_older`, alice edits her folder on its
// state before its move after bob's move.
Made moved_out_of_folder_moved_in(History& h, Signers& s, bool edited_on_older, std::vector<std::size_t> order) {
  auto [shared, mine] = two_drives(h, s);
  const std::string target = h.folder(s.alice, shared);
  const std::string bobs = h.folder(s.bob, shared);
  const std::string folder = h.folder(s.alice, mine);
  const Commit first = h.commits[4];
  const Bytes older = h.state_of(folder);
  const std::string inner = h.folder(s.alice, bobs);
  h.apply(h.change(s.alice, folder, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(inner))}}));
  const std::string r = h.folder(s.alice, folder);
  h.apply(h.change(s.bob, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(target))}}));
  if (edited_on_older) h.apply(h.change(s.alice, folder, {{kRank, Value::integer(9)}}, {}, older));
  h.apply(h.destroy(s.alice, bobs));
  h.apply(h.again(s.alice, first));
  return Made{h.commits, {shared, mine}, std::move(order), [r, target, shared](Db& db) {
                EXPECT_EQ(text_of(db, r, urls::PARENT), target);
                EXPECT_EQ(text_of(db, r, urls::DRIVE), shared);
              }};
}

// Alice's folder in her private drive, moved below bob's folder of the
// shared drive, with her record in it and bob's folder below that; alice
// removes bob's folder, bob makes a record below his (on a host that had not
// seen the removal), and bob's folder and then alice's are made anew.
Made made_below_moved_folder_taken(History& h, Signers& s, std::vector<std::size_t> order) {
  auto [shared, mine] = two_drives(h, s);
  const std::string bobs = h.folder(s.bob, shared, {{kKind, Value::string("beta")}});
  const Commit bobs_first = h.commits[2];
  const std::string folder = h.folder(s.alice, mine);
  const Commit first = h.commits[3];
  const std::string inner = h.folder(s.alice, bobs);
  h.apply(h.change(s.alice, folder, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(inner))}}));
  const std::string r = h.folder(s.alice, folder);
  const std::string below = h.folder(s.bob, r);
  h.apply(h.destroy(s.alice, bobs));
  const std::string x = h.folder(s.bob, below, {{kKind, Value::string("beta")},
                                                {std::string(urls::DRIVE), Value::quillet_url(Subject::from_raw(shared))}});
  h.apply(h.again(s.bob, bobs_first));
  h.apply(h.again(s.alice, first));
  return Made{h.commits, {shared, mine}, std::move(order), [x, shared](Db& db) {
                EXPECT_TRUE(db.has_resource_locally(x));
                EXPECT_EQ(text_of(db, x, urls::DRIVE), shared);
              }};
}

// Alice's folder, moved by bob into his folder, goes with the removal of
// the folder above both; a record made below hers after that removal stays
// while bob makes his folder anew (and, with `moved_on`, moves that life
// into another folder, which alice removes, and makes it anew again).
Made made_below_moved_into_replaced(History& h, Signers& s, bool moved_on, std::vector<std::size_t> order) {
  const std::string shared = h.drive(s.alice, {{std::string(urls::WRITE), refs({&s.alice, &s.bob})},
                                               {std::string(urls::READ), refs({&s.alice, &s.bob, &s.carol})}});
  const std::string drive = moved_on ? append_drive(h, s) : std::string();
  const std::string top = h.folder(s.bob, shared);
  const std::string a = h.folder(s.alice, top);
  const std::string p = h.folder(s.bob, top);
  const Commit first = h.commits.back();
  h.apply(h.change(s.bob, a, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(p))}}));
  h.apply(h.change(s.alice, shared, {{std::string(urls::WRITE), refs({&s.alice, &s.bob, &s.carol})}}));
  h.apply(h.destroy(s.carol, top));
  const std::string bobs = moved_on ? h.folder(s.bob, drive) : std::string();
  const std::string r = h.folder(moved_on ? s.bob : s.alice, a,
                                 {{std::string(urls::DRIVE), Value::quillet_url(Subject::from_raw(shared))}});
  h.apply(h.again(s.bob, first));
  if (moved_on) {
    h.apply(h.change(s.bob, p, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(bobs))}}));
    h.apply(h.destroy(s.alice, bobs));
    h.apply(h.again(s.bob, first));
  }
  std::vector<std::string> drives{shared};
  if (moved_on) drives.push_back(drive);
  return Made{h.commits, std::move(drives), std::move(order),
              [r](Db& db) { EXPECT_TRUE(db.has_resource_locally(r)); }};
}

// Alice's folder, moved below bob's record after the removal that took the
// record with the second life of his folder (made anew a third time since);
// with `child`, carol made a folder in alice's first.
Made moved_below_removed_life(History& h, Signers& s, bool child, std::vector<std::size_t> order) {
  const std::string drive = append_drive(h, s);
  const std::string top = h.folder(s.carol, drive);
  const std::string p = h.folder(s.bob, top);
  const Commit first = h.commits.back();
  const std::string x = h.folder(s.alice, top);
  h.apply(h.destroy(s.carol, p));
  std::string inner;
  if (child) inner = h.folder(s.carol, x);
  h.apply(h.again(s.bob, first));
  const std::string r = h.folder(s.alice, p);
  h.apply(h.destroy(s.bob, p));
  h.apply(h.change(s.alice, x, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(r))}}));
  h.apply(h.again(s.bob, first));
  return Made{h.commits, {drive}, std::move(order), [x, inner](Db& db) {
                EXPECT_TRUE(db.has_resource_locally(x));
                if (!inner.empty()) {
                  EXPECT_TRUE(db.has_resource_locally(inner));
                }
              }};
}

// Alice moves her folder f below m, in carol's folder c, where carol may
// move f on, out to g; then alice moves c below f. Delivered with the last
// move first: applied, the first move would put f below itself. With
// `edited`, carol edits c before the moves, and that comes after the last.
Made moved_below_each_other(History& h, Signers& s, bool edited) {
  const std::string drive = append_drive(h, s);
  const std::string f = h.folder(s.alice, drive);
  const std::string a = h.folder(s.alice, drive);
  const std::string g = h.folder(s.alice, drive);
  const std::string c = h.folder(s.carol, a);
  const std::string m = h.folder(s.alice, c);
  if (edited) h.apply(h.change(s.carol, c, {{kKind, Value::string("beta")}}));
  h.apply(h.change(s.alice, f, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(m))}}));
  h.apply(h.change(s.carol, f, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(g))}}));
  h.apply(h.change(s.alice, c, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(f))}}));
  std::vector<std::size_t> order{0, 1, 2, 3, 4, 5, 8, 6, 7};
  if (edited) order = {0, 1, 2, 3, 4, 5, 9, 6, 7, 8};
  return Made{h.commits, {drive}, std::move(order), [f, g, c, edited](Db& db) {
                EXPECT_EQ(text_of(db, f, urls::PARENT), g);
                EXPECT_EQ(text_of(db, c, urls::PARENT), f);
                EXPECT_EQ(text_of(db, c, kKind), edited ? "beta" : "(none)");
              }};
}

const Case kCases[] = {
    {"a plain commit does not take over a self-certifying resource before its genesis",
     [](History& h, Signers& s) {
       const std::string drive = h.drive(s.alice, {{std::string(urls::WRITE), refs({&s.alice})}});
       const std::string r = h.folder(s.alice, drive, {{kKind, Value::string("alpha")}});
       // Carol signs a change of it from nothing: no genesis, her content.
       Commit takeover = h.change(s.carol, r, {{kKind, Value::string("mine")}}, {}, Bytes{});
       h.commits.push_back(takeover);
       return Made{h.commits, {drive}, {0, 2, 1}, [r, &s](Db& db) {
                     EXPECT_EQ(text_of(db, r, kKind), "alpha");
                     EXPECT_EQ(text_of(db, r, urls::WRITE).find(s.carol.subject.to_string()), std::string::npos);
                   }};
     }},
    {"an edit before its genesis makes its signer no writer",
     [](History& h, Signers& s) {
       auto [shared, mine] = two_drives(h, s);
       const std::string r = h.folder(s.alice, shared);
       h.apply(h.change(s.bob, r, {{kKind, Value::string("beta")}}));
       h.apply(h.change(s.alice, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(mine))}}));
       return Made{h.commits, {shared, mine}, {0, 1, 3, 2, 4}, [r, mine, &s](Db& db) {
                     EXPECT_EQ(text_of(db, r, urls::DRIVE), mine);
                     EXPECT_EQ(text_of(db, r, urls::WRITE).find(s.bob.subject.to_string()), std::string::npos);
                   }};
     }},
    {"a move before its new parent takes the new parent's drive",
     [](History& h, Signers& s) {
       auto [shared, mine] = two_drives(h, s);
       const std::string r = h.folder(s.alice, shared);
       const std::string target = h.folder(s.alice, mine);
       h.apply(h.change(s.alice, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(target))}}));
       return Made{h.commits, {shared, mine}, {0, 1, 2, 4, 3},
                   [r, mine](Db& db) { EXPECT_EQ(text_of(db, r, urls::DRIVE), mine); }};
     }},
    {"an edit signed before a move into a private drive, arriving after it, stands",
     [](History& h, Signers& s) {
       auto [shared, mine] = two_drives(h, s);
       const std::string r = h.folder(s.alice, shared);
       h.apply(h.change(s.bob, r, {{kKind, Value::string("beta")}}));
       h.apply(h.change(s.alice, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(mine))}}));
       return Made{h.commits, {shared, mine}, {0, 1, 2, 4, 3}, [r, mine](Db& db) {
                     EXPECT_EQ(text_of(db, r, urls::DRIVE), mine);
                     EXPECT_EQ(text_of(db, r, kKind), "beta");
                   }};
     }},
    {"an edit signed before its folder was moved into a private drive, arriving after it, stands",
     [](History& h, Signers& s) {
       auto [shared, mine] = two_drives(h, s);
       const std::string folder = h.folder(s.alice, shared);
       const std::string r = h.folder(s.alice, folder);
       h.apply(h.change(s.bob, r, {{kKind, Value::string("beta")}}));
       h.apply(h.change(s.alice, folder, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(mine))}}));
       return Made{h.commits, {shared, mine}, {0, 1, 2, 3, 5, 4}, [r, mine](Db& db) {
                     EXPECT_EQ(text_of(db, r, urls::DRIVE), mine);
                     EXPECT_EQ(text_of(db, r, kKind), "beta");
                   }};
     }},
    {"an edit signed before its signer's write was revoked, arriving after it, stands",
     [](History& h, Signers& s) { return edits_around_revocation(h, s, {0, 1, 2, 4, 3, 5}); }},
    {"an edit signed after its signer's write was revoked, arriving before the revocation, goes when it comes",
     [](History& h, Signers& s) { return edits_around_revocation(h, s, {0, 1, 2, 3, 5, 4}); }},
    {"an edit signed while a later-revoked grant stood, arriving after the revocation and before the grant, stands",
     [](History& h, Signers& s) {
       auto [shared, mine] = two_drives(h, s);
       const std::string r = h.folder(s.alice, shared);
       h.apply(h.change(s.alice, shared, {{std::string(urls::WRITE), refs({&s.alice, &s.bob, &s.carol})}}));
       h.apply(h.change(s.carol, r, {{kKind, Value::string("gamma")}}));
       h.apply(h.change(s.alice, shared, {{std::string(urls::WRITE), refs({&s.alice, &s.bob})}}));
       // The revocation, made on the grant, wins over it whenever the grant comes.
       return Made{h.commits, {shared, mine}, {0, 1, 2, 5, 4, 3},
                   [r](Db& db) { EXPECT_EQ(text_of(db, r, kKind), "gamma"); }};
     }},
    {"an edit signed before its signer was granted write, arriving after the grant, is refused",
     [](History& h, Signers& s) {
       auto [shared, mine] = two_drives(h, s);
       const std::string r = h.folder(s.alice, shared);
       Commit early = h.change(s.carol, r, {{kKind, Value::string("gamma")}});
       h.commits.push_back(early);
       h.apply(h.change(s.alice, shared, {{std::string(urls::WRITE), refs({&s.alice, &s.bob, &s.carol})}}));
       return Made{h.commits, {shared, mine}, {0, 1, 2, 4, 3},
                   [r](Db& db) { EXPECT_EQ(text_of(db, r, kKind), "(none)"); }};
     }},
    {"a move out signed before its old parent's destroy, arriving after it, keeps the moved folder",
     [](History& h, Signers& s) {
       auto [shared, mine] = two_drives(h, s);
       const std::string parent = h.folder(s.alice, shared);
       const std::string child = h.folder(s.bob, parent);
       const std::string grandchild = h.folder(s.bob, child);
       h.apply(h.change(s.bob, child, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(shared))}}));
       h.apply(h.destroy(s.alice, parent));
       return Made{h.commits, {shared, mine}, {0, 1, 2, 3, 4, 6, 5}, [child, grandchild, shared](Db& db) {
                     EXPECT_EQ(text_of(db, child, urls::PARENT), shared);
                     EXPECT_TRUE(db.has_resource_locally(grandchild));
                   }};
     }},
    {"a child moved out before its first folder's destroy stays when the destroy comes before its creation",
     [](History& h, Signers& s) { return moved_out_before_destroy(h, s, false, {0, 1, 2, 5, 3, 4}); }},
    {"a child moved out before its folder's destroy stays when the destroy comes after the folder was made anew",
     [](History& h, Signers& s) { return moved_out_before_destroy(h, s, true, {0, 1, 6, 3, 5, 4, 2}); }},
    {"a folder's own destroy dates its end even when a later destroy above it took it first",
     [](History& h, Signers& s) {
       auto [shared, mine] = two_drives(h, s);
       const std::string parent = h.folder(s.alice, shared);
       const std::string child = h.folder(s.bob, parent);
       h.apply(h.destroy(s.bob, child));
       // Made under the destroyed child, it stands on its own.
       const std::string orphan =
           h.folder(s.alice, child, {{std::string(urls::DRIVE), Value::quillet_url(Subject::from_raw(shared))}});
       h.apply(h.destroy(s.alice, parent));
       return Made{h.commits, {shared, mine}, {4, 5, 2, 0, 1, 6, 3}, [orphan](Db& db) {
                     EXPECT_TRUE(db.has_resource_locally(orphan));
                   }};
     }},
    {"a creation before its parent lands in its parent's drive",
     [](History& h, Signers& s) {
       auto [shared, mine] = two_drives(h, s);
       const std::string parent = h.folder(s.alice, shared);
       const std::string child = h.folder(s.bob, parent);
       return Made{h.commits, {shared, mine}, {0, 1, 3, 2},
                   [child, shared](Db& db) { EXPECT_EQ(text_of(db, child, urls::DRIVE), shared); }};
     }},
    {"two edits on the genesis, the later first, both stay",
     [](History& h, Signers& s) {
       auto [shared, mine] = two_drives(h, s);
       const std::string r = h.folder(s.alice, shared);
       const Bytes born = h.state_of(r);
       h.apply(h.change(s.alice, r, {{kKind, Value::string("alpha")}}, {}, born));
       h.apply(h.change(s.bob, r, {{kRank, Value::integer(3)}}, {}, born));
       return Made{h.commits, {shared, mine}, {0, 1, 4, 2, 3}, [r](Db& db) {
                     EXPECT_EQ(text_of(db, r, kKind), "alpha");
                     EXPECT_EQ(text_of(db, r, kRank), "3");
                   }};
     }},
    {"a child created under a parent destroyed later goes when the destroy comes first",
     [](History& h, Signers& s) {
       auto [shared, mine] = two_drives(h, s);
       const std::string parent = h.folder(s.alice, shared);
       const std::string child = h.folder(s.bob, parent);
       h.apply(h.destroy(s.alice, parent));
       return Made{h.commits, {shared, mine}, {0, 1, 2, 4, 3}, [child](Db& db) {
                     EXPECT_FALSE(db.has_resource_locally(child));
                   }};
     }},
    {"a child created under a folder that was removed and made anew goes when the folder's new life comes first",
     [](History& h, Signers& s) { return child_of_folder_made_anew(h, s, false); }},
    {"a folder made under a removed folder's child after the removal stays when the removal comes after the "
     "folder's new life",
     [](History& h, Signers& s) {
       auto [shared, mine] = two_drives(h, s);
       const std::string parent = h.folder(s.alice, shared);
       const std::string child = h.folder(s.bob, parent);
       h.apply(h.destroy(s.alice, parent));
       // Made by a host that had the child and not yet its removal.
       const std::string late =
           h.folder(s.bob, child, {{std::string(urls::DRIVE), Value::quillet_url(Subject::from_raw(shared))}});
       const Commit first = h.commits[2];
       h.apply(h.again(s.alice, first));
       return Made{h.commits, {shared, mine}, {0, 1, 6, 3, 5, 2, 4}, [child, late](Db& db) {
                     EXPECT_FALSE(db.has_resource_locally(child));
                     EXPECT_TRUE(db.has_resource_locally(late));
                   }};
     }},
    {"a folder moved out to its removed folder's parent before the removal goes when both come after the parent's "
     "new life",
     [](History& h, Signers& s) {
       auto [shared, mine] = two_drives(h, s);
       const std::string parent = h.folder(s.alice, shared);
       const std::string child = h.folder(s.bob, parent);
       const std::string grandchild = h.folder(s.bob, child);
       h.apply(h.change(s.bob, grandchild, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(parent))}}));
       h.apply(h.destroy(s.alice, parent));
       const Commit first = h.commits[2];
       h.apply(h.again(s.alice, first));
       return Made{h.commits, {shared, mine}, {2, 6, 4, 3, 5, 0, 7, 1}, [parent, grandchild](Db& db) {
                     EXPECT_TRUE(db.has_resource_locally(parent));
                     EXPECT_FALSE(db.has_resource_locally(grandchild));
                   }};
     }},
    {"a folder made anew goes, with what was made in it, when its parent's removal comes",
     [](History& h, Signers& s) {
       auto [shared, mine] = two_drives(h, s);
       const std::string parent = h.folder(s.alice, shared);
       const std::string child = h.folder(s.bob, parent);
       h.apply(h.destroy(s.alice, child));
       const Commit first = h.commits[3];
       h.apply(h.again(s.bob, first));
       const std::string inner = h.folder(s.bob, child);
       h.apply(h.destroy(s.alice, parent));
       return Made{h.commits, {shared, mine}, {1, 3, 2, 7, 0, 5, 4, 6}, [child, inner](Db& db) {
                     EXPECT_FALSE(db.has_resource_locally(child));
                     EXPECT_FALSE(db.has_resource_locally(inner));
                   }};
     }},
    {"an edit made on a state from before its folder's move moves nothing back, nor out of a removal",
     [](History& h, Signers& s) {
       auto [shared, mine] = two_drives(h, s);
       const std::string r = h.folder(s.alice, mine, {{kKind, Value::string("beta")}});
       const Bytes older = h.state_of(r);
       const std::string target = h.folder(s.bob, shared);
       h.apply(h.change(s.alice, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(target))}}));
       // Bob's second device still had it in alice's drive.
       h.apply(h.change(s.bob, r, {{kRank, Value::integer(1)}}, {}, older));
       h.apply(h.destroy(s.alice, target));
       return Made{h.commits, {shared, mine}, {3, 0, 1, 2, 6, 4, 5},
                   [r](Db& db) { EXPECT_FALSE(db.has_resource_locally(r)); }};
     }},
    {"a child moved under a parent destroyed later goes when the destroy comes first",
     [](History& h, Signers& s) {
       auto [shared, mine] = two_drives(h, s);
       const std::string parent = h.folder(s.alice, shared);
       const std::string child = h.folder(s.bob, shared);
       const std::string grandchild = h.folder(s.bob, child);
       h.apply(h.change(s.bob, child, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(parent))}}));
       h.apply(h.destroy(s.alice, parent));
       return Made{h.commits, {shared, mine}, {0, 1, 2, 3, 4, 6, 5}, [child, grandchild](Db& db) {
                     EXPECT_FALSE(db.has_resource_locally(child));
                     EXPECT_FALSE(db.has_resource_locally(grandchild));
                   }};
     }},
    {"changes held for one genesis are judged in signing order: an edit signed after its signer's revocation is "
     "refused, one signed before stands",
     [](History& h, Signers& s) {
       auto [shared, mine] = two_drives(h, s);
       const std::string r = h.folder(s.alice, mine, {{std::string(urls::WRITE), refs({&s.alice, &s.bob})}});
       // All made on the genesis alone, so none waits for another.
       const Bytes born = h.state_of(r);
       h.apply(h.change(s.bob, r, {{kKind, Value::string("beta")}}, {}, born));
       h.apply(h.change(s.alice, r, {{std::string(urls::WRITE), refs({&s.alice})}}, {}, born));
       Commit late = h.change(s.bob, r, {{kRank, Value::integer(4)}}, {}, born);
       h.commits.push_back(late);
       return Made{h.commits, {shared, mine}, {0, 1, 5, 4, 3, 2}, [r](Db& db) {
                     EXPECT_EQ(text_of(db, r, kKind), "beta");
                     EXPECT_EQ(text_of(db, r, kRank), "(none)");
                   }};
     },
     8},
    {"a record made in a folder's second life goes with that life's end on a host that has the folder's first removal "
     "and its third life, before the record",
     [](History& h, Signers& s) { return made_in_second_life(h, s, {0, 1, 2, 3, 6, 7, 5, 4}); }},
    {"a record made in a folder's second life goes with that life's end on a host that has the folder's first removal "
     "and the record, before its third life",
     [](History& h, Signers& s) { return made_in_second_life(h, s, {7, 6, 2, 0, 3, 5, 1, 4}); }},
    {"a record made under a removed folder, by a host that had not seen the removal, goes with the folder's next "
     "life even where it arrives first and the removal last",
     [](History& h, Signers& s) { return child_of_folder_made_anew(h, s, true); }},
    {"a record made in a folder's first life goes with its removal, even where it arrives after the folder's next life "
     "and the removal of the folder's parent",
     [](History& h, Signers& s) {
       auto [shared, mine] = two_drives(h, s);
       const std::string parent = h.folder(s.alice, mine);
       h.apply(h.destroy(s.alice, parent));
       // Made under the removed parent, it stands on its own in the shared drive.
       const std::string folder =
           h.folder(s.alice, parent, {{std::string(urls::DRIVE), Value::quillet_url(Subject::from_raw(shared))}});
       const std::string r = h.folder(s.bob, folder);
       h.apply(h.destroy(s.alice, folder));
       const Commit first = h.commits[4];
       h.apply(h.again(s.alice, first));
       return Made{h.commits, {shared, mine}, {2, 6, 0, 7, 4, 1, 3, 5}, [folder, r](Db& db) {
                     EXPECT_TRUE(db.has_resource_locally(folder));
                     EXPECT_FALSE(db.has_resource_locally(r));
                   }};
     }},
    {"an edit made after a move into a folder removed later carries the move: arriving first, after the removal, it "
     "takes the record with the removal",
     [](History& h, Signers& s) {
       const std::string drive = append_drive(h, s);
       const std::string first = h.folder(s.carol, drive);
       const std::string r = h.folder(s.carol, first);
       const std::string target = h.folder(s.carol, drive);
       h.apply(h.change(s.carol, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(target))}}));
       h.apply(h.change(s.carol, r, {{kRank, Value::integer(2)}}));
       h.apply(h.destroy(s.carol, target));
       return Made{h.commits, {drive}, {0, 1, 3, 6, 2, 5, 4},
                   [r](Db& db) { EXPECT_FALSE(db.has_resource_locally(r)); }};
     }},
    {"a folder moved into another's second life and made anew after that life's removal stays, even where the "
     "second life's removal arrives last, after the other's first removal and third life",
     [](History& h, Signers& s) { return moved_into_second_life(h, s, false, {6, 4, 9, 2, 0, 1, 5, 3, 8, 7}); }},
    {"a folder moved into another's second life and made anew after that life's removal stays, even where the "
     "second life's removal arrives last, after the other's third life and its removal",
     [](History& h, Signers& s) { return moved_into_second_life(h, s, true, {1, 2, 4, 3, 6, 9, 0, 5, 10, 8, 7}); }},
    {"a folder moved into another's second life and made anew after that life's removal stays, even where the move "
     "arrives after that removal and the removal of the other's third life",
     [](History& h, Signers& s) { return moved_into_second_life(h, s, true, {1, 2, 3, 4, 10, 9, 7, 0, 6, 5, 8}); }},
    {"a folder moved into another's second life and made anew after that life's removal stays, even where the "
     "other's first and second removals arrive after the removal of its first life known here, before the move",
     [](History& h, Signers& s) { return moved_into_second_life(h, s, true, {1, 3, 0, 10, 2, 4, 5, 7, 6, 8, 9}); }},
    {"a record made anew below a folder moved into another's second life goes with that life's removal on a host "
     "that gets the other's third life first",
     [](History& h, Signers& s) {
       const std::string drive = append_drive(h, s);
       const std::string moved = h.folder(s.alice, drive);
       const std::string target = h.folder(s.carol, drive);
       const std::string inner = h.folder(s.carol, moved);
       h.apply(h.destroy(s.alice, inner));
       h.apply(h.again(s.carol, h.commits[3]));
       const std::string r = h.folder(s.bob, inner);
       h.apply(h.destroy(s.carol, target));
       const Commit target_first = h.commits[2];
       h.apply(h.again(s.carol, target_first));
       h.apply(h.destroy(s.alice, r));
       h.apply(h.change(s.alice, moved, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(target))}}));
       h.apply(h.again(s.bob, h.commits[6]));
       h.apply(h.destroy(s.carol, target));
       h.apply(h.again(s.carol, target_first));
       return Made{h.commits, {drive}, {10, 1, 11, 3, 0, 13, 6, 5, 7, 2, 4, 8, 12, 9},
                   [r](Db& db) { EXPECT_FALSE(db.has_resource_locally(r)); }};
     }},
    {"a record made below a folder moved into another drive stays on a host that gets its creation after the removal "
     "of the folder's old parent and before the drive",
     [](History& h, Signers& s) {
       auto [mine, drive, folder, child, r] = made_in_moved_folder(h, s, {});
       h.apply(h.destroy(s.alice, folder));
       return Made{h.commits, {mine, drive}, {4, 1, 6, 2, 5, 3, 0},
                   [r](Db& db) { EXPECT_TRUE(db.has_resource_locally(r)); }};
     }},
    {"a record moved out of a folder's second life stays when that life's removal and the third life's come before "
     "the record, and the move before its creation",
     [](History& h, Signers& s) { return moved_out_before_third_life(h, s, false, {8, 0, 9, 4, 7, 2, 3, 1, 6, 5}); }},
    {"a record moved out of a folder's second life stays when that life and its removal come before the folder above "
     "it and the record",
     [](History& h, Signers& s) { return moved_out_before_third_life(h, s, false, {4, 0, 7, 6, 1, 2, 5, 3, 8, 9}); }},
    {"a record moved out of a folder's second life stays when the folder's second and third lives come first, then "
     "the second's removal and the move",
     [](History& h, Signers& s) {
       return moved_out_before_third_life(h, s, true, {5, 9, 8, 7, 3, 2, 6, 4, 0, 10, 1});
     }},
    {"a destroy of a removed folder's earlier life by one who may not write it brings back nothing its removal took",
     [](History& h, Signers& s) {
       auto [shared, mine] = two_drives(h, s);
       const std::string moved = h.folder(s.alice, shared);
       const std::string target = h.folder(s.alice, mine);
       const Commit target_first = h.commits[3];
       into_second_life(h, s, moved, target_first);
       // Bob writes nothing in alice's private drive: his destroy is refused.
       h.commits.push_back(h.destroy(s.bob, target));
       const std::string inner = h.folder(s.alice, moved);
       h.apply(h.destroy(s.alice, target));
       h.apply(h.again(s.alice, target_first));
       h.apply(h.destroy(s.alice, target));
       return Made{h.commits, {shared, mine}, {0, 1, 2, 3, 4, 10, 6, 8, 11, 7, 5, 9},
                   [inner](Db& db) { EXPECT_FALSE(db.has_resource_locally(inner)); }};
     }},
    {"an edit made in a folder's second life, before a later move of that folder, stands on a host that gets the "
     "move first, inside a later edit, and the folder's first life, with a move that wins over it, after",
     [](History& h, Signers& s) {
       const std::string drive = append_drive(h, s);
       const std::string mine = h.drive(s.alice, {{std::string(urls::WRITE), refs({&s.alice})},
                                                  {std::string(urls::READ), refs({&s.alice})}});
       const std::string parent = h.folder(s.carol, drive);
       const std::string folder = h.folder(s.bob, parent);
       // In its first life alice edits the folder and moves it into her private drive: that move, made on
       // more of the folder's history, wins over the later one wherever both meet.
       h.apply(h.change(s.alice, folder, {{kRank, Value::integer(1)}}));
       h.apply(h.change(s.alice, folder, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(mine))}}));
       h.apply(h.destroy(s.bob, folder));
       const std::string target = h.folder(s.bob, drive);
       const Commit first = h.commits[3];
       h.apply(h.again(s.bob, first));
       const std::string r = h.folder(s.alice, folder, {{kRank, Value::integer(2)}});
       // Carol may write below her own folder.
       h.apply(h.change(s.carol, r, {{kRank, Value::integer(0)}, {kKind, Value::string("beta")}}));
       move_inside_edit(h, s, folder, target);
       return Made{h.commits, {drive, mine}, {1, 11, 0, 10, 4, 5, 3, 7, 2, 9, 6, 8}, [r](Db& db) {
                     EXPECT_EQ(text_of(db, r, kKind), "beta");
                     EXPECT_EQ(text_of(db, r, kRank), "0");
                   }};
     }},
    {"a folder made anew and moved into a folder removed later goes with that removal on a host that gets the move "
     "first, inside a later edit, and the removal before the folder's new life",
     [](History& h, Signers& s) {
       const std::string drive = append_drive(h, s);
       const std::string parent = h.folder(s.carol, drive);
       const std::string folder = h.folder(s.bob, parent);
       h.apply(h.destroy(s.bob, folder));
       const std::string target = h.folder(s.bob, drive);
       const Commit first = h.commits[2];
       h.apply(h.again(s.bob, first));
       move_inside_edit(h, s, folder, target);
       h.apply(h.destroy(s.bob, target));
       return Made{h.commits, {drive}, {6, 0, 2, 4, 1, 7, 3, 5},
                   [folder](Db& db) { EXPECT_FALSE(db.has_resource_locally(folder)); }};
     }},
    {"an edit by one granted write on the drive, carrying a move out of a folder signed before the folder's removal, "
     "keeps the record on a host that gets the edit after the removal and never the move",
     [](History& h, Signers& s) {
       auto [shared, mine, folder, r] = granted_record(h, s);
       // Bob's move reaches only the origin: the host has it inside carol's edit.
       const Commit move =
           h.change(s.bob, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(shared))}});
       EXPECT_TRUE(h.origin->apply_commit(move, CommitFixture::strict()).has_value());
       h.apply(h.change(s.carol, r, {{kRank, Value::integer(1)}}));
       h.apply(h.destroy(s.alice, folder));
       return Made{h.commits, {shared, mine}, {3, 6, 2, 4, 0, 1, 5}, [r, shared](Db& db) {
                     EXPECT_EQ(text_of(db, r, urls::PARENT), shared);
                     EXPECT_EQ(text_of(db, r, kRank), "1");
                   }};
     }},
    {"a record moved out of a folder by one granted write on the drive, before the folder's removal and the "
     "revocation, stays on a host that gets the move after both",
     [](History& h, Signers& s) {
       auto [shared, mine, folder, r] = granted_record(h, s);
       h.apply(h.change(s.carol, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(shared))}}));
       h.apply(h.destroy(s.alice, folder));
       h.apply(h.change(s.alice, shared, {{std::string(urls::WRITE), refs({&s.alice, &s.bob})}}));
       return Made{h.commits, {shared, mine}, {7, 3, 6, 2, 4, 0, 1, 5},
                   [r, shared](Db& db) { EXPECT_EQ(text_of(db, r, urls::PARENT), shared); }};
     }},
    {"a record moved into a folder by one granted write on the drive, before the folder's removal and the "
     "revocation, goes with the folder on a host that gets the move after both",
     [](History& h, Signers& s) {
       auto [shared, mine, folder, r] = granted_record(h, s);
       const std::string target = h.folder(s.carol, shared);
       h.apply(h.change(s.carol, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(target))}}));
       h.apply(h.destroy(s.alice, target));
       h.apply(h.change(s.alice, shared, {{std::string(urls::WRITE), refs({&s.alice, &s.bob})}}));
       return Made{h.commits, {shared, mine}, {8, 0, 1, 2, 3, 4, 5, 7, 6},
                   [r](Db& db) { EXPECT_FALSE(db.has_resource_locally(r)); }};
     }},
    {"a record made anew by one who may add to its drive, reaching a host after a move of its new life by another "
     "that went into its earlier life there, is made and moved, judged on what each of them signed",
     [](History& h, Signers& s) {
       auto [shared, mine] = two_drives(h, s);
       const std::string drive = append_drive(h, s);
       const std::string folder = h.folder(s.alice, mine);
       // Bob may add to the drive, not to alice's private one: only alice moves his record there.
       const std::string r = h.folder(s.bob, drive);
       const Commit folder_first = h.commits[3];
       const Commit r_first = h.commits[4];
       h.apply(h.change(s.alice, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(folder))}}));
       h.apply(h.destroy(s.alice, folder));
       h.apply(h.again(s.alice, folder_first));
       h.apply(h.again(s.bob, r_first));
       h.apply(h.change(s.alice, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(folder))}}));
       return Made{h.commits, {shared, mine, drive}, {5, 9, 0, 1, 4, 3, 2, 7, 8, 6}, [r, folder](Db& db) {
                     EXPECT_EQ(text_of(db, r, urls::PARENT), folder);
                    }};
      }},
    {"a record made anew and moved into the append drive lies in that drive on a host that gets the move before the "
     "removal of its first life, which a move into the shared drive ended",
     [](History& h, Signers& s) {
       auto [shared, mine] = two_drives(h, s);
       const std::string drive = append_drive(h, s);
       const std::string folder = h.folder(s.alice, shared);
       const std::string r = h.folder(s.bob, folder);
       const Commit first = h.commits[4];
       h.apply(h.change(s.bob, r, {{kKind, Value::string("beta")}}));
       h.apply(h.change(s.alice, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(shared))}}));
       h.apply(h.destroy(s.bob, r));
       h.apply(h.again(s.bob, first));
       h.apply(h.change(s.alice, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(drive))}}));
       return Made{h.commits, {shared, mine, drive}, {9, 4, 0, 1, 6, 5, 3, 7, 8, 2}, [r, drive](Db& db) {
                     EXPECT_EQ(text_of(db, r, urls::PARENT), drive);
                     EXPECT_EQ(text_of(db, r, urls::DRIVE), drive);
                   }};
     }},
    {"a record made by a folder's maker, who alone may write there, comes back with the folder on a host that gets "
     "it while the folder lies removed and the move that kept the folder after",
     [](History& h, Signers& s) {
       auto [mine, drive, parent, folder, r] = made_in_moved_folder(h, s, {{kKind, Value::string("beta")}});
       const Commit first = h.commits[2];
       h.apply(h.destroy(s.alice, parent));
       // The parent's new life, here first, takes the folder with the life
       // before it; the record arrives then.
       h.apply(h.again(s.alice, first));
       return Made{h.commits, {mine, drive}, {2, 3, 7, 0, 1, 5, 6, 4}, [r, mine](Db& db) {
                     EXPECT_EQ(text_of(db, r, kKind), "beta");
                     EXPECT_EQ(text_of(db, r, urls::DRIVE), mine);
                   }};
     }},
    {"a record made below a folder after the removal that took it stays on a host that had it made there and "
     "learns of that removal, by one granted write on the drive, only after the next life of the folder above",
     [](History& h, Signers& s) { return made_after_grantee_removal(h, s, {1, 4, 8, 0, 3, 2, 7, 10, 5, 11, 9, 6}); }},
    {"a removal by one granted write on the drive, of a folder's life moved there by another, is judged where that "
     "life lay on a host that gets the move after the removal and the folder's next life",
     [](History& h, Signers& s) { return made_after_grantee_removal(h, s, {1, 5, 11, 9, 7, 4, 3, 10, 2, 6, 8, 0}); }},
    {"a record moved out of a folder by one who may write only that folder, before the removal of a folder the first "
     "was moved into, stays on a host that gets the move after the removal",
     [](History& h, Signers& s) { return moved_out_by_folder_writer(h, s, false); }},
    {"a record moved out of a folder by one who may write only that folder, before a change of the folder's writers "
     "and the removal of a folder the first was moved into, stays on a host that gets the move after both",
     [](History& h, Signers& s) { return moved_out_by_folder_writer(h, s, true); }},
    {"a record moved out of a folder by one who writes a folder above it, on a state where a move had put it there, "
     "stays on a host that gets the move out before the folder, the move into it, and the folder's removal",
     [](History& h, Signers& s) { return moved_on_by_writer_above(h, s, {1, 9, 10, 3, 5, 8, 0, 4, 7, 11, 2, 6}); }},
    {"a record moved out of a folder by one who writes a folder above it, on a state where a move had put it there, "
     "stays on a host that gets the move out after the move into the folder and the folder's removal",
     [](History& h, Signers& s) { return moved_on_by_writer_above(h, s, {1, 6, 3, 9, 4, 5, 0, 7, 8, 2, 11, 10}); }},
    {"a record made in a folder's third life by one granted write on the drive, and moved out by her to the drive, "
     "stays on a host that gets the folder's removals first and the grant last",
     [](History& h, Signers& s) {
       auto [shared, mine, folder, first] = granted_second_life(h, s);
       h.apply(h.destroy(s.alice, folder));
       h.apply(h.again(s.bob, first));
       const std::string r = h.folder(s.carol, folder);
       h.apply(h.change(s.carol, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(shared))}}));
       h.apply(h.destroy(s.alice, folder));
       return Made{h.commits, {shared, mine}, {4, 10, 9, 2, 0, 1, 7, 5, 6, 8, 3},
                   [r, shared](Db& db) { EXPECT_EQ(text_of(db, r, urls::PARENT), shared); }};
     }},
    {"a record made below a folder moved into another drive and back lies in the drive a move out of its folder takes "
     "it to, on a host that gets the folder's removal before the record and the moves of the folder after",
     [](History& h, Signers& s) {
       auto [shared, mine] = two_drives(h, s);
       const std::string open = append_drive(h, s);
       const std::string folder = h.folder(s.bob, shared);
       h.apply(h.change(s.alice, shared, {{std::string(urls::WRITE), refs({&s.alice, &s.bob, &s.carol})}}));
       const std::string own = h.folder(s.carol, folder);
       h.apply(h.change(s.alice, folder, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(open))}}));
       // Made while the folder lay in the drive where carol may add.
       const std::string r = h.folder(s.carol, own);
       h.apply(h.change(s.alice, folder, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(shared))}}));
       h.apply(h.change(s.carol, own, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(shared))}}));
       h.apply(h.destroy(s.alice, folder));
       return Made{h.commits, {shared, mine, open}, {0, 1, 2, 3, 4, 10, 5, 7, 9, 6, 8},
                   [r, shared](Db& db) { EXPECT_EQ(text_of(db, r, urls::DRIVE), shared); }};
     }},
    {"a folder made anew from its first genesis and moved out by its maker before its parent's removal keeps its new "
     "life on a host that gets an edit of its first life, and that genesis, after the move brought it back",
     [](History& h, Signers& s) {
       auto [shared, mine, folder, first] = granted_second_life(h, s);
       // Carol's folder in the folder's second life, which bob edits there.
       const std::string own = h.folder(s.carol, folder, {{kRank, Value::integer(1)}});
       const Commit own_first = h.commits[6];
       h.apply(h.change(s.bob, own, {}, {kRank}));
       h.apply(h.destroy(s.alice, folder));
       h.apply(h.again(s.bob, first));
       h.apply(h.again(s.carol, own_first));
       h.apply(h.change(s.carol, own, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(shared))}}));
       h.apply(h.destroy(s.alice, folder));
       return Made{h.commits, {shared, mine}, {1, 6, 4, 12, 11, 2, 0, 9, 5, 8, 7, 10, 3}, [own, shared](Db& db) {
                     EXPECT_EQ(text_of(db, own, urls::PARENT), shared);
                     EXPECT_EQ(text_of(db, own, kRank), "1");
                   }};
     }},
    {"a move of a folder's first life into a folder moved into another drive, arriving after the folder's next life "
     "went with its parent's removal, brings back nothing of that next life",
     [](History& h, Signers& s) {
       auto [shared, mine] = two_drives(h, s);
       const std::string open = append_drive(h, s);
       const std::string parent = h.folder(s.bob, open);
       const std::string target = h.folder(s.carol, parent);
       const std::string folder = h.folder(s.carol, parent);
       const Commit folder_first = h.commits[5];
       h.apply(h.change(s.alice, target, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(mine))}}));
       h.apply(h.change(s.alice, folder, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(target))}}));
       h.apply(h.destroy(s.alice, folder));
       h.apply(h.again(s.carol, folder_first));
       h.apply(h.destroy(s.alice, parent));
       return Made{h.commits, {shared, mine, open}, {0, 3, 10, 7, 1, 6, 8, 2, 9, 5, 4}, [folder, target, mine](Db& db) {
                     EXPECT_FALSE(db.has_resource_locally(folder));
                     EXPECT_EQ(text_of(db, target, urls::PARENT), mine);
                   }};
     }},
    {"a record made below a folder that a removal took, where only that folder lets its signer make it, comes with the "
     "folder a move signed before the removal brings back, on a host that gets the record while the folder lies removed",
     [](History& h, Signers& s) {
       auto [shared, mine] = two_drives(h, s);
       const std::string parent = h.folder(s.alice, shared);
       const std::string folder = h.folder(s.bob, parent, {{std::string(urls::WRITE), refs({&s.bob, &s.carol})}});
       const std::string r = h.folder(s.carol, folder);
       h.apply(h.change(s.bob, folder, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(shared))}}));
       h.apply(h.destroy(s.alice, parent));
       return Made{h.commits, {shared, mine}, {0, 1, 2, 3, 6, 4, 5}, [r, folder](Db& db) {
                     EXPECT_EQ(text_of(db, r, urls::PARENT), folder);
                   }};
     }},
    {"a record made in a folder's second life by one granted write on the drive, moved out before the folder's "
     "removal, stays on a host that gets its creation before the grant and the folder's third life first",
     [](History& h, Signers& s) {
       auto [shared, mine] = two_drives(h, s);
       const std::string folder = h.folder(s.bob, shared);
       const Commit first = h.commits[2];
       h.apply(h.destroy(s.bob, folder));
       h.apply(h.change(s.alice, shared, {{std::string(urls::WRITE), refs({&s.alice, &s.bob, &s.carol})}}));
       h.apply(h.again(s.bob, first));
       const std::string r = h.folder(s.carol, folder);
       h.apply(h.change(s.alice, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(mine))}}));
       h.apply(h.destroy(s.alice, folder));
       h.apply(h.again(s.bob, first));
       return Made{h.commits, {shared, mine}, {1, 8, 6, 0, 7, 9, 5, 3, 4, 2},
                   [r, mine](Db& db) { EXPECT_EQ(text_of(db, r, urls::PARENT), mine); }};
     }},
    {"a record made anew in a folder's next life and removed there stays removed on a host that gets the "
     "folder's first removal last, after what was made in its first life",
     [](History& h, Signers& s) {
       const std::string drive = append_drive(h, s);
       const std::string folder = h.folder(s.bob, drive);
       const std::string r = h.folder(s.bob, folder, {{kKind, Value::string("beta")}});
       const Commit folder_first = h.commits[1];
       const Commit r_first = h.commits[2];
       h.apply(h.destroy(s.bob, folder));
       h.apply(h.again(s.bob, folder_first));
       h.apply(h.again(s.bob, r_first));
       h.apply(h.destroy(s.bob, r));
       return Made{h.commits, {drive}, {5, 4, 6, 2, 0, 3, 1}, [r](Db& db) { EXPECT_FALSE(db.has_resource_locally(r)); }};
     }},
    {"a record made below a folder after the removal that took it, with the move into the removed folder, stays on a "
     "host that gets the folder's next life before that move",
     [](History& h, Signers& s) {
       const std::string drive = append_drive(h, s);
       const std::string removed = h.folder(s.bob, drive);
       const std::string folder = h.folder(s.carol, drive);
       const Commit first = h.commits[2];
       h.apply(h.change(s.carol, folder, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(removed))}}));
       const std::string inner = h.folder(s.carol, folder);
       h.apply(h.destroy(s.alice, removed));
       // Alice writes the drive: made under the removed folder, it stands.
       const std::string r =
           h.folder(s.alice, inner, {{std::string(urls::DRIVE), Value::quillet_url(Subject::from_raw(drive))}});
       h.apply(h.again(s.carol, first));
       return Made{h.commits, {drive}, {6, 2, 7, 4, 1, 5, 0, 3}, [r, folder](Db& db) {
                     EXPECT_TRUE(db.has_resource_locally(r));
                     EXPECT_TRUE(db.has_resource_locally(folder));
                   }};
     }},
    {"an edit of a record that names the drive its folder lay in when it was signed stands, and moves nothing, on a "
     "host that got the folder's move into another drive before the record: the drive the two hosts derived for it, "
     "which the merge of the edit picks between by random ids, does not decide",
     [](History& h, Signers& s) {
       const std::string mine = h.drive(s.alice, {{std::string(urls::WRITE), refs({&s.alice})},
                                                  {std::string(urls::READ), refs({&s.alice})}});
       const std::string drive = append_drive(h, s);
       const std::string folder = h.folder(s.alice, mine, {{std::string(urls::WRITE), refs({&s.alice, &s.carol})}});
       const std::string r = h.folder(s.alice, folder);
       h.apply(h.change(s.carol, r, {{kRank, Value::integer(2)}}));
       h.apply(h.change(s.alice, folder, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(drive))}}));
       return Made{h.commits, {mine, drive}, {0, 1, 2, 5, 3, 4}, [r, drive](Db& db) {
                     EXPECT_EQ(text_of(db, r, kRank), "2");
                     EXPECT_EQ(text_of(db, r, urls::DRIVE), drive);
                   }};
     },
     8},
    {"a record made below a creation that a folder's removal kept aside unjudged comes back with that creation, "
     "judged once a move signed before the removal brings the folder back",
     [](History& h, Signers& s) { return made_below_kept_aside(h, s, false); }},
    {"a record made below a creation that a folder's removal kept aside unjudged goes with that creation, refused "
     "once a move signed before the removal brings the folder back",
     [](History& h, Signers& s) { return made_below_kept_aside(h, s, true); }},
    {"a record made anew in a folder's third life and moved out before that life's removal stays on a host that "
     "gets the removal while it has the folder's second life, and the record's new genesis before the second life's "
     "removal",
     [](History& h, Signers& s) {
       auto made = made_anew_in_third_life(h, s, false);
       return Made{h.commits, {made.shared, made.mine, made.open}, {6, 1, 5, 7, 8, 12, 4, 2, 3, 0, 13, 11, 9, 10},
                   [r = made.r, shared = made.shared](Db& db) { EXPECT_EQ(text_of(db, r, urls::PARENT), shared); }};
     },
     8},
    {"a record made below a record made anew in a folder's third life lies in the drive that a move out of that life "
     "takes its record to, on a host that gets it, and the folder's fourth life, before the record's first life",
     [](History& h, Signers& s) {
       auto made = made_anew_in_third_life(h, s, true);
       return Made{h.commits,
                   {made.shared, made.mine, made.open},
                   {1, 2, 13, 10, 11, 6, 3, 5, 0, 8, 16, 4, 7, 12, 14, 15, 9},
                   [inner = made.inner, shared = made.shared](Db& db) {
                     EXPECT_EQ(text_of(db, inner, urls::DRIVE), shared);
                   }};
     }},
    {"a record moved into a folder and out of it, before the folder's removal, by one whom only that folder lets "
     "move it, stays where the move out put it on a host that gets the removal before the move into the folder",
     [](History& h, Signers& s) { return moved_in_and_out(h, s, Afterwards::Nothing, {0, 1, 2, 3, 4, 7, 5, 6}); }},
    {"a record moved into a folder's first life and out of it by one whom only that folder lets move it stays where "
     "the move out put it on a host that gets the folder's next life, and its first removal, before the move into it",
     [](History& h, Signers& s) { return moved_in_and_out(h, s, Afterwards::MadeAnew, {8, 5, 0, 7, 3, 4, 2, 1, 6}); }},
    {"a record moved into a folder's first life and out of it by one whom only that folder lets move it stays where "
     "the move out put it on a host that gets the folder's next life, and an edit made on the record's state before "
     "both moves, first",
     [](History& h, Signers& s) {
       return moved_in_and_out(h, s, Afterwards::EditedOnOlder, {0, 1, 2, 8, 4, 9, 5, 3, 7, 6});
     }},
    {"a record moved on out of a folder by one whom only that folder lets move it, on a host that took the record "
     "with a later removal of the folder it lay in before, waits for the folder and stays where the move put it",
     [](History& h, Signers& s) {
       return moved_on_before_removals(h, s, false, {1, 12, 4, 9, 8, 5, 10, 2, 7, 6, 11, 13, 0, 3});
     }},
    {"a record moved on out of a folder's first life by one whom only that folder lets move it stays where the move "
     "put it on a host that gets the folder's next life and its removal first, and the record's creation late",
     [](History& h, Signers& s) {
       return moved_on_before_removals(h, s, true, {1, 14, 12, 4, 9, 8, 5, 10, 2, 7, 6, 11, 13, 0, 3});
     }},
    {"a record moved on out of a folder by one whom only that folder lets move it stays where the move put it on a "
     "host that gets the folder's removal, and the removal of the folder it lay in before, before the move into it",
     [](History& h, Signers& s) {
       return moved_on_before_removals(h, s, false, {1, 3, 13, 12, 7, 2, 10, 6, 4, 5, 8, 9, 0, 11});
     }},
    {"a record moved into a folder that one granted write on the drive removes later, and removed by its own "
     "destroy before that, ends with its own destroy and lives again on a host that gets the destroy last",
     [](History& h, Signers& s) {
       auto [shared, mine] = two_drives(h, s);
       const std::string drive = append_drive(h, s);
       const std::string folder = h.folder(s.alice, mine);
       const std::string r = h.folder(s.carol, drive, {{kKind, Value::string("beta")}});
       const Commit first = h.commits[4];
       h.apply(h.change(s.alice, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(folder))}}));
       h.apply(h.destroy(s.carol, r));
       h.apply(h.change(s.alice, folder, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(shared))}}));
       h.apply(h.again(s.carol, first));
       h.apply(h.change(s.alice, shared, {{std::string(urls::WRITE), refs({&s.alice, &s.bob, &s.carol})}}));
       h.apply(h.destroy(s.carol, folder));
       return Made{h.commits, {shared, mine, drive}, {10, 5, 9, 1, 8, 7, 0, 4, 3, 2, 6},
                   [r, drive](Db& db) { EXPECT_EQ(text_of(db, r, urls::PARENT), drive); }};
     }},
    {"a record made below a record moved into a folder, moved out by one who writes only that folder, before its "
     "removal, stays where the move out put it on a host that gets the removal first",
     [](History& h, Signers& s) {
       const std::string drive = append_drive(h, s);
       const std::string folder = h.folder(s.bob, drive);
       const std::string moved = h.folder(s.carol, drive);
       h.apply(h.change(s.carol, moved, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(folder))}}));
       const std::string r = h.folder(s.carol, moved, {{kKind, Value::string("beta")}});
       // Bob may write the folder he made, and only add to the drive.
       h.apply(h.change(s.bob, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(drive))}}));
       h.apply(h.destroy(s.alice, folder));
       return Made{h.commits, {drive}, {6, 0, 3, 4, 5, 1, 2}, [r, drive](Db& db) {
                     EXPECT_EQ(text_of(db, r, urls::PARENT), drive);
                     EXPECT_EQ(text_of(db, r, kKind), "beta");
                   }};
     }},
    {"a record moved into a folder before its removal goes with it on a host that brought it back by a later edit "
     "made on its state before that move",
     [](History& h, Signers& s) {
       const std::string drive = append_drive(h, s);
       const std::string folder = h.folder(s.alice, drive);
       const std::string inner = h.folder(s.alice, folder);
       const std::string r = h.folder(s.alice, inner);
       // Its move into the drive reaches other hosts only inside the later changes.
       const Commit out =
           h.change(s.alice, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(drive))}});
       EXPECT_TRUE(h.origin->apply_commit(out, CommitFixture::strict()).has_value());
       const Bytes older = h.state_of(r);
       h.apply(h.change(s.alice, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(folder))}}));
       // A second device, on the state before that move.
       h.apply(h.change(s.alice, r, {{kKind, Value::string("beta")}}, {}, older));
       h.apply(h.destroy(s.alice, folder));
       return Made{h.commits, {drive}, {0, 1, 6, 2, 3, 5, 4}, [r](Db& db) { EXPECT_FALSE(db.has_resource_locally(r)); }};
     }},
    {"a record made below a folder after the removal of a folder's second life took it lies in the drive its "
     "creation names on a host that made it below the folder alive and gets that removal after the third life",
     [](History& h, Signers& s) { return made_after_second_removal(h, s, AfterRemoval::ThirdLife); }},
    {"a record made below a folder after the removal of a folder's second life took it lies in the drive its "
     "creation names on a host that gets that removal after the third life's own",
     [](History& h, Signers& s) { return made_after_second_removal(h, s, AfterRemoval::ThirdRemoved); }},
    {"a record made below a folder made anew, after the removal of the life of a folder it was first moved into, "
     "lies in the drive below the new life on a host that gets that removal after the folder's third life",
     [](History& h, Signers& s) { return made_after_second_removal(h, s, AfterRemoval::MovedAnew); }},
    {"a record made below a folder moved into a folder's first life, after that life went with its parent's removal, "
     "stays on a host that gets the folder's next life and the move before the first",
     [](History& h, Signers& s) { return made_after_parent_removal(h, s, 0); }},
    {"a record made below a folder moved into a folder's first life, after that life went with its parent's removal, "
     "stays on a host that has the parent's next life when it gets the move",
     [](History& h, Signers& s) { return made_after_parent_removal(h, s, 1); }},
    {"a record made below a folder moved into a folder's first life, after that life went with its parent's removal, "
     "stays on a host that gets the move once a later removal took the folder's next life",
     [](History& h, Signers& s) { return made_after_parent_removal(h, s, 2); }},
    {"a record moved out of a folder by one who may write the drive the folder was moved into before its removal "
     "stays on a host that gets that move after the removal",
     [](History& h, Signers& s) { return moved_out_of_moved_folder(h, s, false, {0, 1, 2, 4, 6, 3, 5}); }},
    {"a record moved out of a folder by one who may write the drive the folder was moved into before its removal "
     "stays on a host that gets that move after the folder's next life",
     [](History& h, Signers& s) { return moved_out_of_moved_folder(h, s, true, {0, 1, 2, 4, 6, 7, 3, 5}); }},
    {"a record moved out of a folder by one who may write the drive the folder was moved into before its removal "
     "stays on a host that gets the folder's next life, its removal, that move and the record in that order",
     [](History& h, Signers& s) { return moved_out_of_moved_folder(h, s, true, {0, 1, 7, 6, 3, 4, 5, 2}); }},
    {"a record moved out of a folder, made in a folder's first life, by one who may write the drive that folder was "
     "moved into before its removal stays on a host that has both folders' next lives when the record comes",
     [](History& h, Signers& s) { return moved_out_of_moved_folder(h, s, true, {1, 7, 4, 8, 9, 0, 5, 6, 2, 3}, true); }},
    {"a record moved out of a folder, made in a folder's first life, into another drive by one who may write the "
     "drive that folder was moved into before its removal stays on a host that has that move, and then both folders' "
     "next lives, when the record comes",
     [](History& h, Signers& s) {
       return moved_out_of_moved_folder(h, s, true, {8, 2, 6, 7, 12, 4, 9, 11, 0, 1, 5, 10, 3}, true, true);
     }},
    {"a record moved out of a folder, made in a folder's first life, into another drive by one who may write the "
     "drive that folder was moved into before its removal stays on a host that gets the inner folder's first life "
     "after the outer folder's next life, and the removal before that move",
     [](History& h, Signers& s) {
       return moved_out_of_moved_folder(h, s, true, {12, 5, 11, 9, 1, 0, 2, 8, 10, 7, 3, 4, 6}, true, true);
     },
     4},
    {"a record moved out of a folder, made in a folder's first life, into another drive by one who may write the "
     "drive that folder was moved into before its removal stays on a host that gets the removal and both folders' "
     "next lives before that move",
     [](History& h, Signers& s) {
       return moved_out_of_moved_folder(h, s, true, {0, 7, 9, 10, 3, 11, 1, 12, 8, 6, 5, 2, 4}, true, true);
     }},
    {"a record moved into a folder before that folder's removal goes with it, and what was made below it after then "
     "stays, on a host that took it with a later removal of the folder it lay in before",
     [](History& h, Signers& s) {
       const std::string drive = append_drive(h, s);
       const std::string before = h.folder(s.alice, drive);
       const std::string folder = h.folder(s.alice, before);
       const std::string r = h.folder(s.alice, before);
       h.apply(h.change(s.alice, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(folder))}}));
       h.apply(h.destroy(s.alice, folder));
       // Made on a host that had not seen the move: under the removed record, in the drive.
       const std::string below =
           h.folder(s.alice, r, {{std::string(urls::DRIVE), Value::quillet_url(Subject::from_raw(drive))}});
       h.apply(h.destroy(s.alice, before));
       return Made{h.commits, {drive}, {0, 1, 2, 3, 5, 6, 7, 4}, [r, below](Db& db) {
                     EXPECT_FALSE(db.has_resource_locally(r));
                     EXPECT_TRUE(db.has_resource_locally(below));
                   }};
     }},
    {"a record moved, by one whom only the folder it lay in lets move it, into a folder below that one before that "
     "folder's removal goes with it on a host that took it with the later removal of the folder it lay in, whose "
     "lists changed after the move",
     [](History& h, Signers& s) {
       const std::string drive = h.drive(s.alice, {{std::string(urls::WRITE), refs({&s.alice})},
                                                   {std::string(urls::READ), refs({&s.alice, &s.bob, &s.carol})}});
       // Carol may write that folder, and nothing else here.
       const std::string before = h.folder(s.alice, drive, {{std::string(urls::WRITE), refs({&s.carol})}});
       const std::string folder = h.folder(s.alice, before);
       const std::string r = h.folder(s.alice, before);
       h.apply(h.change(s.carol, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(folder))}}));
       h.apply(h.change(s.carol, before, {{std::string(urls::WRITE), refs({&s.carol, &s.bob})}}));
       h.apply(h.destroy(s.alice, folder));
       const std::string below =
           h.folder(s.alice, r, {{std::string(urls::DRIVE), Value::quillet_url(Subject::from_raw(drive))}});
       h.apply(h.destroy(s.carol, before));
       return Made{h.commits, {drive}, {0, 1, 2, 3, 5, 6, 7, 8, 4}, [r, below](Db& db) {
                     EXPECT_FALSE(db.has_resource_locally(r));
                     EXPECT_TRUE(db.has_resource_locally(below));
                   }};
     }},
    {"a record made after a removal below a record taken with a folder's earlier life stays, in the drive its "
     "creation names, on a host that gets the folder's next life before the edit that carried its move there",
     [](History& h, Signers& s) { return made_below_taken_life(h, s, TakenLife::MadeAfter); }},
    {"a record made after a removal below a record taken with a folder's earlier life stays on a host that gets the "
     "removed folder's next life, and the folder's, before the edit that carried the folder's move there",
     [](History& h, Signers& s) { return made_below_taken_life(h, s, TakenLife::RemovedAgain); }},
    {"a record made after a removal below a record taken with a folder's earlier life stays on a host that gets an "
     "edit of the folder made on its state before its move there, and the folder's next life, before that move",
     [](History& h, Signers& s) { return made_below_taken_life(h, s, TakenLife::EditedOnOlder); }},
    {"a record made in a folder moved into a drive where a grant lets carol move it, moved out by her before the "
     "folder's removal, stays on a host that gets the removal before the folder's move",
     [](History& h, Signers& s) { return moved_out_by_grantee(h, s, false, false, {1, 8, 0, 3, 5, 2, 4, 6, 7}); }},
    {"a record made in a folder moved into a drive where a grant lets carol move it, moved out by her before the "
     "folder's removal, stays on a host that gets the removal, and the folder's next life, before the folder's move",
     [](History& h, Signers& s) { return moved_out_by_grantee(h, s, true, false, {1, 8, 0, 3, 5, 2, 9, 4, 6, 7}); }},
    {"a record made in a folder moved into a drive where a grant lets carol move it, moved out by her before the "
     "folder's removal, stays on a host that gets the folder's next life first and its removal last",
     [](History& h, Signers& s) { return moved_out_by_grantee(h, s, true, false, {1, 0, 2, 9, 4, 3, 6, 7, 5, 8}); }},
    {"a record made in a folder moved into a drive where a grant lets carol move it, moved out by her before the "
     "folder's removal, stays on a host that gets the removal before the edit of the folder that carries its move",
     [](History& h, Signers& s) { return moved_out_by_grantee(h, s, false, true, {1, 8, 0, 3, 2, 4, 5, 6, 7}); }},
    {"a record moved out of a folder before its removal, and on out of the folder it moved into before that "
     "one's removal, stays on a host that gets both removals before the first move",
     moved_on_from_removed_folders},
    {"a move into a folder its signer may not add to, signed before the folder's removal, does not take the record "
     "with the folder on a host that gets the removal first",
     [](History& h, Signers& s) {
       auto [shared, mine] = two_drives(h, s);
       const std::string r = h.folder(s.bob, shared, {{kKind, Value::string("beta")}});
       const std::string folder = h.folder(s.alice, mine);
       // Bob may write the record, not add to alice's private folder: the move is refused.
       h.commits.push_back(
           h.change(s.bob, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(folder))}}));
       h.apply(h.destroy(s.alice, folder));
       return Made{h.commits, {shared, mine}, {0, 1, 2, 3, 5, 4}, [r, shared](Db& db) {
                     EXPECT_EQ(text_of(db, r, urls::DRIVE), shared);
                     EXPECT_EQ(text_of(db, r, kKind), "beta");
                   }};
     }},
    {"a move into a folder signed while its signer could add there goes with the folder's removal on a host that "
     "gets first the folder's later move into a private drive and then the removal",
     [](History& h, Signers& s) {
       auto [shared, mine] = two_drives(h, s);
       const std::string open = append_drive(h, s);
       const std::string x = h.folder(s.alice, shared);
       h.apply(h.change(s.alice, shared, {{std::string(urls::WRITE), refs({&s.alice, &s.bob, &s.carol})}}));
       const std::string folder = h.folder(s.bob, open);
       const std::string r = h.folder(s.carol, x);
       // Carol may add to bob's folder in the append drive, until alice moves it into her private drive.
       h.apply(h.change(s.carol, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(folder))}}));
       h.apply(h.change(s.alice, folder,
                        {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(mine))},
                         {std::string(urls::WRITE), refs({&s.bob})}}));
       h.apply(h.destroy(s.alice, folder));
       return Made{h.commits, {shared, mine, open}, {7, 5, 6, 8, 3, 4, 9, 2, 1, 0},
                   [r](Db& db) { EXPECT_EQ(text_of(db, r, urls::PARENT), "(absent)"); }};
     }},
    {"a record made below a folder made anew in a folder's second life goes with that life's removal on a host "
     "that gets the removal and the record first, the first life's removal last, and never the folder's first life",
     [](History& h, Signers& s) {
       const std::string drive = h.drive(s.alice, {{std::string(urls::WRITE), refs({&s.alice, &s.bob})},
                                                   {std::string(urls::READ), refs({&s.alice, &s.bob, &s.carol})}});
       const std::string folder = h.folder(s.bob, drive, {{kKind, Value::string("alpha")}});
       const Commit first = h.commits[1];
       const std::string inner = h.folder(s.bob, folder, {{kRank, Value::integer(2)}, {kKind, Value::string("beta")}});
       const Commit inner_first = h.commits[2];
       h.apply(h.destroy(s.bob, folder));
       h.apply(h.again(s.bob, first));
       // Its creation names the time of its first life, which this host never gets.
       h.apply(h.again(s.bob, inner_first));
       const std::string r = h.folder(s.bob, inner, {{kRank, Value::integer(4)}, {kKind, Value::string("alpha")}});
       h.apply(h.destroy(s.bob, folder));
       h.commits.erase(h.commits.begin() + 2);
       return Made{h.commits, {drive}, {6, 5, 0, 1, 3, 4, 2},
                   [r](Db& db) { EXPECT_FALSE(db.has_resource_locally(r)); }};
     }},
    {"a record made below a folder taken with the first life of the folder it was moved into stays, in the drive its "
     "creation names, on a host that gets that life's removal last, once the folder's next life, moved below the "
     "record, was removed",
     [](History& h, Signers& s) {
       return made_below_first_life(h, s, true, {8, 6, 2, 1, 13, 12, 4, 0, 3, 10, 7, 5, 11, 9});
     },
     8},
    {"a record made below a folder taken with the first life of the folder it was moved into stays, in the drive its "
     "creation names, on a host that gets that life's removal after the folder's next life and its removal",
     [](History& h, Signers& s) { return made_below_first_life(h, s, false, {9, 6, 8, 10, 12, 1, 5, 0, 4, 7, 3, 11, 2}); },
     8},
    {"a record made under a folder after its own removal, which a later removal of the folder it was moved into "
     "took here first, stays in the drive its creation names",
     [](History& h, Signers& s) {
       auto [mine, drive, folder, above] = folder_and_bobs(h, s);
       h.apply(h.change(s.alice, folder, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(above))}}));
       h.apply(h.destroy(s.bob, folder));
       const std::string r =
           h.folder(s.alice, folder, {{std::string(urls::DRIVE), Value::quillet_url(Subject::from_raw(mine))}});
       h.apply(h.destroy(s.bob, above));
       return Made{h.commits, {mine, drive}, {4, 6, 3, 2, 8, 5, 9, 7, 1, 0}, [r, mine](Db& db) {
                     EXPECT_TRUE(db.has_resource_locally(r));
                     EXPECT_EQ(text_of(db, r, urls::DRIVE), mine);
                   }};
     },
     8},
    {"a record made below a folder after its removal, by one whom only the earlier life of the folder above let "
     "remove it, stays on a host that has that folder's next life when the removal arrives, and an edit of that "
     "earlier life signed after the removal",
     [](History& h, Signers& s) { return made_below_removed_in_earlier_life(h, s, {4, 11, 3, 6, 2, 1, 0, 10, 9, 5, 8, 7}); }},
    {"a record made below a folder after its removal, by one whom only the earlier life of the folder above let "
     "remove it, stays on a host that gets the folder's move there after that folder's next life",
     [](History& h, Signers& s) { return made_below_removed_in_earlier_life(h, s, {2, 0, 6, 4, 11, 5, 3, 1, 7, 10, 8, 9}); }},
    {"a record made in a folder moved into a drive where a grant lets carol move it, moved out by her before the "
     "folder's removal, stays on a host that gets the folder's next life and its removal before the edit of the "
     "folder that carries its move",
     [](History& h, Signers& s) { return moved_out_by_grantee(h, s, true, true, {1, 2, 5, 3, 7, 6, 0, 9, 8, 4}); }},
    {"a record moved out of a folder's earlier life by one whom only the folder above lets move it, before that "
     "folder's removal took the folder, stays on a host that has the folder's next life when the move comes",
     [](History& h, Signers& s) { return moved_out_of_earlier_life(h, s, false, {6, 0, 4, 5, 7, 1, 3, 2}); }},
    {"a record moved out of a folder's earlier life by one whom only the folder above lets move it stays on a host "
     "that has the folder's next life, and an edit of the folder made on its state before its move there, first",
     [](History& h, Signers& s) { return moved_out_of_earlier_life(h, s, true, {7, 0, 5, 4, 6, 8, 1, 3, 2}); }},
    {"a record moved out of a folder's earlier life by one whom only the folder above lets move it stays on a host "
     "that had that life, took the record with it, and has the folder's next life when the move comes",
     [](History& h, Signers& s) { return moved_out_of_earlier_life(h, s, false, {0, 1, 2, 3, 4, 6, 7, 5}); }},
    {"a record moved into a folder after its move into another folder, by one whom only that move lets add to it, "
     "goes with that folder's removal on a host that gets the folder's move after the removal",
     [](History& h, Signers& s) { return moved_into_folder_moved_away(h, s, false, {3, 8, 1, 4, 6, 7, 0, 5, 2}); }},
    {"a record moved into a folder after its move into another folder, by one whom only that move lets add to it, "
     "goes with that folder's removal on a host that gets the folder's next life, and then the removal, before "
     "that move",
     [](History& h, Signers& s) { return moved_into_folder_moved_away(h, s, true, {1, 7, 5, 9, 4, 2, 8, 6, 0, 3}); }},
    {"a record bob made, after a removal, below his folder that the removal took with a folder's earlier life "
     "stays on a host that gets the folder's next life first and the move that put its earlier life there late",
     [](History& h, Signers& s) { return made_after_top_removed(h, s, false, {0, 5, 10, 4, 8, 3, 1, 6, 9, 2, 7}); }},
    {"a record bob made, after a removal, below his folder that the removal took with a folder moved there "
     "stays on a host that gets the removed folder's next life before the removal and the folders below it",
     [](History& h, Signers& s) { return made_after_top_removed(h, s, true, {0, 9, 4, 10, 5, 8, 3, 7, 1, 6, 2}); }},
    {"a record alice made, after a removal, below a folder that the removal took with a folder's first "
     "life stays on a host that had the folder's later lives, and their ends, before the move that put it there",
     [](History& h, Signers& s) {
       const std::string open = append_drive(h, s);
       const std::string x = h.folder(s.carol, open);
       const std::string folder = h.folder(s.carol, open);
       const Commit first = h.commits[2];
       h.apply(h.change(s.alice, x, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(folder))}}));
       h.apply(h.destroy(s.alice, folder));
       const std::string r =
           h.folder(s.alice, x, {{std::string(urls::DRIVE), Value::quillet_url(Subject::from_raw(open))}});
       for (int life = 0; life < 3; ++life) {
         h.apply(h.again(s.carol, first));
         if (life < 2) h.apply(h.destroy(s.carol, folder));
       }
       return Made{h.commits, {open}, {5, 9, 4, 10, 7, 6, 1, 2, 0, 3, 8}, [r, open](Db& db) {
                     EXPECT_TRUE(db.has_resource_locally(r));
                     EXPECT_EQ(text_of(db, r, urls::DRIVE), open);
                   }};
     }},
    {"a folder made in the second of three lives of a folder and moved into another drive stays on a host that "
     "gets a move of the first life after the second life's removal and before the first life's own",
     [](History& h, Signers& s) { return made_in_second_of_three_lives(h, s, {2, 8, 7, 3, 9, 0, 1, 4, 10, 5, 6}); }},
    {"a folder made in the second of three lives of a folder and moved into another drive stays on a host that "
     "gets the first life after the third",
     [](History& h, Signers& s) { return made_in_second_of_three_lives(h, s, {1, 9, 7, 0, 3, 8, 10, 6, 4, 5, 2}); }},
    {"a record moved out of a folder's second life by the folder's maker stays on a host that had that life's "
     "removal take it, and gets the removal of the folder's first life before the move",
     [](History& h, Signers& s) { return moved_out_of_second_life(h, s, {5, 4, 0, 7, 1, 3, 2, 6}); }},
    {"a record made anew in a folder's second life, moved out by its maker before that life's removal, stays on a "
     "host that has the folder's third life and the move before the record's new creation",
     [](History& h, Signers& s) {
       const std::string mine = h.drive(s.alice, {{std::string(urls::WRITE), refs({&s.alice})},
                                                 {std::string(urls::READ), refs({&s.alice})}});
       const std::string shared = h.drive(s.alice, {{std::string(urls::WRITE), refs({&s.alice, &s.bob})},
                                                   {std::string(urls::READ), refs({&s.alice, &s.bob, &s.carol})}});
       const std::string drive = append_drive(h, s);
       auto fields = [](const char* kind, int rank) {
         return std::vector<std::pair<std::string, Value>>{{kKind, Value::string(kind)}, {kRank, Value::integer(rank)}};
       };
       const std::string folder = h.folder(s.alice, drive, fields("beta", 4));
       const Commit first = h.commits.back();
       const std::string aside = h.folder(s.alice, mine, fields("alpha", 0));
       const std::string above = h.folder(s.alice, shared, fields("beta", 4));
       // A move no host gets but inside the next one.
       const Commit by =
           h.change(s.alice, folder, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(aside))}});
       EXPECT_TRUE(h.origin->apply_commit(by, CommitFixture::strict()).has_value());
       h.apply(h.change(s.alice, folder, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(above))}}));
       h.apply(h.destroy(s.alice, above));
       h.apply(h.again(s.alice, first));
       const std::string bobs = h.folder(s.bob, drive, {{kKind, Value::string("beta")}});
       const std::string r = h.folder(s.carol, folder, fields("alpha", 2));
       const Commit made = h.commits.back();
       h.apply(h.destroy(s.alice, r));
       h.apply(h.again(s.carol, made));
       h.apply(h.change(s.carol, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(bobs))}}));
       h.apply(h.destroy(s.alice, folder));
       h.apply(h.again(s.alice, first));
       return Made{h.commits, {mine, shared, drive}, {14, 6, 10, 5, 3, 0, 7, 1, 2, 9, 11, 8, 4, 13, 15, 12},
                   [r, bobs](Db& db) { EXPECT_EQ(text_of(db, r, urls::PARENT), bobs); }};
     },
     8},
    {"a record made in carol's folder, which she moved into bob's, moved out to the drive by bob before alice removed "
     "his folder, stays on a host that gets carol's folder's next life before that removal and the move",
     [](History& h, Signers& s) {
       const std::string drive = append_drive(h, s);
       const std::string bobs = h.folder(s.bob, drive, {{kKind, Value::string("beta")}});
       const std::string folder = h.folder(s.carol, drive, {{kKind, Value::string("alpha")}});
       const Commit first = h.commits.back();
       h.apply(h.change(s.carol, folder, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(bobs))}}));
       const std::string r = h.folder(s.carol, folder, {{kKind, Value::string("beta")}});
       h.apply(h.change(s.bob, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(drive))}}));
       h.apply(h.destroy(s.alice, bobs));
       h.apply(h.again(s.carol, first));
       return Made{h.commits, {drive}, {4, 0, 2, 3, 1, 7, 6, 5},
                   [r, drive](Db& db) { EXPECT_EQ(text_of(db, r, urls::PARENT), drive); }};
     },
     8},
    {"a record made by a folder's maker while the folder lay in a drive he may not add to, moved out by the drive's "
     "writer before the folder's removal, stays where the move put it on a host that gets the removal and the record "
     "before the move",
     [](History& h, Signers& s) {
       const std::string shared = h.drive(s.alice, {{std::string(urls::WRITE), refs({&s.alice, &s.bob})}});
       const std::string drive = append_drive(h, s);
       const std::string mine = h.drive(s.alice, {{std::string(urls::WRITE), refs({&s.alice})}});
       const std::string folder = h.folder(s.bob, drive);
       h.apply(h.change(s.alice, folder, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(mine))}}));
       const std::string r = h.folder(s.bob, folder);
       h.apply(h.change(s.bob, folder, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(drive))}}));
       h.apply(h.change(s.alice, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(shared))}}));
       h.apply(h.destroy(s.alice, folder));
       return Made{h.commits, {shared, drive, mine}, {2, 0, 7, 8, 3, 1, 5, 4, 6},
                   [r, shared](Db& db) { EXPECT_EQ(text_of(db, r, urls::PARENT), shared); }};
     }},
    {"a record made under a folder after its removal with a folder's second life stays, in the drive its creation "
     "names, on a host that gets the removal of the third life, and the fourth, before the move into the second",
     [](History& h, Signers& s) {
       return made_below_folder_taken_with_second_life(h, s, {13, 8, 5, 7, 6, 0, 4, 10, 12, 1, 2, 9, 3, 11});
     }},
    {"a record made under a folder after its removal with a folder's second life stays on a host that gets the "
     "removal of the third life first and that of the second before the folder's creation",
     [](History& h, Signers& s) {
       return made_below_folder_taken_with_second_life(h, s, {12, 0, 2, 7, 3, 4, 13, 10, 11, 5, 8, 1, 9, 6});
     }},
    {"a record made below a folder moved out of a folder before that one's removal goes with the removal of the "
     "folder the move put it in, on a host that gets the move after both removals",
     [](History& h, Signers& s) {
       const std::string shared = h.drive(s.alice, {{std::string(urls::WRITE), refs({&s.alice, &s.bob})},
                                                    {std::string(urls::READ), refs({&s.alice, &s.bob, &s.carol})}});
       const std::string drive = append_drive(h, s);
       const std::string bobs = h.folder(s.bob, drive);
       const std::string left = h.folder(s.bob, shared, {{kRank, Value::integer(2)}});
       const std::string target = h.folder(s.bob, bobs);
       const std::string moved = h.folder(s.alice, left, {{kKind, Value::string("beta")}, {kRank, Value::integer(2)}});
       // A grant lets carol move alice's folder out of the shared drive.
       h.apply(h.change(s.alice, shared, {{std::string(urls::WRITE), refs({&s.alice, &s.bob, &s.carol})}}));
       h.apply(h.change(s.carol, moved, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(target))}}));
       h.apply(h.destroy(s.bob, left));
       const std::string r = h.folder(s.bob, moved, {{kKind, Value::string("alpha")}});
       h.apply(h.again(s.bob, h.commits[3]));
       h.apply(h.destroy(s.bob, target));
       return Made{h.commits, {shared, drive}, {7, 4, 0, 9, 1, 2, 10, 5, 6, 3, 8, 11},
                   [r](Db& db) { EXPECT_FALSE(db.has_resource_locally(r)); }};
     },
     4},
    {"a record made in a folder's third life, an orphan under a removed folder, goes with that life's removal on a "
     "host that gets the second life, taken with the removal above, after the record",
     [](History& h, Signers& s) {
       const std::string drive = append_drive(h, s);
       const std::string top = h.folder(s.alice, drive);
       const std::string carols = h.folder(s.carol, top);
       const Commit carols_first = h.commits.back();
       const std::string above = h.folder(s.alice, carols);
       const std::string folder = h.folder(s.bob, above);
       const Commit first = h.commits.back();
       h.apply(h.destroy(s.alice, folder));
       h.apply(h.again(s.bob, first));
       h.apply(h.destroy(s.carol, carols));
       h.apply(h.again(s.carol, carols_first));
       // The third life begins under the removed folder above.
       h.apply(h.again(s.bob, first));
       const std::string r = h.folder(s.bob, folder);
       h.apply(h.destroy(s.alice, folder));
       h.apply(h.again(s.bob, first));
       return Made{h.commits, {drive}, {10, 7, 6, 0, 5, 8, 4, 12, 3, 11, 1, 2, 9},
                   [r](Db& db) { EXPECT_FALSE(db.has_resource_locally(r)); }};
     }},
    {"a record made in a folder after the removal above the folder it was moved into stays on a host that takes "
     "that move with the end of the earlier life of the folder it was moved into, dated by the removal above",
     [](History& h, Signers& s) {
       const std::string mine = h.drive(s.alice, {{std::string(urls::WRITE), refs({&s.alice})},
                                                  {std::string(urls::READ), refs({&s.alice})}});
       const std::string drive = append_drive(h, s);
       const std::string moved = h.folder(s.alice, mine);
       const std::string carols = h.folder(s.carol, drive);
       const std::string bobs = h.folder(s.bob, carols);
       const Commit first = h.commits.back();
       // Carol's folder lies in alice's drive for a while: a host without
       // the move back refuses bob's second life below it.
       h.apply(h.change(s.alice, carols, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(moved))}}));
       h.apply(h.change(s.alice, carols, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(drive))}}));
       h.apply(h.destroy(s.carol, bobs));
       h.apply(h.again(s.bob, first));
       h.apply(h.change(s.alice, moved, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(bobs))}}));
       h.apply(h.destroy(s.carol, carols));
       const std::string r =
           h.folder(s.alice, moved, {{std::string(urls::DRIVE), Value::quillet_url(Subject::from_raw(mine))}});
       h.apply(h.again(s.bob, first));
       return Made{h.commits, {mine, drive}, {10, 11, 8, 4, 2, 9, 3, 7, 5, 0, 1, 12, 6},
                   [r, mine](Db& db) { EXPECT_EQ(text_of(db, r, urls::DRIVE), mine); }};
     }},
    {"a record made in a folder after the removal that took the folder it was moved into stays on a host that "
     "gets that folder's later lives and the end of the second before the move",
     [](History& h, Signers& s) {
       return moved_into_folder_taken_above(h, s, {7, 5, 1, 11, 4, 8, 2, 10, 6, 0, 9, 3});
     }},
    {"a record made in a folder after the removal that took the folder it was moved into stays on a host that "
     "gets the second life of that folder, replacing the first, and the removal above before the move",
     [](History& h, Signers& s) {
       return moved_into_folder_taken_above(h, s, {4, 11, 7, 10, 3, 5, 9, 1, 6, 2, 8, 0});
     }},
    {"a folder moved, with what lies in it, under a folder after the removal that took that folder stands there "
     "on a host that gets the move first and the removal after a later life of the removed folder's maker",
     [](History& h, Signers& s) { return moved_into_taken_folder(h, s, false, {0, 7, 4, 5, 6, 8, 2, 3, 9, 1}); }},
    {"a folder moved, with what lies in it, under a folder after the removal that took that folder stands there "
     "on a host that gets a later life of the folder above it before that removal",
     [](History& h, Signers& s) { return moved_into_taken_folder(h, s, true, {4, 2, 8, 7, 6, 0, 5, 9, 1, 3}); }},
    {"a folder moved out to the drive by the maker of the folder its parent was moved into, before that folder's "
     "removal took its parent, stays on a host that gets both folders' later lives before the removal and the move",
     [](History& h, Signers& s) {
       const Nested n = carols_in_bobs(h, s);
       const std::string moved = h.folder(s.carol, n.carols);
       h.apply(h.change(s.bob, moved, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(n.drive))}}));
       h.apply(h.destroy(s.alice, n.bobs));
       h.apply(h.again(s.bob, n.bobs_first));
       h.apply(h.again(s.carol, n.carols_first));
       return Made{h.commits, {n.drive}, {4, 0, 2, 7, 3, 1, 8, 6, 5},
                   [moved, drive = n.drive](Db& db) { EXPECT_EQ(text_of(db, moved, urls::PARENT), drive); }};
     }},
    {"a record made below a removed folder goes with that folder's next life on a host that gets the folder's "
     "next life, and then the removal of the folder above's first life, before the removal",
     [](History& h, Signers& s) { return made_below_before_its_next_life(h, s, false, {0, 1, 6, 8, 2, 3, 9, 4, 5, 7}); }},
    {"a record made in a folder's second life goes with that life on a host that gets the folder's third life, and "
     "then the removal of the folder above's first life, before the removal that ended the second",
     [](History& h, Signers& s) { return made_below_before_its_next_life(h, s, true, {1, 5, 2, 0, 6, 8, 9, 3, 4, 7}); }},
    {"a record made below a removed folder stays, in the drive its creation names, on a host that gets the "
     "later lives of the folder that held it, and their removal, before the removal that took it",
     [](History& h, Signers& s) {
       const std::string drive = append_drive(h, s);
       const std::string folder = h.folder(s.carol, drive);
       const std::string above = h.folder(s.carol, drive);
       const Commit above_first = h.commits.back();
       h.apply(h.change(s.alice, folder, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(above))}}));
       h.apply(h.destroy(s.alice, above));
       const std::string r =
           h.folder(s.alice, folder, {{std::string(urls::DRIVE), Value::quillet_url(Subject::from_raw(drive))}});
       h.apply(h.again(s.carol, above_first));
       h.apply(h.destroy(s.carol, above));
       h.apply(h.again(s.carol, above_first));
       return Made{h.commits, {drive}, {8, 1, 5, 6, 2, 3, 7, 0, 4}, [r, drive](Db& db) {
                     EXPECT_TRUE(db.has_resource_locally(r));
                     EXPECT_EQ(text_of(db, r, urls::DRIVE), drive);
                   }};
     }},
    {"a record made below a folder after its removal with the folder it was moved into stays on a host that gets "
     "that folder's next life before the move, and the removal of the life the move found last",
     [](History& h, Signers& s) {
       return made_below_folder_moved_into_second_life(h, s, false, {3, 8, 2, 11, 4, 0, 1, 7, 10, 5, 6, 9});
     }},
    {"a record made below a folder after its removal with the folder it was moved into stays on a host that gets "
     "the next lives of both folders above first, and the removal of the life the move found last",
     [](History& h, Signers& s) {
       return made_below_folder_moved_into_second_life(h, s, true, {3, 8, 2, 12, 11, 4, 0, 1, 7, 10, 5, 6, 9});
     }},
    {"a record made below a folder after its removal with the folder it was moved into stays on a host that gets "
     "the first removal first, the next lives before the move, and the removal of the life the move found last",
     [](History& h, Signers& s) {
       return made_below_folder_moved_into_second_life(h, s, true, {5, 0, 2, 3, 6, 12, 7, 11, 8, 10, 1, 4, 9});
     }},
    {"a folder moved into one made in the second life of a folder below bob's goes with bob's removal, and stays "
     "made anew, on a host that gets the second life's removal first and the third life before the second",
     [](History& h, Signers& s) {
       const std::string mine = h.drive(s.alice, {{std::string(urls::WRITE), refs({&s.alice})},
                                                 {std::string(urls::READ), refs({&s.alice})}});
       const std::string drive = append_drive(h, s);
       const std::string f = h.folder(s.bob, drive);
       const std::string x = h.folder(s.alice, mine);
       const Commit x_first = h.commits.back();
       const std::string y = h.folder(s.alice, f);
       const Commit y_first = h.commits.back();
       // Bob writes his folder, and so what lies below it.
       h.apply(h.destroy(s.bob, y));
       h.apply(h.again(s.alice, y_first));
       const std::string z = h.folder(s.alice, y);
       h.apply(h.change(s.alice, x, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(z))}}));
       h.apply(h.destroy(s.bob, f));
       h.apply(h.again(s.alice, x_first));
       h.apply(h.again(s.alice, y_first));
       return Made{h.commits, {mine, drive}, {3, 9, 4, 7, 8, 1, 5, 0, 11, 2, 10, 6},
                   [x](Db& db) { EXPECT_TRUE(db.has_resource_locally(x)); }};
     }},
    {"a folder's new life moved into a folder after that folder's removal stays there on a host that gets the move "
     "before the removal and the new life after both",
     [](History& h, Signers& s) {
       const std::string shared = h.drive(s.alice, {{std::string(urls::WRITE), refs({&s.alice, &s.bob})},
                                                    {std::string(urls::READ), refs({&s.alice, &s.bob, &s.carol})}});
       const std::string drive = append_drive(h, s);
       const std::string x = h.folder(s.alice, drive);
       const Commit x_first = h.commits.back();
       const std::string c = h.folder(s.carol, drive, {{kKind, Value::string("beta")}});
       const std::string b = h.folder(s.bob, drive, {{kKind, Value::string("alpha")}});
       h.apply(h.change(s.alice, x, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(shared))}}));
       h.apply(h.change(s.alice, shared, {{std::string(urls::WRITE), refs({&s.alice, &s.bob, &s.carol})}}));
       h.apply(h.change(s.carol, c, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(b))}}));
       // Granted write on the shared drive, carol removes alice's folder there.
       h.apply(h.destroy(s.carol, x));
       h.apply(h.again(s.alice, x_first));
       h.apply(h.destroy(s.bob, b));
       h.apply(h.change(s.alice, x, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(c))},
                                     {kKind, Value::string("alpha")}}));
       return Made{h.commits, {shared, drive}, {3, 4, 6, 8, 2, 1, 7, 0, 11, 10, 9, 5},
                   [x](Db& db) { EXPECT_TRUE(db.has_resource_locally(x)); }};
     }},
    {"a record made in a folder moved below another's folder, moved out by him before his folder's removal, stays "
     "where he put it on a host that gets the folder's next life before the record",
     [](History& h, Signers& s) {
       return moved_out_of_folder_moved_in(h, s, false, {2, 6, 9, 3, 5, 8, 1, 0, 4, 10, 7});
     }},
    {"a record made in a folder moved below another's folder, moved out by him before his folder's removal, stays "
     "where he put it on a host that gets the folder's next life first and the record last",
     [](History& h, Signers& s) {
       return moved_out_of_folder_moved_in(h, s, false, {10, 4, 9, 0, 5, 8, 2, 6, 3, 1, 7});
     }},
    {"a record made in a folder moved below another's folder, moved out by him before his folder's removal, stays "
     "where he put it on a host that gets the move first and the folder's edit on its state before its move after it",
     [](History& h, Signers& s) {
       return moved_out_of_folder_moved_in(h, s, true, {2, 8, 10, 9, 11, 0, 4, 1, 3, 5, 7, 6});
     }},
    {"a record made below a folder after the removal that took it with a folder moved there stays on a host that "
     "gets both folders' next lives before that removal, and the move after it",
     [](History& h, Signers& s) { return made_below_moved_folder_taken(h, s, {1, 9, 4, 10, 11, 5, 8, 3, 7, 0, 6, 2}); }},
    {"a record made below a folder after the removal that took it with a folder moved there stays on a host that "
     "gets the moved folder's next life and the removal after everything made below it",
     [](History& h, Signers& s) { return made_below_moved_folder_taken(h, s, {1, 7, 11, 2, 4, 10, 6, 0, 9, 3, 5, 8}); }},
    {"a record made below a folder after the removal that took it with the folder above stays on a host that gets "
     "the next life of the folder it was moved into before that removal",
     [](History& h, Signers& s) { return made_below_moved_into_replaced(h, s, false, {8, 5, 4, 0, 2, 3, 1, 7, 6}); }},
    {"a record made below a folder after the removal that took it with the folder above stays on a host that gets "
     "the next life of the folder it was moved into, that life's move into a folder removed since, and the life "
     "after, before that removal",
     [](History& h, Signers& s) {
       return made_below_moved_into_replaced(h, s, true, {9, 8, 10, 6, 11, 5, 13, 1, 0, 12, 3, 4, 2, 7});
     }},
    {"a folder moved below a record after the removal that took the record with a folder's second life stays on a "
     "host that gets the folder's third life before that removal",
     [](History& h, Signers& s) { return moved_below_removed_life(h, s, false, {6, 7, 2, 8, 4, 3, 9, 1, 0, 5}); }},
    {"a folder moved below a record after the removal that took the record with a folder's second life stays, with "
     "the folder made in it, on a host that gets the folder's third life before that removal",
     [](History& h, Signers& s) { return moved_below_removed_life(h, s, true, {7, 8, 2, 9, 4, 3, 10, 1, 5, 0, 6}); }},
    {"a folder moved below a folder after the removal that took that one with the folder it was moved into stays on "
     "a host that gets the removed folder's next life before the removal",
     [](History& h, Signers& s) {
       const std::string shared = h.drive(s.alice, {{std::string(urls::WRITE), refs({&s.alice, &s.bob})},
                                                    {std::string(urls::READ), refs({&s.alice, &s.bob, &s.carol})}});
       const std::string drive = append_drive(h, s);
       const std::string q = h.folder(s.alice, drive);
       const std::string o = h.folder(s.alice, shared);
       const std::string w = h.folder(s.alice, o);
       const std::string b = h.folder(s.bob, w);
       const std::string f = h.folder(s.alice, b);
       const Commit first = h.commits.back();
       h.apply(h.change(s.alice, shared, {{std::string(urls::WRITE), refs({&s.alice, &s.bob, &s.carol})}}));
       h.apply(h.change(s.alice, q, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(f))}}));
       h.apply(h.destroy(s.carol, f));
       h.apply(h.change(s.bob, w, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(shared))}}));
       h.apply(h.change(s.bob, o, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(q))}}));
       h.apply(h.again(s.alice, first));
       return Made{h.commits, {shared, drive}, {0, 1, 8, 6, 7, 12, 2, 4, 10, 11, 5, 3, 9},
                   [o](Db& db) { EXPECT_TRUE(db.has_resource_locally(o)); }};
     }},
    {"a record made anew in a folder's second life goes with that life's removal on a host that gets the removal of "
     "the folder's first life after the record's lives",
     [](History& h, Signers& s) {
       const std::string shared = h.drive(s.alice, {{std::string(urls::WRITE), refs({&s.alice, &s.bob})},
                                                    {std::string(urls::READ), refs({&s.alice, &s.bob, &s.carol})}});
       const std::string drive = append_drive(h, s);
       const std::string x = h.folder(s.bob, drive);
       const std::string t = h.folder(s.bob, shared);
       const Commit top_first = h.commits.back();
       h.apply(h.destroy(s.alice, t));
       h.apply(h.again(s.bob, top_first));
       const std::string p = h.folder(s.alice, t);
       const Commit first = h.commits.back();
       h.apply(h.change(s.alice, p, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(x))}}));
       h.apply(h.change(s.alice, shared, {{std::string(urls::WRITE), refs({&s.alice, &s.bob, &s.carol})}}));
       h.apply(h.destroy(s.alice, x));
       h.apply(h.again(s.alice, first));
       h.apply(h.destroy(s.carol, t));
       return Made{h.commits, {shared, drive}, {11, 6, 9, 3, 10, 0, 2, 8, 1, 7, 4, 5},
                   [p](Db& db) { EXPECT_FALSE(db.has_resource_locally(p)); }};
     }},
    {"a record made below a folder's record stays gone when sent again after the folder's next life replaced the "
     "life it was made in, which had moved out of a folder removed and made anew before the record's parent was made",
     [](History& h, Signers& s) {
       auto [shared, mine] = two_drives(h, s);
       const std::string top = h.folder(s.alice, shared);
       const Commit top_first = h.commits.back();
       const std::string w = h.folder(s.alice, shared);
       const std::string folder = h.folder(s.alice, top);
       const Commit first = h.commits.back();
       h.apply(h.change(s.alice, folder, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(w))}}));
       h.apply(h.destroy(s.alice, top));
       const std::string below = h.folder(s.alice, folder);
       h.apply(h.again(s.alice, top_first));
       const std::string r = h.folder(s.alice, below);
       h.apply(h.destroy(s.alice, folder));
       h.apply(h.again(s.alice, first));
       return Made{h.commits, {shared, mine}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 10, 9}, [r, folder](Db& db) {
                     EXPECT_TRUE(db.has_resource_locally(folder));
                     EXPECT_FALSE(db.has_resource_locally(r));
                   }};
     }},
    {"a record bob moved into a folder that was then moved to a private drive and removed goes with the removal on a "
     "host that gets the move last, after the folder's next life",
     [](History& h, Signers& s) {
       auto [shared, mine] = two_drives(h, s);
       const std::string folder = h.folder(s.alice, shared, {{kKind, Value::string("beta")}});
       const Commit first = h.commits.back();
       const std::string r = h.folder(s.alice, shared, {{kKind, Value::string("beta")}});
       h.apply(h.change(s.bob, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(folder))}}));
       h.apply(h.change(s.alice, folder, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(mine))}}));
       h.apply(h.destroy(s.alice, folder));
       h.apply(h.again(s.alice, first));
       return Made{h.commits, {shared, mine}, {5, 3, 1, 7, 6, 0, 2, 4},
                   [r](Db& db) { EXPECT_FALSE(db.has_resource_locally(r)); }};
     }},
    {"what was made below a creation kept aside unjudged with a removed folder lies in the drive that creation names "
     "once a move out brings it back",
     [](History& h, Signers& s) {
       auto [shared, mine] = two_drives(h, s);
       const std::string drive = append_drive(h, s);
       const std::string a = h.folder(s.alice, shared, {{kKind, Value::string("alpha")}});
       const std::string b = h.folder(s.carol, drive);
       const Commit b_first = h.commits.back();
       const std::string c = h.folder(s.bob, b);
       const Commit c_first = h.commits.back();
       h.apply(h.destroy(s.carol, c));
       h.apply(h.again(s.bob, c_first));
       const std::string w = h.folder(s.carol, c, {{kKind, Value::string("alpha")}});
       h.apply(h.change(s.alice, b, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(a))}}));
       const std::string above = h.folder(s.bob, a, {{kKind, Value::string("alpha")}});
       const std::string z = h.folder(s.carol, w, {{kKind, Value::string("beta")}});
       h.apply(h.change(s.alice, w, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(above))}}));
       h.apply(h.destroy(s.bob, b));
       const std::string m = h.folder(s.carol, z);
       const std::string x = h.folder(s.alice, m, {{kKind, Value::string("alpha")}});
       h.apply(h.change(s.bob, z, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(shared))}}));
       h.apply(h.again(s.carol, b_first));
       return Made{h.commits, {shared, mine, drive}, {1, 10, 3, 16, 12, 13, 14, 15, 9, 6, 2, 17, 7, 5, 0, 11, 4, 8},
                   [m, x, shared](Db& db) {
                     EXPECT_EQ(text_of(db, m, urls::DRIVE), shared);
                     EXPECT_EQ(text_of(db, x, urls::DRIVE), shared);
                   }};
     }},
    {"a folder made anew and moved into a folder moved out to another drive stays when its move and new life arrive "
     "after the removal of the folder both lay under",
     [](History& h, Signers& s) {
       const std::string mine = h.drive(s.alice, {{std::string(urls::WRITE), refs({&s.alice})},
                                                  {std::string(urls::READ), refs({&s.alice})}});
       const std::string drive = append_drive(h, s);
       const std::string c = h.folder(s.carol, drive);
       const std::string p = h.folder(s.alice, c);
       const Commit first = h.commits.back();
       const std::string b = h.folder(s.bob, c);
       h.apply(h.destroy(s.carol, p));
       h.apply(h.again(s.alice, first));
       h.apply(h.change(s.alice, b, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(mine))}}));
       h.apply(h.change(s.alice, p, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(b))}}));
       h.apply(h.destroy(s.alice, c));
       return Made{h.commits, {mine, drive}, {8, 7, 4, 3, 2, 9, 1, 6, 0, 5},
                   [p, b](Db& db) { EXPECT_EQ(text_of(db, p, urls::PARENT), b); }};
     }},
    {"a record made by one granted write on the drive, moved out to another drive after the revocation and before "
     "its folder's removal, stays when it arrives after the folder's new life",
     [](History& h, Signers& s) {
       const std::string shared = h.drive(s.alice, {{std::string(urls::WRITE), refs({&s.alice, &s.bob})},
                                                    {std::string(urls::READ), refs({&s.alice, &s.bob, &s.carol})}});
       const std::string drive = append_drive(h, s);
       const std::string q = h.folder(s.alice, shared);
       const Commit first = h.commits.back();
       const std::string c = h.folder(s.alice, drive);
       h.apply(h.change(s.alice, shared, {{std::string(urls::WRITE), refs({&s.alice, &s.bob, &s.carol})}}));
       const std::string r = h.folder(s.carol, q);
       h.apply(h.change(s.alice, shared, {{std::string(urls::WRITE), refs({&s.alice, &s.bob})}}));
       h.apply(h.change(s.carol, r, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(c))}}));
       h.apply(h.destroy(s.alice, q));
       h.apply(h.again(s.alice, first));
       return Made{h.commits, {shared, drive}, {5, 9, 0, 8, 4, 1, 7, 6, 2, 3},
                   [r, c](Db& db) { EXPECT_EQ(text_of(db, r, urls::PARENT), c); }};
     }},
    {"of two moves that would put each folder below the other, the one signed first stands where the later one "
     "came first",
     [](History& h, Signers& s) {
       auto [shared, mine] = two_drives(h, s);
       const std::string x = h.folder(s.alice, shared);
       const std::string y = h.folder(s.alice, shared);
       h.apply(h.change(s.alice, x, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(y))}}));
       h.apply(h.change(s.alice, y, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(x))}}));
       return Made{h.commits, {shared, mine}, {0, 1, 2, 3, 5, 4}, [x, y, shared](Db& db) {
                     EXPECT_EQ(text_of(db, x, urls::PARENT), y);
                     EXPECT_EQ(text_of(db, y, urls::PARENT), shared);
                   }};
     }},
    {"a move that a later move, applied first, would make put a folder below itself stands, and the later one "
     "stands again once a move between them takes the folder out",
     [](History& h, Signers& s) { return moved_below_each_other(h, s, false); }},
    {"a move that a later move, applied first, would make put a folder below itself stands, and the later one, "
     "undone, leaves an edit of its folder signed before it that came after it",
     [](History& h, Signers& s) { return moved_below_each_other(h, s, true); }},
};

void ends_as_creation_order(const Case& c) {
  Signers signers;
  Node origin;
  History history{origin.db.get()};
  Made made = c.make(history, signers);
  ASSERT_FALSE(::testing::Test::HasFailure());
  std::vector<std::size_t> creation(made.commits.size());
  for (std::size_t i = 0; i < creation.size(); ++i) creation[i] = i;
  std::set<std::string> subjects;
  for (const auto& commit : made.commits) subjects.insert(commit.subject.to_string());

  Node in_order;
  deliver(in_order, made.commits, creation);
  const Outcome expected = outcome_of(*in_order.db, subjects, made.drives);
  made.check(*in_order.db);
  // What waits there, for a resource that never comes, waits alike.
  const std::size_t held = in_order.db->held_commits().first;

  // The faulty order, with and without a reopening in the middle.
  for (const bool reopen : {false, true}) {
    Node node;
    deliver(node, made.commits, made.order, reopen ? std::optional(made.order.size() / 2) : std::nullopt);
    EXPECT_EQ(node.db->held_commits().first, held) << "reopen " << reopen;
    const Outcome got = outcome_of(*node.db, subjects, made.drives);
    EXPECT_EQ(got, expected) << "reopen " << reopen << "\nexpected:\n"
                             << describe(expected) << "got:\n"
                             << describe(got);
    made.check(*node.db);
  }
}

struct Gate : ::testing::TestWithParam<std::size_t> {};

TEST_P(Gate, EndsAsCreationOrderLeavesIt) {
  const Case& c = kCases[GetParam()];
  SCOPED_TRACE(c.name);
  for (int attempt = 0; attempt < c.tries && !::testing::Test::HasFailure(); ++attempt) ends_as_creation_order(c);
}

INSTANTIATE_TEST_SUITE_P(Faults, Gate, ::testing::Range<std::size_t>(0, std::size(kCases)));

// An edit whose genesis never comes waits, survives a reopen, counts
// against the bound, and is dropped once it waits past the time bound.
TEST(HeldCommits, AreKeptBoundedAndDropped) {
  Signers s;
  Node origin;
  History h{origin.db.get()};
  const std::string drive = h.drive(s.alice, {{std::string(urls::WRITE), refs({&s.alice})}});
  const std::string r = h.folder(s.alice, drive);
  const Commit edit = h.change(s.alice, r, {{kKind, Value::string("alpha")}});
  const Commit other = h.change(s.alice, r, {{kRank, Value::integer(1)}});

  Node node;
  ASSERT_TRUE(node.db->apply_commit(h.commits[0], CommitFixture::strict()).has_value());
  auto held = node.db->apply_commit(edit, CommitFixture::strict());
  ASSERT_FALSE(held.has_value());
  EXPECT_TRUE(held.error().held) << held.error().message;
  EXPECT_EQ(node.db->commit_waits_for(edit, CommitFixture::strict()), Subject::from_raw(r).pure_id());
  // Sent again, it is still held once.
  EXPECT_TRUE(node.db->apply_commit(edit, CommitFixture::strict()).error().held);
  node.reopen();
  EXPECT_EQ(node.db->held_commits().first, 1u);

  // At the bound, the next one is refused, not held, and nothing is lost.
  node.db->set_hold_limits(HoldLimits{1, std::size_t{1} << 20, std::chrono::hours(1)});
  auto full = node.db->apply_commit(other, CommitFixture::strict());
  ASSERT_FALSE(full.has_value());
  EXPECT_FALSE(full.error().held);
  EXPECT_EQ(node.db->held_commits().first, 1u);

  // The genesis releases what waits for it.
  node.db->set_hold_limits(HoldLimits{});
  ASSERT_TRUE(node.db->apply_commit(h.commits[1], CommitFixture::strict()).has_value());
  EXPECT_EQ(node.db->held_commits().first, 0u);
  EXPECT_EQ(text_of(*node.db, r, kKind), "alpha");

  // One that waits past the time bound is dropped.
  Node late;
  ASSERT_TRUE(late.db->apply_commit(h.commits[0], CommitFixture::strict()).has_value());
  EXPECT_TRUE(late.db->apply_commit(edit, CommitFixture::strict()).error().held);
  late.db->set_hold_limits(HoldLimits{16, std::size_t{1} << 20, std::chrono::milliseconds(-1)});
  EXPECT_EQ(late.db->held_commits().first, 0u);
  ASSERT_TRUE(late.db->apply_commit(h.commits[1], CommitFixture::strict()).has_value());
  EXPECT_EQ(text_of(*late.db, r, kKind), "(none)");
}

// When each earlier life of a resource ended is kept as long as what a
// removal keeps, and then goes; the latest end stays.
TEST(HeldCommits, TheEndsOfEarlierLivesGoWithTheDaysTheyAreKept) {
  Signers s;
  Node origin;
  History h{origin.db.get()};
  const std::string drive = h.drive(s.alice, {{std::string(urls::WRITE), refs({&s.alice})}});
  const std::string r = h.folder(s.alice, drive);
  const Commit first = h.commits[1];
  for (int life = 0; life < 2; ++life) {
    h.apply(h.destroy(s.alice, r));
    h.apply(h.again(s.alice, first));
  }
  auto ends = [&] {
    std::size_t n = 0;
    for (db::KvIter rows = origin.db->kv()->scan_prefix(db::Tree::PluginMeta, db::kEndsPrefix); auto item = rows.next();)
      n += *item ? 1 : 0;
    return n;
  };
  EXPECT_EQ(ends(), 2u);
  const auto latest = origin.db->earlier_life_ended_at(r);
  ASSERT_TRUE(latest);
  origin.db->set_hold_limits(HoldLimits{16, std::size_t{1} << 20, std::chrono::milliseconds(-1)});
  EXPECT_EQ(origin.db->held_commits().first, 0u);
  EXPECT_EQ(ends(), 0u);
  EXPECT_EQ(origin.db->earlier_life_ended_at(r), latest);
}

// A creation under a folder that lies removed, which only that folder lets
// its signer make, signed before the removal, is judged before it: made,
// then taken with the folder, and back when a move signed before the
// removal brings the folder out of it. Nothing waits, so the bound of held
// commits plays no part.
TEST(HeldCommits, ACreationSignedBeforeItsFolderWasRemovedIsJudgedBeforeTheRemoval) {
  Signers s;
  Node origin;
  History h{origin.db.get()};
  const std::string mine = h.drive(s.alice, {{std::string(urls::WRITE), refs({&s.alice})},
                                             {std::string(urls::READ), refs({&s.alice})}});
  const std::string parent = h.folder(s.alice, mine);
  const std::string folder = h.folder(s.alice, parent, {{std::string(urls::WRITE), refs({&s.alice, &s.carol})}});
  h.apply(h.change(s.alice, folder, {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(mine))}}));
  const std::string r = h.folder(s.carol, folder);
  h.apply(h.destroy(s.alice, parent));

  for (const bool room : {true, false}) {
    Node node;
    if (!room) node.db->set_hold_limits(HoldLimits{0, 0, std::chrono::hours(1)});
    for (std::size_t index : {0, 1, 2, 5}) ASSERT_TRUE(node.db->apply_commit(h.commits[index], CommitFixture::strict()));
    EXPECT_TRUE(node.db->apply_commit(h.commits[4], CommitFixture::strict()).has_value());
    EXPECT_FALSE(node.db->has_resource_locally(r));
    node.reopen();
    if (!room) node.db->set_hold_limits(HoldLimits{0, 0, std::chrono::hours(1)});
    auto moved = node.db->apply_commit(h.commits[3], CommitFixture::strict());
    ASSERT_TRUE(moved.has_value()) << moved.error().message;
    EXPECT_EQ(text_of(*node.db, folder, urls::PARENT), mine);
    EXPECT_TRUE(node.db->has_resource_locally(r)) << "room " << room;
    EXPECT_EQ(node.db->held_commits().first, 0u);
  }
}

// An update that starts from changes of its resource the store lacks waits
// for them, and is applied once they arrive.
TEST(HeldCommits, AnUpdateWaitsForTheChangesItStartsFrom) {
  Signers s;
  Node origin;
  History h{origin.db.get()};
  const std::string drive = h.drive(s.alice, {{std::string(urls::WRITE), refs({&s.alice})}});
  const std::string r = h.folder(s.alice, drive);
  // Made on the state its genesis gave.
  auto doc = QuilletCrdtDoc::from_snapshot(*h.commits[1].crdt_update).value();
  // Each change carries only what it adds to the one before.
  auto delta = [&](std::string property, Value value) {
    const auto since = doc.oplog_vv();
    EXPECT_TRUE(doc.set_property(property, value).has_value());
    doc.commit_with_message("edit");
    CommitBuilder builder(Subject::from_raw(r));
    builder.crdt_update = doc.export_updates_since(since);
    return commit::sign_at(std::move(builder), s.alice, *origin.db, h.next_time(), std::nullopt).value();
  };
  const Commit first = delta(kKind, Value::string("alpha"));
  const Commit second = delta(kRank, Value::integer(2));

  Node node;
  for (const Commit& made : h.commits) ASSERT_TRUE(node.db->apply_commit(made, CommitFixture::strict()).has_value());
  auto waiting = node.db->apply_commit(second, CommitFixture::strict());
  ASSERT_FALSE(waiting.has_value());
  EXPECT_TRUE(waiting.error().held) << waiting.error().message;
  EXPECT_EQ(node.db->commit_waits_for(second, CommitFixture::strict()), Subject::from_raw(r).pure_id());
  auto applied = node.db->apply_commit(first, CommitFixture::strict());
  ASSERT_TRUE(applied.has_value()) << applied.error().message;
  EXPECT_EQ(node.db->held_commits().first, 0u);
  EXPECT_EQ(text_of(*node.db, r, kKind), "alpha");
  EXPECT_EQ(text_of(*node.db, r, kRank), "2");
}

// A resource that arrives by a hub's push, not by its commits, releases the
// commits that waited for it.
TEST(HeldCommits, AResourceThatArrivesByAPushReleasesWhatWaitsForIt) {
  Signers s;
  Node origin;
  History h{origin.db.get()};
  const std::string drive = h.drive(s.alice, {{std::string(urls::WRITE), refs({&s.alice})}});
  const std::string r = h.folder(s.alice, drive);
  const Commit edit = h.change(s.alice, r, {{kKind, Value::string("alpha")}});

  Node node;
  ASSERT_TRUE(node.db->apply_commit(h.commits[0], CommitFixture::strict()).has_value());
  ASSERT_TRUE(node.db->apply_commit(edit, CommitFixture::strict()).error().held);
  const auto state = origin.db->get_crdt_snapshot_bytes(r);
  ASSERT_TRUE(state.has_value());
  auto pushed = ws_apply::apply_state_updates(*node.db, {{r, *state}}, false, std::nullopt);
  ASSERT_TRUE(pushed.has_value()) << pushed.error().message;
  EXPECT_EQ(node.db->held_commits().first, 0u);
  EXPECT_EQ(text_of(*node.db, r, kKind), "alpha");
}

// The rows that date a resource's states by signing time grow with the
// changes a judgement reads (lists, parent, drive), not with every save; a
// late edit is judged as before, however many saves came between.
TEST(SignedRows, GrowOnlyWithWhatJudgementsRead) {
  Signers s;
  Node origin;
  History h{origin.db.get()};
  const std::string drive = h.drive(s.alice, {{std::string(urls::WRITE), refs({&s.alice})}});
  const std::string r = h.folder(s.alice, drive);
  auto rows = [&] {
    std::size_t count = 0;
    const std::string prefix =
        std::string(db::kSignedPrefix) + db::canonical_key(Subject::from_raw(r).pure_id()) + '\0';
    for (db::KvIter items = origin.db->kv()->scan_prefix(db::Tree::PluginMeta, prefix); auto item = items.next();)
      if (*item) ++count;
    return count;
  };
  auto saves = [&](int count) {
    for (int save = 0; save < count; ++save) {
      auto applied = h.apply(h.change(s.alice, r, {{kRank, Value::integer(save)}, {kKind, Value::string("alpha")}}));
      ASSERT_TRUE(applied.has_value()) << applied.error().message;
    }
  };
  const std::size_t born = rows();
  EXPECT_EQ(born, 1u);
  saves(200);
  EXPECT_EQ(rows(), born);
  ASSERT_TRUE(h.apply(h.change(s.alice, r, {{std::string(urls::WRITE), refs({&s.alice, &s.bob})}})).has_value());
  saves(100);
  const Commit granted = h.change(s.bob, r, {{vocab("/properties/description"), Value::string("bob's")}});
  saves(100);
  ASSERT_TRUE(h.apply(h.change(s.alice, r, {{std::string(urls::WRITE), refs({&s.alice})}})).has_value());
  saves(100);
  const Commit revoked = h.change(s.bob, r, {{kKind, Value::string("beta")}});
  EXPECT_EQ(rows(), born + 2);
  // Signed while bob could write, it stands; signed after, it is refused.
  auto late = origin.db->apply_commit(granted, CommitFixture::strict());
  ASSERT_TRUE(late.has_value()) << late.error().message;
  EXPECT_EQ(text_of(*origin.db, r, vocab("/properties/description")), "bob's");
  EXPECT_FALSE(origin.db->apply_commit(revoked, CommitFixture::strict()).has_value());
  EXPECT_EQ(text_of(*origin.db, r, kKind), "alpha");
  EXPECT_EQ(rows(), born + 2);
}

// Two drives made on an origin, with alice's record in the shared one, and
// a fresh node that has them; the commits signed later are delivered by hand.
struct SignedOrder : ::testing::Test {
  Signers s;
  Node origin;
  History h{origin.db.get()};
  const std::string shared = two_drives(h, s).first;
  const std::string r = h.folder(s.alice, shared);
  Node node;

  void SetUp() override {
    for (const Commit& made : h.commits) ASSERT_TRUE(node.db->apply_commit(made, CommitFixture::strict()));
  }
  Commit edit(std::string property, Value value) { return h.change(s.alice, r, {{std::move(property), value}}); }
  bool apply(const Commit& commit) { return node.db->apply_commit(commit, CommitFixture::strict()).has_value(); }
  std::string text(std::string_view property) { return text_of(*node.db, r, property); }
};

// A row that something other than a signed commit changed (a hub's pushed
// state) since the commits logged after an arrival is never put back: the
// arrival is judged on the state held now, and the push stays.
TEST_F(SignedOrder, ARowChangedOutsideSignedCommitsIsNeverPutBack) {
  const Commit ranked = edit(kRank, Value::integer(1));
  const Commit kinded = edit(kKind, Value::string("beta"));
  const Commit renamed = edit(vocab("/properties/name"), Value::string("pushed"));
  ASSERT_TRUE(apply(kinded));
  ASSERT_EQ(ws_apply::apply_state_updates(*node.db, {{r, *renamed.crdt_update}}, false, std::nullopt), 1u);
  ASSERT_TRUE(apply(ranked));
  EXPECT_EQ(text(vocab("/properties/name")), "pushed");
  EXPECT_EQ(text(kKind), "beta");
  EXPECT_EQ(text(kRank), "1");
}

// A commit that names a real one's time and signature over other content is
// refused and leaves nothing in its place: the real one is applied when it
// comes, stays applied when the forgery comes again, and is judged again as
// itself when one signed before it arrives.
TEST_F(SignedOrder, AForgedCommitCannotStandForTheRealOne) {
  const Commit ranked = edit(kRank, Value::integer(1));
  const Commit kinded = edit(kKind, Value::string("beta"));
  Commit forged = kinded;
  forged.crdt_update = edit(kKind, Value::string("gamma")).crdt_update;
  EXPECT_FALSE(apply(forged));
  ASSERT_TRUE(apply(kinded));
  EXPECT_FALSE(apply(forged));
  ASSERT_TRUE(apply(ranked));
  EXPECT_EQ(text(kKind), "beta");
  EXPECT_EQ(text(kRank), "1");
}

// The log keeps no more than its bounds of count and bytes, the oldest
// going first; a commit signed before all it keeps is judged before them.
TEST_F(SignedOrder, TheLogKeepsItsBounds) {
  const Commit first = edit(kKind, Value::string("alpha"));
  std::vector<Commit> ranks;
  for (int i = 0; i < 40; ++i) {
    ranks.push_back(edit(kRank, Value::integer(i)));
    h.apply(ranks.back());
  }
  struct Log {
    std::size_t count = 0, bytes = 0, largest = 0;
  };
  auto logged = [](Db& db) {
    Log log;
    for (db::KvIter rows = db.kv()->scan_prefix(db::Tree::PluginMeta, db::kSignedOrderPrefix); auto row = rows.next();)
      if (*row) {
        ++log.count;
        log.bytes += (*row)->second.size();
        log.largest = std::max(log.largest, (*row)->second.size());
      }
    return log;
  };
  HoldLimits limits;
  limits.max_logged = 8;
  node.db->set_hold_limits(limits);
  std::size_t largest = 0;
  for (const Commit& rank : ranks) {
    ASSERT_TRUE(apply(rank));
    EXPECT_LE(logged(*node.db).count, 8u);
    largest = std::max(largest, logged(*node.db).largest);
  }
  ASSERT_TRUE(apply(first));
  EXPECT_EQ(text(kKind), "alpha");
  EXPECT_EQ(text(kRank), "39");

  // Bytes for about three entries: what is counted as kept is what is kept.
  Node other;
  for (std::size_t index : {0, 1, 2}) ASSERT_TRUE(other.db->apply_commit(h.commits[index], CommitFixture::strict()));
  limits.max_logged_bytes = 3 * largest;
  other.db->set_hold_limits(limits);
  for (const Commit& rank : ranks) {
    ASSERT_TRUE(other.db->apply_commit(rank, CommitFixture::strict()));
    const Log log = logged(*other.db);
    EXPECT_LE(log.bytes, limits.max_logged_bytes);
    EXPECT_GE(log.count, 1u);
  }
}

}  // namespace
}  // namespace quillet::testing
