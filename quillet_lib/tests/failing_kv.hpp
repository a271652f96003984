#pragma once
// A KvStore that passes every call to another one and fails the writes the
// test chooses: the n-th insert into a table from now on, counted from 1, or
// every insert a test's rule picks (the rule sees each insert in order, so it
// can arm itself on one write and fail a later one), or every batch commit. A
// test may also hold its flushes at a gate.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "quillet/kv/kv_store.hpp"

namespace quillet::testing {

class FailingKv final : public db::KvStore {
 public:
  explicit FailingKv(std::shared_ptr<db::KvStore> inner) : inner_(std::move(inner)) {}

  // The `nth` insert into `tree` fails with "injected failure"; 0 fails none.
  void fail_insert(db::Tree tree, int nth) {
    tree_ = tree;
    remaining_ = nth;
  }

  // Inserts for which `rule` answers true fail with "injected failure".
  using Rule = std::function<bool(db::Tree tree, std::string_view key)>;
  void fail_when(Rule rule) {
    std::lock_guard lock(rule_mutex_);
    rule_ = std::move(rule);
  }

  // Every batch commit from now on fails, leaving the batch uncommitted.
  void fail_commits() { fail_commits_ = true; }

  // Every flush runs `gate` (a test's latch) before it passes on.
  void gate_flush(std::function<void()> gate) {
    std::lock_guard lock(rule_mutex_);
    flush_gate_ = std::move(gate);
  }

  Result<std::optional<std::string>> get(db::Tree tree, std::string_view key) override { return inner_->get(tree, key); }
  Status insert(db::Tree tree, std::string_view key, std::string_view value) override {
    if (refused(tree, key)) return fail("injected failure");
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
      if (op.method == db::Method::Insert && refused(op.tree, op.key)) return fail("injected failure");
    return inner_->apply_batch(operations);
  }
  Status flush() override {
    if (auto gate = flush_gate()) gate();
    return inner_->flush();
  }
  void begin_batch() override { inner_->begin_batch(); }
  Status commit_batch() override {
    if (fail_commits_) return fail("injected failure");
    return inner_->commit_batch();
  }
  Result<std::uint64_t> len(db::Tree tree) override { return inner_->len(tree); }

 private:
  bool refused(db::Tree tree, std::string_view key) {
    if (tree == tree_ && remaining_ > 0 && --remaining_ == 0) return true;
    std::lock_guard lock(rule_mutex_);
    return rule_ && rule_(tree, key);
  }

  std::function<void()> flush_gate() {
    std::lock_guard lock(rule_mutex_);
    return flush_gate_;
  }

  std::shared_ptr<db::KvStore> inner_;
  db::Tree tree_ = db::Tree::ResourcesV3;
  std::atomic<int> remaining_ = 0;
  std::atomic<bool> fail_commits_ = false;
  std::mutex rule_mutex_;
  Rule rule_;
  std::function<void()> flush_gate_;
};

}  // namespace quillet::testing
