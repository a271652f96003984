// Queries, watched queries, collections and full-text search through a real
// store on a real file: commits keep the indexes current, a member change
// fires the plugin triggers of its watched query, collection pages follow the
// request URL and its reader, and the search index is built at opening.
#include "db_support.hpp"
#include "quillet/serialize/msgpack.hpp"
#include "quillet/query/index_keys.hpp"
#include "quillet/query/query_filter.hpp"
#include "quillet/query/search.hpp"

namespace quillet::testing {
namespace {

const std::string kName = vocab("/properties/name");

struct QueryDb : DbFixture {
  std::string drive;

  void SetUp() override {
    DbFixture::SetUp();
    reopen();
    auto made = db->ensure_private_drive();
    ASSERT_TRUE(made.has_value()) << made.error().message;
    drive = *made;
  }
  // Opens the file anew with the default agent: the watched queries and the
  // search index as a fresh start finds them.
  void reopen() {
    std::optional<Agent> agent;
    if (db) agent = db->get_default_agent().value();
    db.reset();
    db = open_db();
    ASSERT_TRUE(db);
    db->set_default_agent(*agent);
  }
  std::string create(std::string_view name, std::vector<std::pair<std::string, Value>> further = {}) {
    auto subject = db->create_resource(vocab("/classes/Folder"), drive, name, std::move(further));
    EXPECT_TRUE(subject.has_value()) << subject.error().message;
    return subject.value_or("");
  }
  void rename(const std::string& subject, std::string_view name) {
    auto read = db->get_resource(Subject::from_raw(subject));
    ASSERT_TRUE(read.has_value()) << read.error().message;
    ASSERT_TRUE(read->set_unsafe(kName, Value::string(std::string(name))).has_value());
    auto saved = read->save(*db);
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
  }
  // The drive's children sorted by name.
  Query children() const {
    Query q;
    q.property = std::string(urls::PARENT);
    q.value = Value::quillet_url(Subject::from_raw(drive));
    q.sort_by = kName;
    q.drive = Subject::from_raw(drive);
    return q;
  }
  std::vector<std::string> names(const Query& q) {
    auto result = db->query(q);
    EXPECT_TRUE(result.has_value()) << result.error().message;
    std::vector<std::string> out;
    if (!result) return out;
    for (const auto& subject : result->subjects)
      out.push_back(db->get_resource(subject).value().get(kName).value().get().to_string());
    return out;
  }
  std::vector<std::string> found(std::string_view words) {
    auto hits = search::find(*db->kv(), words, 10);
    EXPECT_TRUE(hits.has_value()) << hits.error().message;
    std::vector<std::string> out;
    for (const auto& hit : hits.value_or(std::vector<search::Hit>{})) {
      auto read = db->get_resource(Subject::from_raw(hit.subject));
      EXPECT_TRUE(read.has_value()) << hit.subject << ": " << read.error().message;
      if (!read) continue;
      auto name = read->get(kName);
      out.push_back(name ? name->get().to_string() : hit.subject);
    }
    return out;
  }
};

using Names = std::vector<std::string>;

// The watched-query record a plugin trigger holds: [filters, sort_by, drive].
std::string trigger_record(const QueryFilter& filter) {
  Bytes out;
  msgpack::Writer(out).array_header(3);
  query_terms::write_prop_vals(out, filter.filters);
  msgpack::Writer(out).str(*filter.sort_by);
  msgpack::Writer(out).str(filter.drive.to_string());
  return std::string(out.begin(), out.end());
}

TEST_F(QueryDb, WatchedQueriesFollowCommitsAndFireTriggers) {
  create("banana");
  const std::string cherry = create("cherry");
  const std::string apple = create("apple");
  Query q = children();
  EXPECT_EQ(names(q), (Names{"apple", "banana", "cherry"}));
  q.limit = 2;
  q.offset = 1;
  EXPECT_EQ(names(q), (Names{"banana", "cherry"}));
  EXPECT_EQ(db->query(q)->count, 3u);

  auto filter = QueryFilter::try_from_query(children()).value();
  const QueryId id = filter.id().value();
  const std::string id_text(reinterpret_cast<const char*>(id.data()), id.size());
  EXPECT_EQ(db->indexer().watched_query_id(trigger_record(filter)).value(), id_text);
  // A trigger on entry and exit: [query, on_enter, on_leave, auto_apply, last_error].
  Bytes trigger;
  msgpack::Writer(trigger).array_header(5);
  const std::string record = trigger_record(filter);
  trigger.insert(trigger.end(), record.begin(), record.end());
  msgpack::Writer(trigger).boolean(true);
  msgpack::Writer(trigger).boolean(true);
  msgpack::Writer(trigger).nil();
  msgpack::Writer(trigger).nil();
  ASSERT_TRUE(db->kv()
                  ->insert(db::Tree::PluginTrigger, PluginTriggerKey{drive, "p"}.to_bytes(),
                           std::string(trigger.begin(), trigger.end()))
                  .has_value());
  auto queued = [&] {
    std::size_t n = 0;
    auto rows = db->kv()->scan_prefix(db::Tree::PluginMeta, kPluginEventPrefix);
    while (rows.next()) ++n;
    return n;
  };

  // Across a reopening: the watched query is read back from the file.
  reopen();
  auto events = db->subscribe();
  const std::string date = create("date");
  rename(cherry, "aardvark");
  ASSERT_TRUE(db->remove_resource(Subject::from_raw(apple)).has_value());
  EXPECT_EQ(names(children()), (Names{"aardvark", "banana", "date"}));

  std::vector<std::pair<std::string, bool>> changes;
  while (auto event = events.try_recv())
    if (auto* members = std::get_if<MembersChanged>(&*event)) {
      EXPECT_EQ(members->query_id, id_text);
      changes.emplace_back(members->member, members->entered);
    }
  // The rename moves cherry: it leaves its old place and enters its new one.
  EXPECT_EQ(changes, (std::vector<std::pair<std::string, bool>>{
                         {date, true}, {cherry, false}, {cherry, true}, {apple, false}}));
  // One event per net entry or exit: the move is neither.
  EXPECT_EQ(queued(), 2u);
}

// A query scoped to a folder that records no drive of its own (one saved
// locally) is limited to the drive its parent chain leads to: a child filed
// in another drive stays out.
TEST_F(QueryDb, AFolderScopeKeepsToTheFoldersDrive) {
  auto put = [&](std::string subject, std::string_view name, const std::string& parent,
                 std::optional<std::string> in_drive) {
    Resource r(std::move(subject));
    ASSERT_TRUE(r.set_unsafe(std::string(urls::IS_A), Value::from_texts({vocab("/classes/Folder")})));
    ASSERT_TRUE(r.set_unsafe(kName, Value::string(std::string(name))));
    ASSERT_TRUE(r.set_unsafe(std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(parent))));
    if (in_drive) {
      ASSERT_TRUE(r.set_unsafe(std::string(urls::DRIVE), Value::quillet_url(Subject::from_raw(*in_drive))));
    }
    ASSERT_TRUE(db->add_resource_opts(r, false, true, true).has_value());
  };
  const std::string folder = "quillet:loose-folder";
  put(folder, "loose", drive, std::nullopt);
  put("quillet:item-a", "a", folder, drive);
  put("quillet:item-b", "b", folder, "quillet:another-drive");
  Query q;
  q.property = std::string(urls::PARENT);
  q.value = Value::quillet_url(Subject::from_raw(folder));
  q.sort_by = kName;
  q.drive = Subject::from_raw(folder);
  EXPECT_EQ(names(q), std::vector<std::string>{"a"});
}

TEST_F(QueryDb, CollectionPagesFollowTheRequestAndItsReader) {
  for (auto name : {"d", "b", "c", "a"}) create(name);
  const std::string list =
      create("list", {{std::string(urls::IS_A), Value::from_texts({std::string(urls::COLLECTION_CLASS)})},
                      {vocab("/properties/collection/property"), Value::quillet_url(Subject::from_raw(std::string(urls::PARENT)))},
                      {vocab("/properties/collection/value"), Value::string(drive)},
                      {vocab("/properties/collection/pageSize"), Value::integer(2)}});
  const ForAgent me = ForAgent::agent_subject(db->get_default_agent()->subject);
  auto read = [&](std::string_view query, const ForAgent& agent) {
    return db->get_resource_extended(Subject::from_raw(list + std::string(query)), agent, false);
  };
  auto members = [&](const Resource& page) {
    Names out;
    const auto subjects = page.get(vocab("/properties/collection/members")).value().get().to_subjects().value();
    for (const auto& m : subjects)
      out.push_back(db->get_resource(Subject::from_raw(m)).value().get(kName).value().get().to_string());
    return out;
  };

  auto page = read("?sort_by=" + kName + "&current_page=1", me);
  ASSERT_TRUE(page.has_value()) << page.error().message;
  const Resource& second = std::get<Resource>(*page);
  EXPECT_EQ(members(second), (Names{"c", "d"}));
  EXPECT_EQ(second.get(vocab("/properties/collection/totalMembers"))->get().as_int(), 5);
  EXPECT_EQ(second.subject().to_string(), list + "?sort_by=" + kName + "&current_page=1");

  auto nested = read("?sort_by=" + kName + "&sort_desc=true&include_nested=true", me);
  ASSERT_TRUE(nested.has_value()) << nested.error().message;
  const auto& with = std::get<ResourceWithIncluded>(*nested);
  EXPECT_EQ(members(with.resource), (Names{"list", "d"}));
  ASSERT_EQ(with.included.size(), 2u);
  EXPECT_EQ(with.included[1].get(kName)->get().to_string(), "d");

  // The members are those the reader may see: the public sees none of a
  // private drive's resources.
  auto shared = db->get_resource(Subject::from_raw(list)).value();
  ASSERT_TRUE(shared.set_unsafe(std::string(urls::READ), Value::from_texts({vocab("/agents/publicAgent")})));
  ASSERT_TRUE(shared.save(*db).has_value());
  auto as_public = read("", ForAgent::public_agent());
  ASSERT_TRUE(as_public.has_value()) << as_public.error().message;
  EXPECT_EQ(members(std::get<Resource>(*as_public)), (Names{"list"}));

  EXPECT_EQ(read("?page_size=0", me).error().message, "Page size must be greater than 0");
}

// A reader is told only of the members it may read: a member it may not
// read is neither listed nor counted, wherever the page falls, so every
// page of a query gives one count and the pages together list exactly the
// readable members. Signer B reads a shared drive and, in the store agent's
// private drive, only what names B as a reader.
TEST_F(QueryDb, MembersTheReaderMayNotReadAreNeitherListedNorCounted) {
  const Agent b = Agent::generate("b");
  const std::string kDescription = vocab("/properties/description");
  const std::string shared = "quillet:shared-drive";
  auto put = [&](std::string subject, std::vector<std::pair<std::string, Value>> props) {
    Resource r(std::move(subject));
    for (auto& [property, value] : props) ASSERT_TRUE(r.set_unsafe(property, std::move(value)));
    ASSERT_TRUE(db->add_resource_opts(r, false, true, true).has_value());
  };
  put(shared, {{std::string(urls::IS_A), Value::from_texts({std::string(urls::DRIVE_CLASS)})},
               {std::string(urls::READ), Value::from_texts({b.subject.to_string()})}});
  // Names sort the members; which of them B may read is spread over the order.
  enum Where { Private, PrivateReadByB, Shared };
  const std::vector<std::pair<std::string, Where>> members = {
      {"a", Private}, {"b", Shared},         {"c", Private}, {"d", PrivateReadByB}, {"e", Private},
      {"f", Shared},  {"g", PrivateReadByB}, {"h", Private}, {"i", Shared}};
  for (const auto& [name, where] : members) {
    std::vector<std::pair<std::string, Value>> props = {
        {kName, Value::string(name)},
        {kDescription, Value::string("secret")},
        {std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(where == Shared ? shared : drive))},
        {std::string(urls::DRIVE), Value::quillet_url(Subject::from_raw(where == Shared ? shared : drive))}};
    if (where == PrivateReadByB) props.emplace_back(std::string(urls::READ), Value::from_texts({b.subject.to_string()}));
    put("quillet:member-" + name, std::move(props));
  }
  auto query = [&](std::optional<std::string> scope) {
    Query q = Query::new_prop_val(kDescription, "secret");
    q.for_agent = ForAgent::agent_subject(b.subject);
    if (scope) {
      q.sort_by = kName;
      q.drive = Subject::from_raw(*scope);
    }
    return q;
  };
  struct Case {
    const char* road;
    Query query;
    Names readable;  // by name; the sorted roads list them so
  };
  const Case cases[] = {
      {"every drive (basic road)", query(std::nullopt), {"b", "d", "f", "g", "i"}},
      {"the private drive", query(drive), {"d", "g"}},
      {"the shared drive", query(shared), {"b", "f", "i"}},
  };
  for (const auto& c : cases) {
    for (bool nested : {false, true}) {
      SCOPED_TRACE(std::string(c.road) + (nested ? ", with resources" : ""));
      Query all = c.query;
      all.include_nested = nested;
      auto whole = db->query(all);
      ASSERT_TRUE(whole.has_value()) << whole.error().message;
      Names listed;
      for (const auto& subject : whole->subjects)
        listed.push_back(db->get_resource(subject).value().get(kName).value().get().to_string());
      if (!c.query.sort_by) std::ranges::sort(listed);
      EXPECT_EQ(listed, c.readable);
      const std::vector<std::string>& expected = c.readable;
      EXPECT_EQ(whole->count, expected.size());
      for (std::size_t limit = 0; limit <= 3; ++limit) {
        for (std::size_t offset = 0; offset <= expected.size() + 1; ++offset) {
          Query page = all;
          page.limit = limit;
          page.offset = offset;
          auto read = db->query(page);
          ASSERT_TRUE(read.has_value()) << read.error().message;
          EXPECT_EQ(read->count, expected.size()) << "limit " << limit << ", offset " << offset;
          const std::size_t from = std::min(offset, whole->subjects.size());
          const std::size_t to = std::min(whole->subjects.size(), from + limit);
          EXPECT_EQ(read->subjects, std::vector<Subject>(whole->subjects.begin() + static_cast<std::ptrdiff_t>(from),
                                                         whole->subjects.begin() + static_cast<std::ptrdiff_t>(to)))
              << "limit " << limit << ", offset " << offset;
        }
      }
    }
  }

  // A collection B may read, of every drive's members: each page gives B
  // the same total, and the pages together list what B may read.
  put("quillet:secrets", {{std::string(urls::IS_A), Value::from_texts({std::string(urls::COLLECTION_CLASS)})},
                          {std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(shared))},
                          {std::string(urls::DRIVE), Value::quillet_url(Subject::from_raw(shared))},
                          {vocab("/properties/collection/property"), Value::string(kDescription)},
                          {vocab("/properties/collection/value"), Value::string("secret")},
                          {vocab("/properties/collection/pageSize"), Value::integer(2)}});
  std::set<std::string> paged;
  for (int page = 0; page < 3; ++page) {
    auto read = db->get_resource_extended(Subject::from_raw("quillet:secrets?current_page=" + std::to_string(page)),
                                          ForAgent::agent_subject(b.subject), false);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    const Resource& r = std::get<Resource>(*read);
    EXPECT_EQ(r.get(vocab("/properties/collection/totalMembers"))->get().as_int(), 5) << "page " << page;
    EXPECT_EQ(r.get(vocab("/properties/collection/totalPages"))->get().as_int(), 3) << "page " << page;
    const auto members = r.get(vocab("/properties/collection/members"))->get().to_subjects().value();
    for (const auto& m : members)
      paged.insert(db->get_resource(Subject::from_raw(m)).value().get(kName).value().get().to_string());
  }
  EXPECT_EQ(paged, (std::set<std::string>{"b", "d", "f", "g", "i"}));
}

// A watched query scoped to a drive that is not here yet takes nothing until
// the drive arrives and then exactly that drive's resources; the members the
// file keeps for it are those too, after a reopening, whenever the drive
// came and whatever an older store left in its rows.
TEST_F(QueryDb, AQueryOfADriveNotHereYetTakesExactlyThatDriveOnceItArrives) {
  const std::string kDescription = vocab("/properties/description");
  const std::string later = "quillet:later-drive";
  auto put = [&](std::string subject, std::string_view name, const std::string& in_drive) {
    Resource r(std::move(subject));
    ASSERT_TRUE(r.set_unsafe(kName, Value::string(std::string(name))));
    ASSERT_TRUE(r.set_unsafe(kDescription, Value::string("listed")));
    ASSERT_TRUE(r.set_unsafe(std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(in_drive))));
    ASSERT_TRUE(r.set_unsafe(std::string(urls::DRIVE), Value::quillet_url(Subject::from_raw(in_drive))));
    ASSERT_TRUE(db->add_resource_opts(r, false, true, true).has_value());
  };
  auto arrive = [&] {
    Resource r(later);
    ASSERT_TRUE(r.set_unsafe(std::string(urls::IS_A), Value::from_texts({std::string(urls::DRIVE_CLASS)})));
    ASSERT_TRUE(db->add_resource_opts(r, false, true, true).has_value());
  };
  Query q = Query::new_prop_val(kDescription, "listed");
  q.sort_by = kName;
  q.drive = Subject::from_raw(later);
  const QueryId id = QueryFilter::try_from_query(q).value().id().value();
  // The names of the members the file keeps for the query.
  auto rows = [&] {
    Names out;
    auto scan = db->kv()->scan_prefix(db::Tree::MembersIndexV6,
                                      std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
    while (auto row = scan.next()) {
      EXPECT_TRUE(row->has_value());
      if (!*row) continue;
      auto subject = query_index::parse_members_key((*row)->first).value().subject;
      out.push_back(db->get_resource(Subject::from_raw(subject)).value().get(kName).value().get().to_string());
    }
    return out;
  };
  const Names in_later = {"x1", "x2", "x3"};

  struct Case {
    const char* name;
    bool query_before_reopening;  // after the drive arrived
    bool older_store_rows;        // rows as a store that kept no record of the root left them
  };
  const Case cases[] = {{"read after the drive arrived", true, false},
                        {"first read after a reopening", false, false},
                        {"rows an older store left", true, true}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh query and drive each round: other names, the same shape.
    const std::string suffix = std::to_string(round++);
    put("quillet:x1-" + suffix, "x1", later);
    put("quillet:y1-" + suffix, "y1", drive);
    EXPECT_EQ(names(q), Names{}) << "before the drive arrives";
    EXPECT_EQ(db->query(q)->count, 0u);
    put("quillet:x2-" + suffix, "x2", later);
    arrive();
    put("quillet:x3-" + suffix, "x3", later);
    if (c.query_before_reopening) {
      EXPECT_EQ(names(q), in_later);
    }
    if (c.older_store_rows) {
      std::vector<db::Operation> ops;
      ops.push_back(db::Operation::insert(db::Tree::MembersIndexV6,
                                          query_index::members_key(id, "", "quillet:y1-" + suffix), {}));
      ops.push_back(db::Operation::insert(db::Tree::WatchedQueriesV5,
                                          QueryFilter::try_from_query(q).value().encode().value(), {}));
      ASSERT_TRUE(db->kv()->apply_batch(ops).has_value());
    }
    reopen();
    EXPECT_EQ(rows(), in_later) << "kept in the file";
    EXPECT_EQ(names(q), in_later);
    EXPECT_EQ(db->query(q)->count, 3u);

    // Clean slate for the next round: the members and the drive go.
    for (const char* name : {"x1", "x2", "x3", "y1"})
      ASSERT_TRUE(db->remove_resource(Subject::from_raw(std::string("quillet:") + name + "-" + suffix)).has_value());
    ASSERT_TRUE(db->remove_resource(Subject::from_raw(later)).has_value());
    reopen();
  }
}

TEST_F(QueryDb, SearchIndexKeptCurrentAndBuiltAtOpening) {
  const std::string report = create("reorganisation zephyr");
  create("marmalade jars");
  EXPECT_EQ(found("zephyr"), (Names{"reorganisation zephyr"}));
  EXPECT_EQ(found("ORGANIS"), (Names{"reorganisation zephyr"}));
  rename(report, "quixotic walrus");
  EXPECT_TRUE(found("zephyr").empty());
  EXPECT_TRUE(found("organis").empty());
  EXPECT_EQ(found("walrus"), (Names{"quixotic walrus"}));

  // A store whose search tables are gone, marker and all, is indexed anew
  // when it opens; with the marker kept it is left as it is.
  auto& kv = *db->kv();
  for (auto tree : {db::Tree::SearchDocsV2, db::Tree::SearchPostingsV2, db::Tree::SearchTrigramsV2})
    ASSERT_TRUE(kv.clear_tree(tree).has_value());
  reopen();
  EXPECT_TRUE(found("marmalade").empty());
  ASSERT_TRUE(db->kv()->remove(db::Tree::PluginMeta, "search_index_v2").has_value());
  reopen();
  EXPECT_EQ(found("marmalade jars"), (Names{"marmalade jars"}));
  EXPECT_EQ(found("walrus"), (Names{"quixotic walrus"}));

  // A rebuild gives the same answers.
  ASSERT_TRUE(search::rebuild_search_index(*db, *db->kv()).has_value());
  EXPECT_EQ(found("quixotic"), (Names{"quixotic walrus"}));
  EXPECT_EQ(db->kv()->get(db::Tree::PluginMeta, "search_index_v2").value(), "1");
}

}  // namespace
}  // namespace quillet::testing
