#pragma once
// What the database tests share: a Db over a real store file in a temporary
// folder, reopened at will, and a reader of every row of the file.

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "quillet/db/db.hpp"
#include "quillet/kv/file_kv_store.hpp"
#include "quillet/store/populate.hpp"
#include "quillet/base/urls.hpp"
#include "test_support/temp_dir.hpp"

namespace quillet::testing {

inline std::string vocab(std::string_view path) { return std::string(urls::VOCABULARY_ORIGIN) + std::string(path); }

// Every row of every table, in table and key order, as the file holds them.
using FileRows = std::map<std::pair<int, std::string>, std::string>;

inline FileRows all_rows(db::KvStore& kv) {
  FileRows rows;
  for (std::size_t t = 0; t < db::kTreeCount; ++t) {
    auto iter = kv.iter_tree(static_cast<db::Tree>(t));
    while (auto item = iter.next()) {
      EXPECT_TRUE(item->has_value());
      if (*item) rows.emplace(std::pair{static_cast<int>(t), (*item)->first}, (*item)->second);
    }
  }
  return rows;
}

// The base models and the one further property applying a commit writes.
inline void seed_schema(Db& db) {
  ASSERT_TRUE(populate::populate_base_models(db).has_value());
  Property last_commit{std::nullopt, DataType::Kind::QuilletUrl, "lastcommit", vocab("/properties/lastCommit"),
                       "The newest commit applied to the resource.", std::nullopt};
  ASSERT_TRUE(db.add_resource_opts(*last_commit.to_resource(), false, false, true).has_value());
}

struct DbFixture : ::testing::Test {
  test_support::TempDir dir;
  std::unique_ptr<Db> db;

  std::string file() const { return (dir / "store" / "quillet.db").string(); }

  // The store over the file, built but not opened.
  std::unique_ptr<Db> build(std::optional<std::string> server_url = std::nullopt) {
    auto opened = db::FileKvStore::new_file_with_policy(file(), db::CompactionPolicy{0, 0.3, false});
    EXPECT_TRUE(opened.has_value()) << opened.error().message;
    return Db::from_kv(dir.path() / "store", opened->store, std::move(server_url));
  }
  // Builds and opens, failing the test on an error.
  std::unique_ptr<Db> open_db() {
    auto opened = Db::open(build());
    EXPECT_TRUE(opened.has_value()) << opened.error().message;
    return opened ? std::move(*opened) : nullptr;
  }
  // A built store with a default agent, without the seeding.
  void SetUp() override {
    db = build();
    db->set_default_agent(Agent::generate("node"));
  }
};

// A store opened with its seeding, whose default agent (`alice`) it keeps
// when it is opened again.
struct OpenedDbFixture : DbFixture {
  std::optional<Agent> alice;

  void SetUp() override {
    DbFixture::SetUp();
    alice = db->get_default_agent().value();
    reopen();
  }
  void reopen() {
    db.reset();
    db = open_db();
    ASSERT_TRUE(db);
    db->set_default_agent(*alice);
  }
};

// The members of a query, as subject texts, and its count.
inline std::vector<std::string> listed(Db& db, const Query& q, std::size_t& count) {
  auto result = db.query(q);
  EXPECT_TRUE(result.has_value()) << result.error().message;
  std::vector<std::string> out;
  if (!result) return out;
  count = result->count;
  for (const auto& subject : result->subjects) out.push_back(subject.to_string());
  return out;
}

// The first page of a collection read sorted by `sort_by` for the store's
// default agent, and its member count.
inline std::vector<std::string> collection_page(Db& db, const std::string& collection, std::string_view sort_by,
                                                std::int64_t& total) {
  auto read = db.get_resource_extended(Subject::from_raw(collection + "?sort_by=" + std::string(sort_by)),
                                       ForAgent::agent_subject(db.get_default_agent()->subject), false);
  EXPECT_TRUE(read.has_value()) << read.error().message;
  std::vector<std::string> out;
  if (!read) return out;
  const Resource& page = std::holds_alternative<Resource>(*read) ? std::get<Resource>(*read)
                                                                 : std::get<ResourceWithIncluded>(*read).resource;
  total = page.get(vocab("/properties/collection/totalMembers")).value().get().as_int();
  if (auto members = page.get(vocab("/properties/collection/members")))
    for (const auto& m : members->get().as_array()) out.push_back(m.subject().to_string());
  return out;
}

}  // namespace quillet::testing
