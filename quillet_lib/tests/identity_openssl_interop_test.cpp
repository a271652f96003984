// Signatures made by agents and genesis certificates must verify with an
// Ed25519 implementation that shares no code with ours: the openssl command
// line, fed the raw public key wrapped as a SubjectPublicKeyInfo PEM.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "commit_support.hpp"
#include "quillet/identity/agents.hpp"
#include "quillet/identity/genesis.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

class IdentityOpenSsl : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl command not found";
    std::string dir_template = (fs::temp_directory_path() / "identity-openssl-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir_template.data()), nullptr);
    dir_ = dir_template;
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void write(const std::string& name, const Bytes& bytes) {
    std::ofstream out(dir_ / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  // True when `openssl pkeyutl -verify -rawin` accepts the base64 signature
  // over the message under the base64 public key.
  bool openssl_verifies(std::string_view public_key, const Bytes& message, std::string_view signature) {
    // SubjectPublicKeyInfo for Ed25519 (RFC 8410): fixed 12-byte prefix, then the key.
    Bytes der{0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    const Bytes key = agents::decode_base64(public_key).value();
    der.insert(der.end(), key.begin(), key.end());
    write("key.der", der);
    write("message", message);
    write("signature", agents::decode_base64(signature).value());
    const std::string d = dir_.string();
    const std::string cmd = "cd '" + d +
                            "' && openssl pkey -pubin -inform DER -in key.der -out key.pem 2>/dev/null"
                            " && openssl pkeyutl -verify -pubin -inkey key.pem -rawin -in message"
                            " -sigfile signature >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }

  fs::path dir_;
};

Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST_F(IdentityOpenSsl, AcceptsAgentSignaturesAndRejectsTamperedOnes) {
  const Agent agent = Agent::generate();
  const std::string message = "hello \xC3\xBC from the couch";
  const std::string signature = agents::sign_message(message, *agent.private_key).value();
  EXPECT_TRUE(openssl_verifies(agent.public_key, bytes_of(message), signature));
  EXPECT_FALSE(openssl_verifies(agent.public_key, bytes_of(message + "!"), signature));
}

TEST_F(IdentityOpenSsl, AcceptsGenesisSignatures) {
  const Agent agent = Agent::generate();
  GenesisCert::PublicKey key;
  const Bytes raw = agents::decode_base64(agent.public_key).value();
  std::copy(raw.begin(), raw.end(), key.begin());
  const GenesisCert cert = GenesisCert::new_v2(key, 1700000000000, GenesisCert::Nonce{1, 2, 3}, std::nullopt,
                                               "did:qd:parent", "quillet:drive");
  const std::string signature = cert.sign(*agent.private_key).value();
  EXPECT_TRUE(openssl_verifies(agent.public_key, cert.encode().value(), signature));
}

// A commit's signature covers its signed text exactly: the text our verifier
// rebuilds is the one openssl accepts, for changes and genesis commits alike.
TEST_F(IdentityOpenSsl, AcceptsCommitSignaturesOverTheSignedText) {
  testing::FakeStore store;
  ASSERT_TRUE(populate::populate_base_models(store).has_value());
  const Agent agent = Agent::generate();
  Resource r("/thing");
  ASSERT_TRUE(r.set_unsafe(testing::kName, Value::string("caf\xC3\xA9")).has_value());
  CommitBuilder change(r.subject());
  change.set_value(testing::kName, Value::string("tea"));
  CommitBuilder genesis(Subject::from_raw("new"));
  genesis.set_value(testing::kName, Value::string("first"));
  for (const Commit& c : {commit::sign(change, agent, store, r).value(),
                          commit::create_did_with_cert(genesis, agent, store, std::nullopt).value()}) {
    const std::string text = commit::serialize_deterministically_json_qd(c, store).value();
    EXPECT_TRUE(openssl_verifies(agent.public_key, bytes_of(text), *c.signature)) << text;
    EXPECT_FALSE(openssl_verifies(agent.public_key, bytes_of(text + " "), *c.signature));
  }
}

}  // namespace
}  // namespace quillet
