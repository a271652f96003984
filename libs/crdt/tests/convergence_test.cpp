// Randomized convergence: peers edit maps, lists and texts concurrently and
// exchange snapshots and delta updates delivered in random order, duplicated
// and out of order; in the end every peer must hold the same state and history.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "crdt/doc.hpp"

namespace crdt {
namespace {

// One simulated replica. last_export is the version at its latest publish, where its next delta
// starts; the id lists hold only containers this peer created itself, as remember is called from
// edit alone.
struct Peer {
  Doc doc;
  VersionVector last_export;
  std::vector<ContainerId> maps, lists, texts;  // child containers seen locally
};

// Drives random edits and exchanges between peers, then checks that they agree. Every choice draws
// from rng_, so a failing seed can be run again with the same build. blobs_ stands in for the
// network: publish appends to it and deliver reads without removing, which is how blobs arrive
// twice or late. Call run before expect_converged, since the exchange that brings all peers level
// is at the end of run.
class Fuzzer {
 public:
  explicit Fuzzer(unsigned seed, int peers) : rng_(seed) {
    for (int i = 0; i < peers; ++i) {
      auto& p = peers_.emplace_back();
      // Each peer needs its own id, here 1000003, 2000006 and so on, or two peers would write
      // different operations under the same ids.
      EXPECT_TRUE(p.doc.set_peer_id(static_cast<PeerId>(i + 1) * 1000003));
    }
  }

  void run(int steps) {
    for (int step = 0; step < steps; ++step) {
      Peer& p = peers_[pick(peers_.size())];
      // Out of 100 draws, about 60 edit, 10 commit, 15 publish and 15 deliver.
      int action = static_cast<int>(pick(100));
      if (action < 60) {
        edit(p);
      } else if (action < 70) {
        p.doc.commit();
      } else if (action < 85) {
        publish(p);
      } else {
        deliver();
      }
    }
    // Everyone publishes everything; every blob reaches every peer in a random order.
    for (auto& p : peers_) {
      publish(p);
      // publish may have added only a delta, so a full snapshot of each peer makes sure that
      // nothing is missing, whatever was delivered before.
      blobs_.push_back(p.doc.export_snapshot());
    }
    for (auto& p : peers_) {
      std::vector<std::size_t> order(blobs_.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), rng_);
      for (auto i : order) ASSERT_TRUE(p.doc.import(blobs_[i]));
    }
  }

  void expect_converged() {
    const Doc& first = peers_[0].doc;
    auto value = first.deep_value();
    auto vv = peers_[0].doc.oplog_vv();
    auto frontiers = peers_[0].doc.oplog_frontiers();
    auto snapshot = peers_[0].doc.export_snapshot();
    for (std::size_t i = 1; i < peers_.size(); ++i) {
      Doc& d = peers_[i].doc;
      EXPECT_EQ(d.deep_value(), value) << "peer " << i << "\n"
                                       << debug_string(d.deep_value()) << "\n"
                                       << debug_string(value);
      EXPECT_EQ(d.oplog_vv(), vv);
      EXPECT_EQ(d.oplog_frontiers(), frontiers);
      // Stricter than equal values: the bytes also have to match for the history behind them.
      EXPECT_EQ(d.export_snapshot(), snapshot);
    }
    // A fresh document built from the snapshot holds the same state.
    Doc fresh;
    ASSERT_TRUE(fresh.import(snapshot));
    EXPECT_EQ(fresh.deep_value(), value);
  }

 private:
  // Both bounds are inclusive, so n must be at least 1; with 0, n - 1 would wrap around. Callers
  // test for empty containers or add 1 first.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  std::string word() {
    // Characters of one, two and four UTF-8 bytes, so that mixing up byte and character positions
    // shows up.
    static const char* words[] = {"a", "bc", "déf", "ghij", "🙂", "k"};
    return words[pick(6)];
  }

  Value scalar() {
    switch (pick(5)) {
      case 0: return static_cast<std::int64_t>(pick(100));
      case 1: return word();
      case 2: return pick(2) == 0;
      case 3: return ValueList{1, word()};
      default: return nullptr;
    }
  }

  MapHandle some_map(Peer& p) {
    // Ids are never taken off these lists, so a pick may be a container since removed from or
    // overwritten in its parent, and edits inside it are exercised too.
    if (!p.maps.empty() && pick(2)) return *p.doc.map(p.maps[pick(p.maps.size())]);
    return p.doc.get_map(pick(2) ? "m" : "n");
  }
  ListHandle some_list(Peer& p) {
    if (!p.lists.empty() && pick(2)) return *p.doc.list(p.lists[pick(p.lists.size())]);
    return p.doc.get_list("l");
  }
  TextHandle some_text(Peer& p) {
    if (!p.texts.empty() && pick(2)) return *p.doc.text(p.texts[pick(p.texts.size())]);
    return p.doc.get_text("t");
  }

  void remember(Peer& p, const ContainerId& id) {
    if (id.type == ContainerType::Map) p.maps.push_back(id);
    if (id.type == ContainerType::List) p.lists.push_back(id);
    if (id.type == ContainerType::Text) p.texts.push_back(id);
  }

  void edit(Peer& p) {
    static const char* keys[] = {"k1", "k2", "k3"};
    switch (pick(8)) {
      case 0: ASSERT_TRUE(some_map(p).insert(keys[pick(3)], scalar())); break;
      case 1: ASSERT_TRUE(some_map(p).remove(keys[pick(3)])); break;
      case 2: {
        auto id = some_map(p).insert_container(keys[pick(3)], static_cast<ContainerType>(pick(3)));
        ASSERT_TRUE(id);
        remember(p, *id);
        break;
      }
      case 3: {
        auto list = some_list(p);
        if (pick(4) == 0) {
          // The extra position allows appending, and for an empty list it leaves 0 as the one
          // choice.
          auto id = list.insert_container(pick(list.size() + 1), static_cast<ContainerType>(pick(3)));
          ASSERT_TRUE(id);
          remember(p, *id);
        } else {
          ASSERT_TRUE(list.insert(pick(list.size() + 1), scalar()));
        }
        break;
      }
      case 4: {
        auto list = some_list(p);
        if (list.size() == 0) break;
        std::size_t pos = pick(list.size());
        // The count stays within the list: with size 5 and pos 3, min(3, 2) allows removing 1 or 2
        // items.
        ASSERT_TRUE(list.remove(pos, 1 + pick(std::min<std::size_t>(3, list.size() - pos))));
        break;
      }
      case 5:
      case 6: {
        auto text = some_text(p);
        std::size_t pos = pick(text.size() + 1);
        // Runs of typing at one place as well as scattered inserts.
        for (std::size_t n = 1 + pick(4); n > 0; --n) {
          auto w = word();
          ASSERT_TRUE(text.insert(pos, w));
          // Moves on by one character, not by the whole word: after "bc" goes in at 0, the next
          // word lands at 1, between b and c. Each insert adds at least one character, so pos
          // stays within the text.
          pos += text.size() >= pos ? std::min<std::size_t>(w.size(), 1) : 0;
        }
        break;
      }
      default: {
        auto text = some_text(p);
        if (text.size() == 0) break;
        std::size_t pos = pick(text.size());
        ASSERT_TRUE(text.remove(pos, 1 + pick(std::min<std::size_t>(5, text.size() - pos))));
        break;
      }
    }
  }

  void publish(Peer& p) {
    if (pick(4) == 0) {
      blobs_.push_back(p.doc.export_snapshot());
    } else {
      blobs_.push_back(p.doc.export_updates(p.last_export));
    }
    // Set after a snapshot as well as after a delta. Later deltas therefore build on earlier
    // blobs, and a peer that gets them first has to set their changes aside.
    p.last_export = p.doc.oplog_vv();
  }

  // Taking the smaller of two draws as the distance from the end favours recent blobs: with 10
  // blobs, draws of 7 and 2 pick index 7.
  void deliver() {
    if (blobs_.empty()) return;
    Peer& to = peers_[pick(peers_.size())];
    // Newer blobs are likelier, older ones arrive late and again.
    std::size_t i = blobs_.size() - 1 - std::min(pick(blobs_.size()), pick(blobs_.size()));
    auto status = to.doc.import(blobs_[i]);
    ASSERT_TRUE(status) << status.error().message;
    if (status->pending) ++pending_imports_;
  }

 public:
  int pending_imports() const { return pending_imports_; }

 private:

  std::mt19937 rng_;
  std::vector<Peer> peers_;
  std::vector<std::vector<std::uint8_t>> blobs_;
  int pending_imports_ = 0;
};

int seed_count() {
  const char* env = std::getenv("CRDT_FUZZ_SEEDS");
  // Text that is not a number gives 0; then no seed runs and the final check on pending fails the
  // test.
  return env ? std::atoi(env) : 50;
}

TEST(Convergence, RandomConcurrentEditsConvergeOnEveryPeer) {
  int pending = 0;
  for (int seed = 1; seed <= seed_count(); ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // Odd seeds run with 4 peers, even ones with 3.
    Fuzzer f(static_cast<unsigned>(seed), 3 + seed % 2);
    f.run(300);
    f.expect_converged();
    // A fatal assertion leaves only the helper it is in, so the failure is checked here to stop
    // before the next seed.
    if (HasFailure()) return;
    pending += f.pending_imports();
  }
  // The deliveries did exercise changes waiting for their dependencies.
  EXPECT_GT(pending, 0);
}

}  // namespace
}  // namespace crdt
