// One drive sync over hub frames made from the input, against a store that
// holds the synced drive "internal:/d1" with a note in it, and another drive
// "internal:/d10" (whose id merely extends the first's) with a note of its
// own. Each step of the input is one frame from the hub: raw bytes, the
// authentication's acceptance, a diff asking for or announcing subjects, a
// push of CRDT states (whole, or with one byte changed) for chosen subjects,
// an acknowledgement or a refusal; when the steps run out the hub closes.
//
// Whatever the hub sends, nothing outside the synced drive changes in the
// store, the node sends the hub only resources of that drive, and a failed
// session says why.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "json/write.hpp"
#include "quillet/base/urls.hpp"
#include "quillet/crdt/crdt_doc.hpp"
#include "quillet/db/db.hpp"
#include "quillet/kv/memory_kv_store.hpp"
#include "quillet/sync/protocol.hpp"
#include "quillet/sync/sync_client.hpp"
#include "test_support/fuzz_folder.hpp"
#include "test_support/fuzz_input.hpp"

namespace {

using namespace quillet;
using sync::Incoming;
using Bytes = protocol::Bytes;

const std::string kDrive = "internal:/d1";
const std::string kOther = "internal:/d10";
const std::string kName = std::string(urls::VOCABULARY_ORIGIN) + "/properties/name";
// The subjects frames name: in the drive, beside it, and odd spellings.
const std::string kSubjects[] = {kDrive,         kDrive + "/mine", kDrive + "/new", kOther,
                                 kOther + "/secret", kOther + "/planted", "internal:/d1x", "internal:/d1/../d10/secret",
                                 "",               "did:ad:x"};
constexpr std::size_t kSubjectCount = sizeof(kSubjects) / sizeof(kSubjects[0]);

[[noreturn]] void abort_with(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

Bytes note_state(std::uint64_t peer, const std::string& parent, const std::string& name) {
  QuilletCrdtDoc doc;
  if (!doc.set_peer_id(peer) ||
      !doc.set_property(std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(parent))) ||
      !doc.set_property(kName, Value::string(name)))
    abort_with("cannot make a note");
  return doc.export_snapshot();
}

// The states a push carries: notes under either drive, from two peers.
const std::vector<Bytes>& states() {
  static const std::vector<Bytes> made = {note_state(7, kDrive, "theirs"), note_state(9, kOther, "planted"),
                                          note_state(7, kDrive, "second"), note_state(11, kDrive + "/mine", "deep")};
  return made;
}

using Input = test_support::FuzzInput;

// One of the subjects frames name, picked by a byte.
const std::string& subject(Input& in) { return kSubjects[in.byte() % kSubjectCount]; }

void put_text(Bytes& out, std::string_view text) {
  out.push_back(static_cast<std::uint8_t>(text.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(text.size() & 0xff));
  out.insert(out.end(), text.begin(), text.end());
}

// The hub's frames, one per step of the input.
std::deque<Bytes> frames_of(Input in) {
  std::deque<Bytes> frames;
  while (!in.empty()) {
    Bytes frame;
    switch (in.byte() % 7) {
      case 0: {
        const std::string raw = in.piece();
        frame.assign(raw.begin(), raw.end());
        break;
      }
      case 1: frame = {protocol::SYNC_AUTH_OK}; break;
      case 2: {
        json::Array pull;
        json::Array push;
        for (int n = in.byte() % 4; n > 0; --n) pull.push_back(subject(in));
        for (int n = in.byte() % 4; n > 0; --n) push.push_back(subject(in));
        frame = {protocol::SYNC_DIFF};
        put_text(frame, in.byte() % 4 == 0 ? kOther : kDrive);
        const std::string body = json::to_compact(json::Object{{"pull", std::move(pull)}, {"push", std::move(push)}});
        frame.insert(frame.end(), body.begin(), body.end());
        break;
      }
      case 3: {
        const std::string& drive = in.byte() % 4 == 0 ? kOther : kDrive;
        std::vector<protocol::SyncPushEntry> entries;
        for (int n = in.byte() % 4; n > 0; --n) {
          protocol::SyncPushEntry entry{subject(in), states()[in.byte() % states().size()]};
          // One byte changed at a chosen place, or none.
          const std::uint8_t at = in.byte();
          const std::uint8_t to = in.byte();
          if (at < entry.update.size() && to != 0) entry.update[at] ^= to;
          entries.push_back(std::move(entry));
        }
        auto encoded = protocol::encode_sync_push_with_envelopes(drive, entries, {}, (in.byte() & 1) != 0);
        if (!encoded) abort_with("cannot encode a push");
        frame = std::move(*encoded);
        break;
      }
      case 4: frame = {protocol::SYNC_ACK}; break;
      case 5: {
        const std::string message = in.piece();
        frame = {protocol::SYNC_ERROR, 0, 1, 0, 0};
        put_text(frame, message);
        break;
      }
      case 6: {
        const std::string challenge = in.piece();
        frame = {protocol::SYNC_CHALLENGE};
        frame.insert(frame.end(), challenge.begin(), challenge.end());
        break;
      }
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

class ScriptedHub final : public sync::QuilletTransport {
 public:
  explicit ScriptedHub(std::deque<Bytes> frames) : frames_(std::move(frames)) {}
  Status send(const Bytes& frame) override {
    sent.push_back(frame);
    return {};
  }
  Result<Incoming> recv(std::chrono::milliseconds) override {
    if (frames_.empty()) return Incoming{Incoming::Kind::Closed, {}};
    Incoming next{Incoming::Kind::Frame, std::move(frames_.front())};
    frames_.pop_front();
    return next;
  }
  std::vector<Bytes> sent;

 private:
  std::deque<Bytes> frames_;
};

bool within_drive(const std::string& id) {
  return id == kDrive || (id.starts_with(kDrive) && (id[kDrive.size()] == '/' || id[kDrive.size()] == '?' ||
                                                      id[kDrive.size()] == '#'));
}

// Every stored resource outside the synced drive with its state.
std::map<std::string, std::optional<Bytes>> outside_drive(Db& db) {
  std::map<std::string, std::optional<Bytes>> out;
  db.for_each_resource(true, [&](Resource& r) {
    const std::string id = r.subject().pure_id();
    if (!within_drive(id)) out[id] = db.get_crdt_snapshot_bytes(id);
    return true;
  });
  return out;
}

struct Node {
  // The store's folder; its rows are kept in memory.
  static const std::filesystem::path& folder() {
    static const std::filesystem::path made = test_support::fuzz_folder("quillet_sync_session_fuzz");
    return made;
  }
  std::unique_ptr<Db> db = Db::from_kv(folder(), std::make_shared<db::MemoryKvStore>(), std::nullopt);
  Agent agent = Agent::generate("host");

  Node() {
    db->set_default_agent(agent);
    const auto readable = Value::from_texts({agent.subject.to_string()});
    put(kDrive, {{std::string(urls::READ), readable}});
    put(kOther, {{std::string(urls::READ), readable}});
    put(kDrive + "/mine", {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(kDrive))},
                           {kName, Value::string("mine")}});
    put(kOther + "/secret", {{std::string(urls::PARENT), Value::quillet_url(Subject::from_raw(kOther))},
                             {kName, Value::string("secret")}});
  }

  void put(const std::string& subject, std::vector<std::pair<std::string, Value>> values) {
    PropVals map(values.begin(), values.end());
    if (!db->add_resource_opts(Resource::from_propvals(std::move(map), Subject::from_raw(subject)), false, true, true))
      abort_with("cannot store " + subject);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Node node;
  const auto before = outside_drive(*node.db);
  ScriptedHub hub(frames_of(Input(std::string_view(reinterpret_cast<const char*>(data), size))));
  auto counts = sync::sync_drive(hub, *node.db, node.agent, "https://hub.example", kDrive, std::chrono::milliseconds(0));
  if (!counts && counts.error().message.empty()) abort_with("a failed session without a reason");
  if (outside_drive(*node.db) != before) abort_with("the hub changed the store outside the synced drive");
  for (const Bytes& frame : hub.sent) {
    if (frame.empty() || frame.front() != protocol::SYNC_PUSH) continue;
    auto push = protocol::decode_sync_push(std::span<const std::uint8_t>(frame).subspan(1));
    if (!push || push->drive != kDrive) abort_with("the node sent an unreadable push or one for another drive");
    for (const auto& entry : push->entries)
      if (!within_drive(Subject::from_raw(entry.subject).pure_id())) abort_with("the node served " + entry.subject);
  }
  return 0;
}
