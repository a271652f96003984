// The read paths on a real store file: stored state and snapshots, agents
// answered from their key, misses, schema lookups, the extended read with
// rights and class extenders, and endpoints.
#include "db_support.hpp"
#include "log/capture.hpp"
#include "quillet/db/encoding.hpp"
#include "quillet/kv/memory_kv_store.hpp"
#include "quillet/store/populate.hpp"

namespace quillet::testing {
namespace {

struct DbRead : DbFixture {
  void SetUp() override {
    DbFixture::SetUp();
    seed_schema(*db);
  }
  void store_map(const std::string& key, const PropVals& map) {
    ASSERT_TRUE(db->kv()->insert(db::Tree::ResourcesV3, key, *db::encode_propvals(map)).has_value());
  }
};

EndpointHandler handler(std::function<Result<ResourceResponse>(const EndpointRequest&)> f) {
  return std::make_shared<const std::function<Result<ResourceResponse>(const EndpointRequest&)>>(std::move(f));
}

TEST_F(DbRead, StoredStateSnapshotsAndSchemes) {
  PropVals map{{vocab("/properties/name"), Value::string("plain")}};
  store_map("quillet:plain", map);
  // No snapshot: exactly the stored map; the legacy scheme reads the same row.
  auto plain = db->get_resource(Subject::from_raw("did:qd:plain"));
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  EXPECT_EQ(plain->propvals(), map);
  EXPECT_FALSE(plain->crdt().has_value());
  EXPECT_EQ(plain->subject().pure_id(), "quillet:plain");
  EXPECT_TRUE(db->has_resource_locally("did:qd:plain"));
  EXPECT_EQ(db->get_propvals("did:qd:plain").error().message, "Resource not found. Resource did:qd:plain not found");

  // A snapshot is served materialised with its bytes under crdtUpdate.
  Resource written("quillet:snap");
  ASSERT_TRUE(written.set_unsafe(vocab("/properties/name"), Value::string("from crdt")).has_value());
  ASSERT_TRUE(db->add_resource_opts(written, false, false, true).has_value());
  auto snap = db->get_resource(Subject::from_raw("quillet:snap"));
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->get(vocab("/properties/name"))->get().to_string(), "from crdt");
  EXPECT_EQ(snap->get(urls::CRDT_UPDATE)->get().kind(), Value::Kind::CrdtDoc);

  // Corrupt snapshot bytes: one warning, the stored map.
  ASSERT_TRUE(db->kv()->insert(db::Tree::CrdtSnapshots, "quillet:plain", "not a snapshot").has_value());
  logging::CaptureSink capture;
  auto corrupt = db->get_resource(Subject::from_raw("quillet:plain"));
  ASSERT_TRUE(corrupt.has_value());
  EXPECT_EQ(corrupt->propvals(), map);
  EXPECT_EQ(capture.find("Failed to read stored CRDT snapshot; serving the stored propvals instead").size(), 1u);

  // A row that does not decode: held locally, but not a stored resource, and
  // a scan passes over it.
  ASSERT_TRUE(db->kv()->insert(db::Tree::ResourcesV3, "quillet:broken", "\xc1").has_value());
  EXPECT_TRUE(db->has_resource_locally("quillet:broken"));
  EXPECT_FALSE(db->has_stored_resource(Subject::from_raw("quillet:broken")));
  for (const auto& r : db->all_resources(false)) EXPECT_NE(r.subject().to_string(), "quillet:broken");
  // External rows take part only when asked for.
  const auto local = db->all_resources(false).size();
  EXPECT_GT(db->all_resources(true).size(), local);
}

TEST_F(DbRead, AgentsAreAnsweredFromTheirKey) {
  // Nothing stored: derived without createdAt, byte-identical on every node, not stored.
  Agent stranger = Agent::generate("stranger");
  auto derived = db->get_resource(stranger.subject);
  ASSERT_TRUE(derived.has_value()) << derived.error().message;
  EXPECT_FALSE(derived->get(urls::CREATED_AT).has_value());
  EXPECT_FALSE(db->has_resource_locally(stranger.subject.to_string()));
  auto elsewhere = Db::from_kv(dir.path(), std::make_shared<db::MemoryKvStore>(), std::nullopt);
  auto again = elsewhere->get_resource(stranger.subject);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(derived->get(urls::CRDT_UPDATE)->get(), again->get(urls::CRDT_UPDATE)->get());

  // Stored under another spelling of the key: found, under the subject asked for.
  Agent known = Agent::generate("known");
  while (known.public_key.find_first_of("-_") == std::string::npos) known = Agent::generate("known");
  std::string standard = known.public_key;
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (standard.size() % 4) standard += '=';
  auto resource = known.to_resource();
  resource->set_subject("quillet:agent:" + standard);
  ASSERT_TRUE(db->add_resource_opts(*resource, false, false, true).has_value());
  auto found = db->get_resource(known.subject);
  ASSERT_TRUE(found.has_value()) << found.error().message;
  EXPECT_EQ(found->subject().to_string(), known.subject.to_string());
  EXPECT_TRUE(found->get(urls::CREATED_AT).has_value());
}

TEST_F(DbRead, MissesAndSchemaLookups) {
  const struct {
    std::string subject;
    std::string message;
  } cases[] = {
      {"quillet:commit:nothing", "Resource not found. DID Resource quillet:commit:nothing not found locally"},
      {"did:qd:nothing", "Resource not found. DID Resource did:qd:nothing not found locally"},
      {"/missing", "Resource not found. Failed to retrieve locally: 'http://localhost/missing'"},
  };
  for (const auto& c : cases) {
    auto read = db->get_resource(Subject::from_raw(c.subject));
    ASSERT_FALSE(read.has_value()) << c.subject;
    EXPECT_EQ(read.error().message, c.message) << c.subject;
    EXPECT_EQ(read.error().kind, QuilletErrorType::NotFoundError) << c.subject;
  }
  auto property = db->get_property("quillet:prop:missing");
  ASSERT_FALSE(property.has_value());
  EXPECT_EQ(property.error().kind, QuilletErrorType::OtherError);
  EXPECT_EQ(property.error().message,
            "Failed getting property quillet:prop:missing. Resource not found. DID Resource quillet:prop:missing not "
            "found locally");
  EXPECT_EQ(db->get_property(vocab("/properties/shortname"))->shortname, "shortname");
  EXPECT_EQ(db->get_class(vocab("/classes/Commit"))->shortname, "commit");
  // A stored resource that is no property fails in the record builder.
  store_map("quillet:notaprop", {{vocab("/properties/shortname"), Value::string("x")}});
  auto record = db->get_property("quillet:notaprop");
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error().message.find("Failed getting property"), std::string::npos);
}

TEST_F(DbRead, ExtendedReadsWithRightsAndExtenders) {
  auto drive = db->ensure_private_drive();
  ASSERT_TRUE(drive.has_value());
  auto page = db->create_resource(vocab("/classes/Page"), *drive, "page");
  ASSERT_TRUE(page.has_value()) << page.error().message;
  const ForAgent me = ForAgent::agent_subject(db->get_default_agent()->subject);

  // Nobody but the owner may read it, whatever extenders exist.
  EXPECT_EQ(db->get_resource_extended(Subject::from_raw(*page), ForAgent::public_agent(), false).error().kind,
            QuilletErrorType::UnauthorizedError);

  // No extender: the stored resource under the subject asked for.
  const Subject paged = Subject::from_raw(*page + "?page=2");
  auto plain = db->get_resource_extended(paged, me, false);
  ASSERT_TRUE(plain.has_value()) << plain.error().message;
  EXPECT_EQ(std::get<Resource>(*plain).subject().to_string(), paged.to_string());

  ClassExtender computed{"pages", {vocab("/classes/Page")}};
  // The hook sees the subject as asked for, its query included, and the reader.
  std::string seen_url, seen_agent;
  computed.on_resource_get = std::make_shared<const std::function<Result<ResourceResponse>(GetExtenderContext&)>>(
      [&](GetExtenderContext& context) -> Result<ResourceResponse> {
        seen_url = context.url.to_string();
        seen_agent = context.for_agent.to_string();
        Resource r = context.resource;
        if (auto set = r.set_unsafe(vocab("/properties/description"), Value::string("computed")); !set)
          return std::unexpected(set.error());
        return r;
      });
  ASSERT_TRUE(db->add_class_extender(computed).has_value());
  auto extended = db->get_resource_extended(paged, me, false);
  ASSERT_TRUE(extended.has_value()) << extended.error().message;
  const auto& answer = std::get<Resource>(*extended);
  EXPECT_EQ(answer.get(urls::DESCRIPTION)->get().to_string(), "computed");
  EXPECT_EQ(answer.subject().to_string(), paged.to_string());
  EXPECT_EQ(seen_url, paged.to_string());
  EXPECT_EQ(seen_agent, me.to_string());
  // The stored state is handed back, not the handler's document.
  EXPECT_FALSE(answer.crdt().has_value());

  auto skipped = db->get_resource_extended(paged, me, true);
  ASSERT_TRUE(skipped.has_value());
  const auto& marked = std::get<Resource>(*skipped);
  EXPECT_EQ(marked.get(urls::INCOMPLETE)->get(), Value::boolean(true));
  EXPECT_FALSE(marked.get(urls::DESCRIPTION).has_value());
  EXPECT_EQ(marked.subject().to_string(), *page);
}

TEST_F(DbRead, Endpoints) {
  Endpoint search{"/search", handler([](const EndpointRequest& request) -> Result<ResourceResponse> {
                    Resource r("/elsewhere");
                    (void)r.set_unsafe(vocab("/properties/description"), Value::string(request.url.href()));
                    return ResourceResponse(ResourceWithIncluded{std::move(r), {Resource("/included")}});
                  })};
  search.shortname = "search";
  search.description = "Full-text search";
  search.parameters = {vocab("/properties/search/query")};
  search.query_parameters = {"q"};
  db->add_endpoint(search);
  Endpoint refusing{"/refuse", handler([](const EndpointRequest&) -> Result<ResourceResponse> {
                      return std::unexpected(QuilletError::unauthorized("no"));
                    })};
  refusing.shortname = "refuse";
  db->add_endpoint(refusing);

  for (const auto& [path, kind] : {std::pair{"/properties/endpoint/parameters", DataType::Kind::ResourceArray},
                                   std::pair{"/properties/endpoint/isPost", DataType::Kind::Boolean}}) {
    Property p{std::nullopt, kind, "endpointfield", vocab(path), "An endpoint field.", std::nullopt};
    ASSERT_TRUE(db->add_resource_opts(*p.to_resource(), false, false, true).has_value());
  }
  // A required parameter with an empty value: the self-description.
  auto described = db->get_resource(Subject::from_raw("/search?q="));
  ASSERT_TRUE(described.has_value()) << described.error().message;
  EXPECT_EQ(described->get(urls::SHORTNAME)->get().to_string(), "search");
  EXPECT_EQ(described->get(vocab("/properties/endpoint/parameters"))->get().to_string(),
            vocab("/properties/search/query"));

  // With it: the handler, whose answer takes the requested subject; the plain
  // read keeps only the main resource.
  auto answered = db->get_resource(Subject::from_raw("/search?x=1&q=word"));
  ASSERT_TRUE(answered.has_value()) << answered.error().message;
  EXPECT_EQ(answered->subject().to_string(), "http://localhost/search?x=1&q=word");
  EXPECT_EQ(answered->get(urls::DESCRIPTION)->get().to_string(), "http://localhost/search?x=1&q=word");

  auto refused = db->get_resource(Subject::from_raw("/refuse"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, QuilletErrorType::UnauthorizedError);
  EXPECT_EQ(refused.error().message, "Error handling refuse Endpoint: Unauthorized. no");

  // A stored resource wins in the plain read; the extended read asks the endpoint.
  Resource stored("/refuse");
  ASSERT_TRUE(db->add_resource_opts(stored, false, false, true).has_value());
  EXPECT_TRUE(db->get_resource(Subject::from_raw("/refuse")).has_value());
  EXPECT_FALSE(db->get_resource_extended(Subject::from_raw("/refuse"), ForAgent::sudo(), false).has_value());
  EXPECT_EQ(db->call_endpoint("/nowhere", ForAgent::sudo()).error().message, "No endpoint found for /nowhere");

  // The description: isPost only with a post handler, an empty parameter
  // list still set, a shortname that is no slug refused before the class.
  Endpoint posting{"/post", {}, handler([](const EndpointRequest&) -> Result<ResourceResponse> {
                     return ResourceResponse(Resource("/x"));
                   })};
  posting.shortname = "post";
  auto with_post = posting.to_resource("/post?a=1", *db);
  ASSERT_TRUE(with_post.has_value()) << with_post.error().message;
  EXPECT_EQ(with_post->subject().to_string(), Resource("/post?a=1").subject().to_string());
  EXPECT_EQ(with_post->get(vocab("/properties/endpoint/isPost"))->get(), Value::boolean(true));
  EXPECT_TRUE(with_post->get(vocab("/properties/endpoint/parameters"))->get().as_array().empty());
  EXPECT_FALSE(search.to_resource("/search", *db)->get(vocab("/properties/endpoint/isPost")).has_value());
  posting.shortname = "two words";
  auto refused_slug = posting.to_resource("/post", *db);
  ASSERT_FALSE(refused_slug.has_value());
  EXPECT_EQ(refused_slug.error().message, "Not a valid slug: two words. Only alphanumerics, no spaces allowed.");
}

}  // namespace
}  // namespace quillet::testing
