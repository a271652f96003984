#pragma once
// A sync hub for tests, served over wss on loopback: it keeps the CRDT state
// of every subject pushed to it under its drive, answers a sync request with
// a diff (what it lacks to pull, what the node lacks to push), pushes, and
// acknowledges every push frame it receives. Faults can be switched on: a
// refusal after authentication, silence, a close right after the hello, an
// oversized message, and cut diff or push frames; it can also ask for or
// push subjects that lie outside the drive.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "json/read.hpp"
#include "json/write.hpp"
#include "quillet/crdt/crdt_doc.hpp"
#include "quillet/sync/protocol.hpp"
#include "test_support/https_server.hpp"

namespace test_support {

namespace protocol = quillet::protocol;

class FakeHub {
 public:
  using Bytes = protocol::Bytes;

  struct Faults {
    bool refuse = false;
    bool undecodable_refusal = false;
    bool silent = false;             // answers nothing after the authentication
    bool close_after_hello = false;
    bool oversized = false;          // a message one byte over 64 MiB in place of the challenge
    bool cut_diff = false;
    bool cut_push = false;
    std::vector<std::string> extra_pull;                 // asked for besides the diff's own
    std::vector<protocol::SyncPushEntry> extra_push;     // pushed besides the diff's own
  };

  explicit FakeHub(HttpsServer& server, std::string path = "/sync") : url_(server.wss_url(path)) {
    server.serve_websocket(path, [this](WebSocketPeer& peer) { serve(peer); });
  }

  std::string url() const { return url_; }

  void put(const std::string& drive, const std::string& subject, const Bytes& state) {
    std::lock_guard lock(mutex_);
    merge(drive, subject, state);
  }
  std::optional<Bytes> state(const std::string& drive, const std::string& subject) const {
    std::lock_guard lock(mutex_);
    auto d = drives_.find(drive);
    if (d == drives_.end()) return std::nullopt;
    auto s = d->second.find(subject);
    if (s == d->second.end()) return std::nullopt;
    return s->second;
  }
  // The subjects held for a drive.
  std::vector<std::string> subjects(const std::string& drive) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> held;
    if (auto d = drives_.find(drive); d != drives_.end())
      for (const auto& [subject, state] : d->second) held.push_back(subject);
    return held;
  }
  // Every subject any push of a node carried, in arrival order.
  std::vector<std::string> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::vector<Bytes> hellos() const {
    std::lock_guard lock(mutex_);
    return hellos_;
  }
  std::vector<std::string> auths() const {
    std::lock_guard lock(mutex_);
    return auths_;
  }
  std::vector<Bytes> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  Faults faults;
  std::string challenge = "c0ffee";

 private:
  static std::string text(const Bytes& b, std::size_t from = 0) { return std::string(b.begin() + from, b.end()); }
  static void u16(Bytes& out, std::size_t n) {
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
  static bool send(WebSocketPeer& peer, const Bytes& frame) {
    return peer.send(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
  }
  std::optional<Bytes> receive(WebSocketPeer& peer) {
    auto message = peer.receive();
    if (!message) return std::nullopt;
    return Bytes(message->payload.begin(), message->payload.end());
  }

  void merge(const std::string& drive, const std::string& subject, const Bytes& update) {
    auto& held = drives_[drive][subject];
    quillet::QuilletCrdtDoc doc = held.empty() ? quillet::QuilletCrdtDoc() : quillet::QuilletCrdtDoc::from_snapshot(held).value();
    if (doc.import_update(update)) held = doc.export_snapshot();
  }

  // True when `theirs` lacks some change of `ours`.
  static bool lacks(const quillet::VersionVectorMap& ours, const quillet::VersionVectorMap& theirs) {
    for (const auto& [peer, counter] : ours) {
      auto it = theirs.find(peer);
      if (it == theirs.end() || it->second < counter) return true;
    }
    return false;
  }

  void serve(WebSocketPeer& peer) {
    auto hello = receive(peer);
    if (!hello) return;
    {
      std::lock_guard lock(mutex_);
      hellos_.push_back(*hello);
    }
    if (faults.close_after_hello) return peer.close();
    if (faults.oversized) {
      send(peer, Bytes(64 * 1024 * 1024 + 1, protocol::SYNC_CHALLENGE));
      return;
    }
    // Built with its full size up front: GCC 12 warns (falsely) about growing a one-byte vector by insert.
    Bytes challenge_frame(1 + challenge.size());
    challenge_frame[0] = protocol::SYNC_CHALLENGE;
    std::copy(challenge.begin(), challenge.end(), challenge_frame.begin() + 1);
    send(peer, challenge_frame);
    auto auth = receive(peer);
    if (!auth) return;
    {
      std::lock_guard lock(mutex_);
      auths_.push_back(text(*auth, 1));
    }
    if (faults.silent) {
      while (peer.receive()) {
      }
      return;
    }
    if (faults.refuse || faults.undecodable_refusal) {
      Bytes error{protocol::SYNC_ERROR, 0, 1};
      if (!faults.undecodable_refusal) {
        error.insert(error.end(), {0, 0});
        const std::string message = "this agent may not sync here";
        error.insert(error.end(), message.begin(), message.end());
      }
      send(peer, error);
      return;
    }
    send(peer, Bytes{protocol::SYNC_AUTH_OK});

    auto request = receive(peer);
    if (!request || request->empty() || request->front() != protocol::SYNC_REQUEST) return;
    // drive, hash (16-bit lengths), then {"peers": [...], "resources": {...}}
    std::size_t at = 1;
    auto field = [&]() {
      std::size_t n = (std::size_t{(*request)[at]} << 8) | (*request)[at + 1];
      std::string s(request->begin() + static_cast<std::ptrdiff_t>(at + 2),
                    request->begin() + static_cast<std::ptrdiff_t>(at + 2 + n));
      at += 2 + n;
      return s;
    };
    const std::string drive = field();
    field();
    auto body = json::parse(text(*request, at)).value();
    std::map<std::string, quillet::VersionVectorMap> theirs;
    std::vector<std::string> peers;
    for (const auto& p : body.as_object()[0].value.as_array()) peers.push_back(p.as_string());
    for (const auto& row : body.as_object()[1].value.as_object()) {
      quillet::VersionVectorMap vv;
      const auto& counters = row.value.as_array();
      for (std::size_t i = 0; i < counters.size(); ++i)
        if (counters[i].as_number().as_i64() > 0) vv[peers[i]] = static_cast<std::int32_t>(counters[i].as_number().as_i64());
      theirs[row.key] = std::move(vv);
    }

    std::vector<std::string> pull = faults.extra_pull;
    std::vector<protocol::SyncPushEntry> push = faults.extra_push;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(*request);
      auto& held = drives_[drive];
      for (const auto& [subject, vv] : theirs) {
        auto mine = held.find(subject);
        if (mine == held.end() || lacks(vv, quillet::QuilletCrdtDoc::vv_map_from_snapshot(mine->second).value()))
          pull.push_back(subject);
      }
      for (const auto& [subject, state] : held) {
        auto known = theirs.find(subject);
        if (known == theirs.end() || lacks(quillet::QuilletCrdtDoc::vv_map_from_snapshot(state).value(), known->second))
          push.push_back({subject, state});
      }
    }
    json::Array pull_json(pull.begin(), pull.end());
    json::Array push_json;
    for (const auto& entry : push) push_json.emplace_back(entry.subject);
    json::Object diff_json{{"pull", json::Value(std::move(pull_json))}, {"push", json::Value(std::move(push_json))}};
    Bytes diff{protocol::SYNC_DIFF};
    u16(diff, drive.size());
    diff.insert(diff.end(), drive.begin(), drive.end());
    const std::string diff_text = json::to_compact(json::Value(std::move(diff_json)));
    diff.insert(diff.end(), diff_text.begin(), diff_text.end());
    if (faults.cut_diff) diff.resize(diff.size() - 3);
    send(peer, diff);
    if (!push.empty()) {
      auto frames = protocol::encode_sync_push_chunks(drive, push);
      for (auto frame : frames.value()) {
        if (faults.cut_push) frame.resize(frame.size() - 3);
        send(peer, frame);
      }
    }

    while (auto frame = receive(peer)) {
      if (frame->empty() || frame->front() != protocol::SYNC_PUSH) continue;
      auto decoded = protocol::decode_sync_push(std::span(*frame).subspan(1));
      if (!decoded) continue;
      {
        std::lock_guard lock(mutex_);
        for (const auto& entry : decoded->entries) {
          received_.push_back(entry.subject);
          merge(decoded->drive, entry.subject, entry.update);
        }
      }
      send(peer, Bytes{protocol::SYNC_ACK});
    }
  }

  std::string url_;
  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::string, Bytes>> drives_;
  std::vector<std::string> received_;
  std::vector<Bytes> hellos_;
  std::vector<std::string> auths_;
  std::vector<Bytes> requests_;
};

}  // namespace test_support
