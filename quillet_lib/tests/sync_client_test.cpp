// Drive sync with a hub over wss: the handshake's bytes, a round trip with
// pull and push, two stores converging through the hub, what the hub may
// not reach, and every failure text.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "db_support.hpp"
#include "encoding/base64.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "quillet/sync/drive_vectors.hpp"
#include "quillet/sync/sync_client.hpp"
#include "quillet/sync/ws_transport.hpp"
#include "test_support/fake_hub.hpp"

namespace quillet::testing {
namespace {

using sync::SyncCounts;
using test_support::FakeHub;

const std::string kDrive = "internal:/d1";
const std::string kName = vocab("/properties/name");

// An Ed25519 check by OpenSSL itself, not by the library that signed.
bool openssl_verifies(const std::string& public_key_b64, const std::string& signature_b64, const std::string& message) {
  auto key = encoding::decode_base64_lenient(public_key_b64);
  auto signature = encoding::decode_base64_lenient(signature_b64);
  if (!key || !signature) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = pkey && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, signature->data(), signature->size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

protocol::Bytes note_state(std::uint64_t peer, const std::string& parent, const std::string& name) {
  QuilletCrdtDoc doc;
  EXPECT_TRUE(doc.set_peer_id(peer).has_value());
  EXPECT_TRUE(doc.set_property(std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(parent))).has_value());
  EXPECT_TRUE(doc.set_property(kName, Value::string(name)).has_value());
  return doc.export_snapshot();
}

struct Node {
  test_support::TempDir dir;
  std::unique_ptr<Db> db;
  Agent agent = Agent::generate("host");
  Node() {
    auto kv = db::FileKvStore::new_file_with_policy((dir / "q.db").string(), {0, 0.3, false});
    db = Db::from_kv(dir.path(), kv.value().store, std::nullopt);
    db->set_default_agent(agent);
  }
  void put(const std::string& subject, std::vector<std::pair<std::string, Value>> values) {
    PropVals map(values.begin(), values.end());
    ASSERT_TRUE(db->add_resource_opts(Resource::from_propvals(std::move(map), Subject::from_raw(subject)), false, true,
                                      true));
  }
  // The drive, readable by this node's agent.
  void own_drive(const std::string& drive = kDrive) {
    put(drive, {{std::string(urls::READ), Value::from_texts({agent.subject.to_string()})}});
  }
  Result<SyncCounts> sync(const FakeHub& hub, std::string drive = kDrive,
                          std::chrono::milliseconds limit = sync::kRecvLimit) {
    auto transport = sync::WsTransport::connect(hub.url());
    if (!transport) return std::unexpected(transport.error());
    return sync::sync_drive(**transport, *db, agent, sync::origin_of(hub.url()), drive, limit);
  }
  std::optional<std::string> name_of(const std::string& subject) {
    auto r = db->get_resource(Subject::from_raw(subject));
    if (!r) return std::nullopt;
    auto v = r->get(kName);
    if (!v) return std::nullopt;
    return v->get().to_string();
  }
};

class SyncClient : public test_support::HttpsSuite {
 protected:
  std::string path() const {
    return std::string("/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
};

TEST_F(SyncClient, HandshakeRequestAndARoundTripWithTheHub) {
  FakeHub hub(*server_, path());
  Node node;
  node.own_drive();
  node.put(kDrive + "/mine", {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(kDrive))},
                              {kName, Value::string("mine")}});
  hub.put(kDrive, kDrive + "/theirs", note_state(7, kDrive, "theirs"));
  const auto vvs = engine::build_drive_vvs(*node.db, sync::collect_drive_subjects(*node.db, kDrive));

  auto counts = node.sync(hub);
  ASSERT_TRUE(counts.has_value()) << counts.error().message;
  EXPECT_EQ(*counts, (SyncCounts{2, 1}));  // the drive and its note went up; one note came down
  EXPECT_EQ(node.name_of(kDrive + "/theirs"), "theirs");
  EXPECT_TRUE(hub.state(kDrive, kDrive + "/mine").has_value());

  // The hello, byte for byte.
  const std::string hello_tail = R"(["commit-ok-slim","canonical-scheme"])";
  protocol::Bytes hello{55, 0, 6, 'J', 'o', 'v', 'i', 'a', 'd'};
  hello.insert(hello.end(), hello_tail.begin(), hello_tail.end());
  ASSERT_EQ(hello.size(), 46u);
  EXPECT_EQ(hub.hellos().at(0), hello);
  // The authentication names the origin with the challenge, in key order,
  // signed so that OpenSSL accepts it.
  auto auth = json::parse(hub.auths().at(0)).value();
  std::vector<std::string> keys;
  for (const auto& m : auth.as_object()) keys.push_back(m.key.substr(m.key.rfind('/') + 1));
  EXPECT_EQ(keys, (std::vector<std::string>{"agent", "publicKey", "requestedSubject", "signature", "timestamp"}));
  const std::string requested = auth.as_object()[2].value.as_string();
  EXPECT_EQ(requested, "https://127.0.0.1:" + std::to_string(server_->port()) + "#c0ffee");
  EXPECT_TRUE(openssl_verifies(auth.as_object()[1].value.as_string(), auth.as_object()[3].value.as_string(),
                               requested + " " + std::to_string(auth.as_object()[4].value.as_number().as_i64())));
  // The request carries the drive and its hash.
  const protocol::Bytes request = hub.requests().at(0);
  const std::string hash = engine::compute_drive_hash(vvs);
  const std::string head = std::string(1, '\x30') + std::string{'\0', static_cast<char>(kDrive.size())} + kDrive +
                           std::string{'\0', static_cast<char>(hash.size())} + hash;
  EXPECT_EQ(std::string(request.begin(), request.begin() + static_cast<std::ptrdiff_t>(head.size())), head);

  // Nothing new on either side: nothing moves.
  counts = node.sync(hub);
  ASSERT_TRUE(counts.has_value()) << counts.error().message;
  EXPECT_EQ(*counts, (SyncCounts{0, 0}));
}

TEST_F(SyncClient, TwoStoresSharingADriveConverge) {
  FakeHub hub(*server_, path());
  Node a, b;
  a.put(kDrive, {{std::string(urls::READ), Value::from_texts({a.agent.subject.to_string(), b.agent.subject.to_string()})}});
  const auto note = [](const std::string& name) {
    return std::vector<std::pair<std::string, Value>>{
        {std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(kDrive))}, {kName, Value::string(name)}};
  };
  a.put(kDrive + "/n", note("first"));
  ASSERT_TRUE(a.sync(hub).has_value());
  auto down = b.sync(hub);
  ASSERT_TRUE(down.has_value()) << down.error().message;
  EXPECT_EQ(*down, (SyncCounts{0, 2}));
  // B writes the note anew, a history of its own beside A's: B's goes up,
  // A brings it down, and both settle on the same state.
  b.put(kDrive + "/n", note("second"));
  auto up = b.sync(hub);
  ASSERT_TRUE(up.has_value()) << up.error().message;
  EXPECT_EQ(up->served, 1u);
  down = a.sync(hub);
  ASSERT_TRUE(down.has_value()) << down.error().message;
  EXPECT_EQ(down->applied, 1u);
  EXPECT_EQ(a.name_of(kDrive + "/n"), b.name_of(kDrive + "/n"));
  const auto subjects = sync::collect_drive_subjects(*a.db, kDrive);
  EXPECT_EQ(subjects, sync::collect_drive_subjects(*b.db, kDrive));
  EXPECT_EQ(engine::build_drive_vvs(*a.db, subjects), engine::build_drive_vvs(*b.db, subjects));
}

TEST_F(SyncClient, TheHubReachesOnlyTheDriveBeingSynced) {
  FakeHub hub(*server_, path());
  Node node;
  node.own_drive();
  node.own_drive("internal:/d10");  // its id merely extends the synced drive's
  node.put("internal:/d10/secret", {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw("internal:/d10"))},
                                    {kName, Value::string("secret")}});
  EXPECT_FALSE(sync::collect_drive_subjects(*node.db, kDrive).contains("internal:/d10/secret"));
  hub.faults.extra_pull = {"internal:/d10/secret", "internal:/d10"};
  hub.faults.extra_push = {{"internal:/d10/planted", note_state(9, "internal:/d10", "planted")}};

  auto counts = node.sync(hub);
  ASSERT_TRUE(counts.has_value()) << counts.error().message;
  for (const auto& subject : hub.received()) EXPECT_FALSE(subject.starts_with("internal:/d10")) << subject;
  EXPECT_FALSE(node.db->has_stored_resource(Subject::from_raw("internal:/d10/planted")));
}

// Under a drive named by an identifier, a push may add new resources
// beneath it, never draw in a resource the node keeps elsewhere.
TEST_F(SyncClient, PushesReachOnlyResourcesOfAnIdentifiedDrive) {
  FakeHub hub(*server_, path());
  Node node;
  seed_schema(*node.db);
  auto home = node.db->ensure_private_drive();
  ASSERT_TRUE(home.has_value()) << home.error().message;
  auto drive = node.db->create_resource(std::string(urls::DRIVE_CLASS), *home, "shared");
  auto kept = node.db->create_resource(std::string(urls::DRIVE_CLASS), *home, "kept");
  ASSERT_TRUE(drive && kept);
  // The kept resource's own history, moved into the drive on top.
  auto taken = QuilletCrdtDoc::from_snapshot(node.db->get_crdt_snapshot_bytes(*kept).value()).value();
  ASSERT_TRUE(taken.set_peer_id(9).has_value());
  ASSERT_TRUE(taken.set_property(std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(*drive))).has_value());
  ASSERT_TRUE(taken.set_property(kName, Value::string("taken")).has_value());
  hub.faults.extra_push = {{*kept, taken.export_snapshot()}, {*drive + "/new", note_state(9, *drive, "new")}};

  auto counts = node.sync(hub, *drive);
  ASSERT_TRUE(counts.has_value()) << counts.error().message;
  EXPECT_EQ(node.name_of(*drive + "/new"), "new");
  EXPECT_EQ(node.name_of(*kept), "kept");
  EXPECT_FALSE(sync::collect_drive_subjects(*node.db, *drive).contains(*kept));
}

// A listener whose connections wait in the kernel's backlog, never answered.
struct SilentListener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  SilentListener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd); }
};

TEST_F(SyncClient, EveryFailureHasItsText) {
  struct Case {
    std::string name;
    std::function<void(FakeHub::Faults&)> fault;
    std::string text;
  };
  const std::vector<Case> cases{
      {"refused", [](auto& f) { f.refuse = true; }, "the hub refused: this agent may not sync here"},
      {"refused unreadably", [](auto& f) { f.undecodable_refusal = true; }, "the hub refused"},
      {"silent", [](auto& f) { f.silent = true; }, "the hub stopped answering"},
      {"closed", [](auto& f) { f.close_after_hello = true; }, "the hub closed the connection"},
      {"cut diff", [](auto& f) { f.cut_diff = true; }, "bad SYNC_DIFF"},
      {"cut push", [](auto& f) { f.cut_push = true; }, "bad SYNC_PUSH"},
  };
  int n = 0;
  for (const auto& c : cases) {
    FakeHub hub(*server_, path() + std::to_string(n++));
    hub.put(kDrive, kDrive + "/theirs", note_state(7, kDrive, "theirs"));
    c.fault(hub.faults);
    Node node;
    node.own_drive();
    auto counts = node.sync(hub, kDrive, std::chrono::milliseconds(300));
    ASSERT_FALSE(counts.has_value()) << c.name;
    EXPECT_EQ(counts.error().message, c.text) << c.name;
  }
  // A message over 64 MiB ends the sync before anything is taken from it
  // (the text is the TLS layer's, which varies with timing).
  {
    FakeHub hub(*server_, path() + "-oversized");
    hub.faults.oversized = true;
    Node node;
    auto counts = node.sync(hub);
    ASSERT_FALSE(counts.has_value());
    EXPECT_NE(counts.error().message, "the hub closed the connection");
    EXPECT_TRUE(hub.auths().empty());
  }
  SilentListener silent;
  auto connected = sync::WsTransport::connect("wss://127.0.0.1:" + std::to_string(silent.port) + "/sync",
                                              std::chrono::milliseconds(300));
  ASSERT_FALSE(connected.has_value());
  EXPECT_EQ(connected.error().message, "the hub did not answer");
}

// A hub that answers from a script, whatever is sent to it; past the end
// of the script the connection is closed.
struct ScriptedHub final : sync::QuilletTransport {
  std::vector<protocol::Bytes> script;
  std::size_t next = 0;
  std::vector<protocol::Bytes> sent;
  Status send(const protocol::Bytes& frame) override {
    sent.push_back(frame);
    return {};
  }
  Result<sync::Incoming> recv(std::chrono::milliseconds) override {
    if (next == script.size()) return sync::Incoming{sync::Incoming::Kind::Closed, {}};
    return sync::Incoming{sync::Incoming::Kind::Frame, script[next++]};
  }
};

protocol::Bytes diff_frame(const std::vector<std::string>& pull, const std::vector<std::string>& push,
                           const std::string& drive = kDrive) {
  json::Array pulls(pull.begin(), pull.end());
  json::Array pushes(push.begin(), push.end());
  const std::string body = json::to_compact(
      json::Value(json::Object{{"pull", json::Value(std::move(pulls))}, {"push", json::Value(std::move(pushes))}}));
  protocol::Bytes frame{protocol::SYNC_DIFF, 0, static_cast<std::uint8_t>(drive.size())};
  frame.insert(frame.end(), drive.begin(), drive.end());
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

// The sync ends exactly when every push it sent is acknowledged and the
// hub's final push has come, and not before a diff; the script must be
// read to its end and no further.
TEST(SyncExchange, EndsOnlyWhenEveryPushIsAcknowledgedAndTheHubsFinalPushCame) {
  Node node;
  node.own_drive();
  std::vector<std::string> all{kDrive};
  for (int i = 0; i < 201; ++i) {
    all.push_back(kDrive + "/n" + std::to_string(i));
    node.put(all.back(), {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(kDrive))}});
  }
  const protocol::Bytes ok{protocol::SYNC_AUTH_OK}, ack{protocol::SYNC_ACK};
  const std::vector<protocol::SyncPushEntry> theirs{{kDrive + "/theirs", note_state(7, kDrive, "theirs")}};
  const protocol::Bytes final_push = protocol::encode_sync_push_chunks(kDrive, theirs).value().at(0);

  struct Case {
    std::string name;
    std::vector<protocol::Bytes> script;
    SyncCounts counts;
    std::size_t pushes_sent;
  };
  const std::vector<Case> cases{
      // No challenge: the first frame is the acceptance. An acknowledgement
      // before any diff ends the sync.
      {"ack before diff", {ok, ack}, {0, 0}, 0},
      // Frames of 100, 100 and 2 entries, each acknowledged.
      {"pull in three frames", {ok, diff_frame(all, {}), ack, ack, ack}, {202, 0}, 3},
      {"pull and push", {ok, diff_frame({all[1]}, {kDrive + "/theirs"}), ack, final_push}, {1, 1}, 1},
      // A push before any diff is applied, and the sync waits for the diff.
      {"push first", {ok, final_push, diff_frame({all[1]}, {}), ack}, {1, 1}, 1},
      // Nothing to send is still one empty final frame to acknowledge.
      {"nothing held to pull", {ok, diff_frame({kDrive + "/missing"}, {}), ack}, {0, 0}, 1},
      {"nothing at all", {ok, diff_frame({}, {})}, {0, 0}, 0},
  };
  for (const auto& c : cases) {
    ScriptedHub hub;
    hub.script = c.script;
    auto counts = sync::sync_drive(hub, *node.db, node.agent, "https://hub.test", kDrive);
    ASSERT_TRUE(counts.has_value()) << c.name << ": " << counts.error().message;
    EXPECT_EQ(*counts, c.counts) << c.name;
    EXPECT_EQ(hub.next, hub.script.size()) << c.name;
    ASSERT_EQ(hub.sent.size(), 3 + c.pushes_sent) << c.name;
    EXPECT_EQ(hub.sent[1].front(), protocol::SYNC_AUTH) << c.name;
    EXPECT_EQ(hub.sent[2].front(), protocol::SYNC_REQUEST) << c.name;
  }
}

// A node holding two drives at the top: its own private one, with a secret
// folder, and another agent's, which it syncs: a folder with a subfolder
// and a note, and a second folder beside the first.
struct TwoDrives {
  Node node;
  std::string home, shared, folder, sub, note, aside, secret;
  TwoDrives() {
    seed_schema(*node.db);
    node.db->set_default_agent(Agent::generate("owner"));
    shared = node.db->ensure_private_drive().value();
    node.db->set_default_agent(node.agent);
    home = node.db->ensure_private_drive().value();
    const std::string kind = vocab("/classes/Folder");
    folder = node.db->create_resource(kind, shared, "folder").value();
    sub = node.db->create_resource(kind, folder, "sub").value();
    note = node.db->create_resource(kind, folder, "note").value();
    aside = node.db->create_resource(kind, shared, "aside").value();
    secret = node.db->create_resource(kind, home, "secret").value();
  }
  // A hub's state of the subject: what the node holds of it (or nothing),
  // with further changes of another peer naming the given resources.
  protocol::SyncPushEntry state(const std::string& subject,
                                const std::vector<std::pair<std::string_view, std::string>>& names) {
    auto held = node.db->get_crdt_snapshot_bytes(subject);
    QuilletCrdtDoc doc = held ? QuilletCrdtDoc::from_snapshot(*held).value() : QuilletCrdtDoc();
    EXPECT_TRUE(doc.set_peer_id(9).has_value());
    for (const auto& [property, target] : names)
      EXPECT_TRUE(doc.set_property(std::string(property), Value::quillet_url(Subject::from_raw(target))).has_value());
    return {subject, doc.export_snapshot()};
  }
  std::optional<std::string> named(const std::string& subject, std::string_view property) {
    const Resource resource = node.db->get_resource(Subject::from_raw(subject)).value();
    auto value = resource.get(property);
    return value ? std::optional(value->get().to_string()) : std::nullopt;
  }
};

// One rule decides every pushed state: it may change only resources that
// stay inside the synced drive, parent chain included, never below
// themselves; a state whose parent has not come yet waits for it, within
// the sync.
TEST(SyncPushes, ChangeOnlyResourcesThatStayInsideTheDrive) {
  using Frames = std::vector<std::vector<protocol::SyncPushEntry>>;
  // Where a resource must end: under the parent given ("" for none), or
  // not stored at all.
  using Ends = std::vector<std::pair<std::string, std::optional<std::string>>>;
  const std::string planted = "quillet:note:planted", fresh = "quillet:note:fresh",
                    later = "quillet:note:later", orphan = "quillet:note:orphan";
  struct Case {
    std::string name;
    std::function<Frames(TwoDrives&)> frames;
    std::function<Ends(TwoDrives&)> ends;
  };
  const auto in = [](std::string_view property, const std::string& target) {
    return std::pair<std::string_view, std::string>{property, target};
  };
  const std::string_view parent = urls::PARENT, drive = urls::DRIVE;
  const std::vector<Case> cases{
      {"new and changed resources inside the drive",
       [&](TwoDrives& w) {
         return Frames{{w.state(fresh, {in(parent, w.folder), in(drive, w.shared)}),
                        w.state(w.note, {in(parent, w.sub)})}};
       },
       [&](TwoDrives& w) { return Ends{{fresh, w.folder}, {w.note, w.sub}}; }},
      {"a new resource naming another drive",
       [&](TwoDrives& w) { return Frames{{w.state(planted, {in(parent, w.folder), in(drive, w.home)})}}; },
       [&](TwoDrives&) { return Ends{{planted, std::nullopt}}; }},
      {"a move out of the drive by its drive alone",
       [&](TwoDrives& w) { return Frames{{w.state(w.note, {in(drive, w.home)})}}; },
       [&](TwoDrives& w) { return Ends{{w.note, w.folder}}; }},
      {"a move under a folder of another drive",
       [&](TwoDrives& w) {
         return Frames{{w.state(w.note, {in(parent, w.secret), in(drive, w.home)})},
                       {w.state(w.sub, {in(parent, w.secret)})}};
       },
       [&](TwoDrives& w) { return Ends{{w.note, w.folder}, {w.sub, w.folder}}; }},
      {"the drive moved under another",
       [&](TwoDrives& w) { return Frames{{w.state(w.shared, {in(parent, w.secret)})}}; },
       [&](TwoDrives& w) { return Ends{{w.shared, ""}}; }},
      {"a folder moved below itself",
       [&](TwoDrives& w) { return Frames{{w.state(w.folder, {in(parent, w.sub)})}}; },
       [&](TwoDrives& w) { return Ends{{w.folder, w.shared}}; }},
      {"two folders moved below each other in one push",
       [&](TwoDrives& w) {
         return Frames{{w.state(w.folder, {in(parent, w.aside)}), w.state(w.aside, {in(parent, w.folder)})}};
       },
       [&](TwoDrives& w) { return Ends{{w.folder, w.aside}, {w.aside, w.shared}}; }},
      {"a child before its new parent, in an earlier push",
       [&](TwoDrives& w) {
         return Frames{{w.state(later, {in(parent, fresh), in(drive, w.shared)})},
                       {w.state(fresh, {in(parent, w.folder), in(drive, w.shared)})}};
       },
       [&](TwoDrives&) { return Ends{{later, fresh}}; }},
      {"a move under a parent that never comes",
       [&](TwoDrives& w) {
         return Frames{{w.state(orphan, {in(parent, fresh)}), w.state(w.note, {in(parent, fresh)})}};
       },
       [&](TwoDrives& w) { return Ends{{orphan, std::nullopt}, {w.note, w.folder}}; }},
  };
  for (const auto& c : cases) {
    TwoDrives w;
    ScriptedHub hub;
    hub.script = {protocol::Bytes{protocol::SYNC_AUTH_OK}};
    for (const auto& entries : c.frames(w))
      hub.script.push_back(protocol::encode_sync_push_with_envelopes(w.shared, entries, {}, false).value());
    hub.script.push_back(diff_frame({}, {}, w.shared));
    auto counts = sync::sync_drive(hub, *w.node.db, w.node.agent, "https://hub.test", w.shared);
    ASSERT_TRUE(counts.has_value()) << c.name << ": " << counts.error().message;
    for (const auto& [subject, under] : c.ends(w)) {
      if (!under) {
        EXPECT_FALSE(w.node.db->has_stored_resource(Subject::from_raw(subject))) << c.name << ": " << subject;
        continue;
      }
      ASSERT_TRUE(w.node.db->has_stored_resource(Subject::from_raw(subject))) << c.name << ": " << subject;
      EXPECT_EQ(w.named(subject, urls::PARENT).value_or(""), *under) << c.name << ": " << subject;
      if (subject != w.shared) {
        EXPECT_EQ(w.named(subject, urls::DRIVE), w.shared) << c.name << ": " << subject;
      }
    }
    // Nothing of the synced drive is listed in the node's own.
    Query own;
    own.property = std::string(urls::DRIVE);
    own.value = Value::quillet_url(Subject::from_raw(w.home));
    std::size_t count = 0;
    for (const auto& subject : listed(*w.node.db, own, count))
      EXPECT_TRUE(subject == w.secret || subject == w.home) << c.name << ": " << subject;
  }
}

TEST(SyncOrigin, OfWebSocketUrls) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"wss://hub.example:8443/sync/v1", "https://hub.example:8443"},
      {"ws://127.0.0.1:9000/sync", "http://127.0.0.1:9000"},
      {"hub.example/sync", "https://hub.example"},
      {"ftp://hub.example/x", "ftp://hub.example"},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(sync::origin_of(url), origin) << url;
}

}  // namespace
}  // namespace quillet::testing
