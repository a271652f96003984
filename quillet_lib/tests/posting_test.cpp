// Saving a resource of another server posts the commit there first.
#include <gtest/gtest.h>

#include "commit_support.hpp"
#include "json/read.hpp"
#include "quillet/commits/saving.hpp"
#include "test_support/https_server.hpp"

namespace quillet {
namespace {

// Runs a local HTTPS server as the remote origin. GoogleTest builds a new fixture for each test,
// so store and node start fresh.
class Posting : public test_support::HttpsSuite {
 protected:
  testing::FakeStore store;
  Agent node = Agent::generate("node");

  void SetUp() override {
    // The base SetUp must come first, since the next line reads the certificate authority it
    // prepares.
    HttpsSuite::SetUp();
    client::configure(http::Settings{.ca_file = ca_->ca_file().string()});
    ASSERT_TRUE(populate::populate_base_models(store).has_value());
    store.add_property(std::string(urls::VOCABULARY_ORIGIN) + "/properties/lastCommit", DataType::Kind::QuilletUrl);
    // save is called with the store alone, so the signing agent comes from here.
    store.default_agent = node;
  }
  void TearDown() override {
    // The client settings outlive the fixture, so the defaults are put back for later tests.
    client::configure(client::default_settings());
    HttpsSuite::TearDown();
  }
  // The subject lies on the test server, and setting the name leaves a pending change for save to
  // commit.
  Resource remote(std::string_view path) {
    Resource r(server_->url(std::string(path)));
    EXPECT_TRUE(r.set_unsafe(testing::kName, Value::string("far")).has_value());
    return r;
  }
};

// Success means exactly 200: a 201 is reported as a failure with its status and body.
TEST_F(Posting, TheCommitGoesToTheOriginFirstAndOnlyStatus200Counts) {
  server_->serve("/commit", {.status = 201, .reason = "Created", .body = "made"});
  Resource r = remote("/things/one");
  auto refused = r.save(store);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "Failed applying commit to " + server_->url("/commit") + ". Status: 201 Body: made");
  // After a refusal nothing is stored and the pending change is kept, which lets the same resource
  // be saved again below.
  EXPECT_FALSE(store.has_stored_resource(r.subject()));
  EXPECT_FALSE(r.commit_builder().is_empty());

  server_->serve("/commit", {.status = 200, .body = "ignored"});
  auto saved = r.save(store);
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_TRUE(store.has_stored_resource(r.subject()));
  auto requests = server_->received("/commit");
  // One request from the refused attempt and one from the accepted one.
  ASSERT_EQ(requests.size(), 2u);
  const auto& posted = requests.back();
  EXPECT_EQ(posted.method, "POST");
  EXPECT_EQ(posted.header("Content-Type"), std::optional<std::string>("application/json"));
  auto body = json::parse(posted.body);
  ASSERT_TRUE(body.has_value() && body->is_object()) << posted.body;
  // The posted commit carries no @id, and its keys are in sorted order.
  EXPECT_EQ(body->find("@id"), nullptr);
  std::vector<std::string> keys;
  for (const auto& member : body->as_object()) keys.push_back(member.key);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // The signature sent must equal the one in the commit that save returns.
  EXPECT_EQ(body->find(std::string(urls::VOCABULARY_ORIGIN) + "/properties/signature")->as_string(),
            *saved->commit.signature);

  // Saving locally never posts.
  ASSERT_TRUE(r.set_unsafe(testing::kName, Value::string("near")).has_value());
  ASSERT_TRUE(r.save_locally(store).has_value());
  // Still the two earlier requests.
  EXPECT_EQ(server_->requests("/commit"), 2);
}

// Port 1 on the loopback address is expected to have no listener, so the connection fails.
TEST_F(Posting, AServerThatCannotBeReachedIsReported) {
  Resource r("https://127.0.0.1:1/things/two");
  ASSERT_TRUE(r.set_unsafe(testing::kName, Value::string("x")).has_value());
  auto refused = r.save(store);
  ASSERT_FALSE(refused.has_value());
  // Only the beginning is compared because the rest depends on the system's error text. The commit
  // goes to /commit at the origin, whatever the path of the resource.
  EXPECT_TRUE(refused.error().message.starts_with("Error when posting commit to https://127.0.0.1:1/commit: "))
      << refused.error().message;
}

}  // namespace
}  // namespace quillet
