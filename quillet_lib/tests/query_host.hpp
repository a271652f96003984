#pragma once
// A query host for tests: resources in memory (a FakeStore whose queries run
// through the engine) and their indexes in a real store file.

#include <gtest/gtest.h>

#include <filesystem>

#include "fake_store.hpp"
#include "quillet/kv/file_kv_store.hpp"
#include "quillet/query/engine.hpp"

namespace quillet::testing {

class Host;

class IndexedStore : public FakeStore {
 public:
  explicit IndexedStore(Host& host) : host_(host) {}
  Result<QueryResult> query(const Query& q) override;

 private:
  Host& host_;
};

// A store of resources in memory whose indexes live in a real file; every
// write goes through the engine's index upkeep in one batch.
class Host : public QueryHost {
 public:
  explicit Host(const std::filesystem::path& file) {
    auto opened = db::FileKvStore::new_file_with_policy(file.string(), {0, 0.3, false});
    EXPECT_TRUE(opened.has_value());
    kv_ = opened->store;
  }
  Storelike& store() override { return store_; }
  db::KvStore& kv() override { return *kv_; }
  Status apply_transaction(std::vector<db::Operation>& ops) override { return kv_->apply_batch(ops); }
  std::vector<IndexAtom> all_index_atoms(bool) override {
    std::vector<IndexAtom> out;
    for (const auto& r : store_.all_resources(false))
      for (const auto& atom : r.to_atoms())
        for (auto& a : atom.to_stored_index_atoms()) out.push_back(std::move(a));
    return out;
  }
  std::optional<Bytes> crdt_snapshot_bytes(std::string_view) override { return std::nullopt; }
  std::vector<ClassExtender> class_extenders() override { return {}; }
  Result<std::optional<Resource>> read_extended(const Subject& s, const ForAgent&) override {
    auto r = store_.get_resource(s);
    if (!r) return std::unexpected(r.error());
    return std::optional<Resource>(std::move(*r));
  }

  // Writes the resource: the atoms of its old state out, the new ones in.
  void put(Resource after) {
    std::vector<db::Operation> ops;
    auto before = store_.get_resource_shallow(after.subject());
    if (before) {
      for (const auto& atom : before->to_atoms()) {
        ASSERT_TRUE(index.remove_atom_from_index(*this, atom, *before, ops));
      }
    }
    for (const auto& atom : after.to_atoms()) {
      ASSERT_TRUE(index.add_atom_to_index(*this, atom, after, ops));
    }
    if (before) {
      ASSERT_TRUE(index.refile_sort_order_entries(*this, *before, after, ops));
    }
    ASSERT_TRUE(apply_transaction(ops));
    store_.put(std::move(after));
  }

  QueryIndex index;
  IndexedStore store_{*this};
  std::shared_ptr<db::FileKvStore> kv_;
};

inline Result<QueryResult> IndexedStore::query(const Query& q) { return host_.index.query(host_, q); }

inline Resource make(std::string subject, std::initializer_list<std::pair<std::string, Value>> props) {
  PropVals map;
  for (const auto& [p, v] : props) map.insert_or_assign(p, v);
  return Resource::from_propvals(std::move(map), Subject::from_raw(subject));
}

}  // namespace quillet::testing
