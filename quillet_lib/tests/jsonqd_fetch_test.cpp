// Fetching a missing resource from its own server over the loopback HTTPS
// test server: the signed headers, what is refused, and what the store keeps.
#include <openssl/evp.h>

#include "db_support.hpp"
#include "quillet/jsonqd/client.hpp"
#include "quillet/commits/saving.hpp"
#include "test_support/https_server.hpp"

namespace quillet::testing {
namespace {

// Ed25519 verification straight through libcrypto, sharing nothing with the
// library's signing code.
bool libcrypto_verifies(std::string_view public_key, std::string_view message, std::string_view signature) {
  auto key = agents::decode_base64(public_key);
  auto sig = agents::decode_base64(signature);
  // Undecodable base64 counts as a failed verification, and a raw Ed25519 public key is exactly 32
  // bytes.
  if (!key || !sig || key->size() != 32) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The chain stops at the first failure, so no call runs on a null key or context. The digest
  // argument is null because Ed25519 does its own hashing and takes the message in one call. Only
  // a return of 1 means success; OpenSSL also reports errors with zero or negative values.
  bool ok = pkey && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
  // Both free functions accept null, so this cleanup is right whichever step failed.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

// Gives each test a file-backed Db whose own server URL is that of the local HTTPS server. URLs
// built with server_->url() therefore belong to the store's own origin, and any other host is
// foreign. The tests serve a body at a path, fetch it, then look at the received request and at
// what was stored.
class Fetching : public test_support::HttpsSuite {
 protected:
  std::unique_ptr<Db> db;
  Agent agent = Agent::generate("reader");

  void SetUp() override {
    // The base class comes first because the lines below use its ca_, sandbox_ and server_.
    HttpsSuite::SetUp();
    // Makes the client accept the certificate authority of the test server. The setting is not
    // tied to this fixture's Db, so TearDown has to put the defaults back.
    client::configure(http::Settings{.ca_file = ca_->ca_file().string()});
    auto opened = db::FileKvStore::new_file_with_policy((sandbox_ / "quillet.db").string(), db::CompactionPolicy{});
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    db = Db::from_kv(sandbox_, opened->store, server_->url(""));
    seed_schema(*db);
    // The served bodies and name_of() use this property, so it is stored before a test body runs.
    Property name{std::nullopt, DataType::Kind::String, "name", vocab("/properties/name"), "A name.", std::nullopt};
    ASSERT_TRUE(db->add_resource_opts(*name.to_resource(), false, false, true).has_value());
  }
  void TearDown() override {
    // The store goes first, while the sandbox holding its file and the server are still in place.
    db.reset();
    client::configure(client::default_settings());
    HttpsSuite::TearDown();
  }
  // Builds the JSON by joining text without escaping, so neither argument may contain quotes,
  // backslashes or control characters.
  static std::string named(const std::string& subject, std::string_view name) {
    return R"({"@id":")" + subject + R"(",")" + vocab("/properties/name") + R"(":")" + std::string(name) + R"("})";
  }
  // Gives "(none)" when the resource cannot be read. A resource that is read must have the name
  // property, since the result of get() is used without a check.
  std::string name_of(const std::string& subject) {
    auto read = db->get_resource_shallow(Subject::from_raw(subject));
    return read ? read->get(vocab("/properties/name"))->get().to_string() : "(none)";
  }
};

TEST_F(Fetching, OwnOriginRequestsCarryVerifiableSignedHeadersInOrder) {
  const std::string url = server_->url("/things/signed");
  server_->serve("/things/signed", {.body = named(url, "signed")});
  auto fetched = db->fetch_resource(Subject::from_raw(url), &agent);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
  EXPECT_EQ(name_of(url), "signed");

  // back() is the latest request for this path, so it must be read before a further fetch adds
  // another.
  const auto request = server_->received("/things/signed").back();
  std::vector<std::string> names;
  // The filter keeps the headers in the order they arrived, so the comparison below pins their
  // order as well as their names. The match is sensitive to letter case.
  for (const auto& [name, value] : request.headers)
    if (name.starts_with("x-quillet-") || name == "Accept") names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Accept", "x-quillet-public-key", "x-quillet-signature",
                                             "x-quillet-timestamp", "x-quillet-agent"}));
  EXPECT_EQ(request.header("Accept"), std::optional<std::string>("application/qd+json"));
  EXPECT_EQ(request.header("x-quillet-agent"), std::optional<std::string>(agent.subject.to_string()));
  // The signature covers the full URL, one space and the timestamp, so it is bound to both the
  // resource and the time sent.
  const std::string signed_text = url + " " + *request.header("x-quillet-timestamp");
  EXPECT_TRUE(libcrypto_verifies(*request.header("x-quillet-public-key"), signed_text,
                                 *request.header("x-quillet-signature")));
  // One extra character must make verification fail, which shows that the check above does not
  // simply accept everything.
  EXPECT_FALSE(libcrypto_verifies(*request.header("x-quillet-public-key"), signed_text + "0",
                                  *request.header("x-quillet-signature")));

  // Which requests are signed, and by which agent.
  Agent web = agent;
  web.subject = Subject::from_raw("https://example.test");
  const struct {
    std::string url;
    std::string server;
    bool origin;
    bool web_signs;
  } cases[] = {
      {"https://example.test/a", "https://example.test", true, true},
      {"https://example.test:443/a", "https://example.test/", true, true},
      {"http://example.test/a", "https://example.test", false, false},
      {"https://other.test/a", "https://example.test", false, false},
      {"ftp://example.test/a", "ftp://example.test", false, false},
  };
  // Origins match on scheme, host and port: an explicit 443 equals the https default and a
  // trailing slash is ignored, but http against https differs. The ftp case is refused even though
  // both sides agree. The agent with a web subject signs only for its own origin, whereas the
  // generated agent signs in every case.
  for (const auto& c : cases) {
    EXPECT_EQ(client::is_authentication_origin(c.url, c.server), c.origin) << c.url;
    EXPECT_EQ(client::should_sign_request(c.url, web), c.web_signs) << c.url;
    EXPECT_TRUE(client::should_sign_request(c.url, agent)) << c.url;
  }
  // An agent made from a public key alone holds nothing to sign with, so asking for headers
  // returns an error.
  Agent public_only = *Agent::new_from_public_key(agent.public_key);
  EXPECT_EQ(client::get_authentication_headers(url, public_only).error().message, "No private key in agent");

  // Another origin than the store's gets no signature from a quillet: agent.
  auto unsigned_store = Db::from_kv(sandbox_ / "other", db->kv(), "https://elsewhere.test");
  ASSERT_TRUE(unsigned_store->fetch_resource(Subject::from_raw(url), &agent).has_value());
  EXPECT_FALSE(server_->received("/things/signed").back().header("x-quillet-signature").has_value());
}

TEST_F(Fetching, RedirectsStatusesAndBadUrlsAreErrors) {
  // The target really is served, so a client that followed the redirect would succeed and show up
  // in the request count.
  const std::string target = server_->url("/things/target");
  server_->serve("/things/target", {.body = named(target, "target")});
  server_->serve("/moved", {.status = 302, .reason = "Found", .body = "gone",
                            .headers = "Location: " + target + "\r\n"});
  // A 204 is refused too, although it is a success status in HTTP; the message then ends with an
  // empty body.
  server_->serve("/empty", {.status = 204, .reason = "No Content"});
  server_->serve("/broken", {.body = "[{"});
  const struct {
    std::string subject;
    std::string message;
  } cases[] = {
      {server_->url("/moved"), "Could not fetch url '" + server_->url("/moved") + "'. Status: 302. Body: gone"},
      {server_->url("/empty"), "Could not fetch url '" + server_->url("/empty") + "'. Status: 204. Body: "},
      {"HTTPS://example.test/a", "Could not fetch url 'HTTPS://example.test/a', must start with http."},
      {server_->url("/broken"), "Error parsing body of " + server_->url("/broken") +
                                    ". Error parsing JSON-QD. Invalid JSON: "},
  };
  // These calls go to the client directly, so the messages come from fetching and parsing. The
  // prefix comparison allows for the JSON parser's own text after `Invalid JSON: `. The uppercase
  // scheme is refused because the check on the URL's start is sensitive to letter case.
  for (const auto& c : cases) {
    auto fetched = client::fetch_resource(c.subject, *db, &agent);
    ASSERT_FALSE(fetched.has_value()) << c.subject;
    EXPECT_TRUE(fetched.error().message.starts_with(c.message)) << fetched.error().message;
  }
  // The signed request did not follow the redirect.
  EXPECT_EQ(server_->requests("/things/target"), 0);
  // Nothing is expected to listen on port 1 of the loopback address, so the connection itself
  // fails and there is no status to report.
  auto refused = client::fetch_body("https://127.0.0.1:1/x", "application/qd+json", nullptr);
  EXPECT_TRUE(refused.error().message.starts_with("Error when fetching https://127.0.0.1:1/x: "))
      << refused.error().message;
}

TEST_F(Fetching, TheStoreKeepsOnlyTheAnsweringOriginsNewResources) {
  const std::string asked = server_->url("/things/asked");
  const std::string along = server_->url("/things/along");
  const std::string held = server_->url("/things/held");
  const std::string foreign = "https://elsewhere.test/planted";
  // Stored before the fetch, so the server's copy of this subject meets an existing local one.
  ASSERT_TRUE(db->import(named(held, "local"), ParseOpts{}).has_value());
  // One answer carries four resources: a new one of this origin, a foreign one, one already held
  // and the one asked for. The last position of the asked one matters, because it must be found by
  // subject and not taken as the first element.
  server_->serve("/things/asked", {.body = "[" + named(along, "along") + "," + named(foreign, "planted") + "," +
                                           named(held, "overwritten") + "," + named(asked, "asked") + "]"});
  auto fetched = db->fetch_resource(Subject::from_raw(asked), nullptr);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
  EXPECT_EQ(fetched->subject().to_string(), asked);
  EXPECT_EQ(name_of(asked), "asked");
  EXPECT_EQ(name_of(along), "along");
  // The value "local" survives: a resource that came along with the answer does not replace one
  // already held.
  EXPECT_EQ(name_of(held), "local");
  EXPECT_FALSE(db->has_stored_resource(Subject::from_raw(foreign)));

  // A single resource under another subject is not the one asked for.
  const std::string other = server_->url("/things/other");
  server_->serve("/things/other", {.body = named(foreign, "planted")});
  // The answer is valid JSON-QD, but its only subject is foreign, so the fetch fails and nothing
  // from it is stored.
  auto mismatch = db->fetch_resource(Subject::from_raw(other), nullptr);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().message, "Requested subject not found in returned resources: " + other);
  EXPECT_FALSE(db->has_stored_resource(Subject::from_raw(foreign)));
}

TEST_F(Fetching, AnOverLongBodyIsRefused) {
  const std::string url = server_->url("/things/huge");
  // One byte over the limit of 33554432, which is 32 * 1024 * 1024. Spaces are enough because
  // fetch_body returns the text without parsing it as JSON.
  server_->serve("/things/huge", {.body = std::string(client::kMaxFetchedBody + 1, ' ')});
  auto fetched = client::fetch_body(url, "application/qd+json", nullptr);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().message,
            "Could not parse HTTP response for " + url + ": the body is longer than 33554432 bytes");
}

// A body that breaks off after the head was read is a response that cannot
// be read, not a failure to fetch.
TEST_F(Fetching, ABodyThatBreaksOffIsAnUnreadableResponse) {
  const std::string url = server_->url("/things/cut");
  // The header promises 4096 bytes, but the body is 8 and the connection then closes. Turning
  // declare_length off leaves the false length as the one the client sees.
  server_->serve("/things/cut", {.body = "[{\"@id\":", .declare_length = false,
                                 .headers = "Content-Length: 4096\r\n", .close = true});
  auto fetched = client::fetch_body(url, "application/qd+json", nullptr);
  ASSERT_FALSE(fetched.has_value());
  EXPECT_TRUE(fetched.error().message.starts_with("Could not parse HTTP response for " + url + ": "))
      << fetched.error().message;
}

}  // namespace
}  // namespace quillet::testing
