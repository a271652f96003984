// The daemon with its web server and its cloud bridge pointed at a loopback
// HTTPS stand-in for the cloud service, which registers the lobby with the
// token "tok-5ecret" and hands out the ticket "T-1" unless a test serves
// those paths otherwise.
#pragma once

#include <memory>
#include <vector>

#include "json/read.hpp"
#include "test_support/https_server.hpp"
#include "web_client.hpp"

namespace e2e {

class CloudStandInTest : public WebTest {
 protected:
  void SetUp() override {
    ca_ = std::make_unique<test_support::TestAuthority>();
    cloud_ = std::make_unique<test_support::HttpsServer>(*ca_);
    cloud_->serve("/v1/lobbies/register", {.body = R"({"token":"tok-5ecret"})"});
    cloud_->serve("/v1/lobbies/ticket", {.body = R"({"ticket":"T-1"})"});
  }
  // The daemon goes first: its bridge must not outlive the stand-in.
  void TearDown() override {
    WebTest::TearDown();
    cloud_.reset();
    ca_.reset();
  }

  bool start_with_cloud(DaemonOptions options = {}) {
    options.env["JOVIAD_CLOUD_URL"] = cloud_->url("");
    options.env.try_emplace("SSL_CERT_FILE", ca_->ca_file().string());  // a test may trust another
    options.unset.push_back("JOVIAD_OFFLINE");
    return start_web(std::move(options));
  }

  // The poll bodies the stand-in has received so far (null for one that is
  // not JSON).
  std::vector<json::Value> polls() const {
    std::vector<json::Value> bodies;
    for (const auto& poll : cloud_->received("/v1/lobbies/poll")) {
      bodies.push_back(json::parse(poll.body).value_or(json::Value(nullptr)));
    }
    return bodies;
  }

  std::unique_ptr<test_support::TestAuthority> ca_;
  std::unique_ptr<test_support::HttpsServer> cloud_;
};

}  // namespace e2e
