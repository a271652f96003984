#pragma once
// A KvStore that passes every call to another one and fails the writes the
// test chooses: the n-th insert into a table from now on, counted from 1.

#include <atomic>
#include <memory>

#include "quillet/db/kv_store.hpp"

namespace quillet::testing {

class FailingKv final : public db::KvStore {
 public:
  explicit FailingKv(std::shared_ptr<db::KvStore> inner) : inner_(std::move(inner)) {}

  // The `nth` insert into `tree` fails with "injected failure"; 0 fails none.
  void fail_insert(db::Tree tree, int nth) {
    tree_ = tree;
    remaining_ = nth;
  }

  Result<std::optional<std::string>> get(db::Tree tree, std::string_view key) override { return inner_->get(tree, key); }
  Status insert(db::Tree tree, std::string_view key, std::string_view value) override {
    if (tree == tree_ && remaining_ > 0 && --remaining_ == 0) return fail("injected failure");
    return inner_->insert(tree, key, value);
  }
  Status remove(db::Tree tree, std::string_view key) override { return inner_->remove(tree, key); }
  Result<bool> contains_key(db::Tree tree, std::string_view key) override { return inner_->contains_key(tree, key); }
  db::KvIter scan_prefix(db::Tree tree, std::string_view prefix) override { return inner_->scan_prefix(tree, prefix); }
  db::KvIter range(db::Tree tree, std::string start, std::string end, bool reverse) override {
    return inner_->range(tree, std::move(start), std::move(end), reverse);
  }
  Result<std::vector<db::KvPair>> range_page(db::Tree tree, std::string start, std::string end,
                                             std::uint64_t limit) override {
    return inner_->range_page(tree, std::move(start), std::move(end), limit);
  }
  db::KvIter iter_tree(db::Tree tree) override { return inner_->iter_tree(tree); }
  Result<std::optional<db::KvPair>> first_entry(db::Tree tree) override { return inner_->first_entry(tree); }
  Status clear_tree(db::Tree tree) override { return inner_->clear_tree(tree); }
  Status apply_batch(const std::vector<db::Operation>& operations) override {
    for (const auto& op : operations)
      if (op.method == db::Method::Insert && op.tree == tree_ && remaining_ > 0 && --remaining_ == 0)
        return fail("injected failure");
    return inner_->apply_batch(operations);
  }
  Status flush() override { return inner_->flush(); }
  void begin_batch() override { inner_->begin_batch(); }
  Status commit_batch() override { return inner_->commit_batch(); }
  Result<std::uint64_t> len(db::Tree tree) override { return inner_->len(tree); }

 private:
  std::shared_ptr<db::KvStore> inner_;
  db::Tree tree_ = db::Tree::ResourcesV3;
  std::atomic<int> remaining_ = 0;
};

}  // namespace quillet::testing
