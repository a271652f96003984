// The node's side of one drive sync with a hub.

#include "quillet/sync/sync_client.hpp"

#include <algorithm>
#include <vector>

#include "base/log_targets.hpp"
#include "quillet/crdt/crdt_doc.hpp"
#include "quillet/db/db.hpp"
#include "quillet/sync/drive_vectors.hpp"
#include "quillet/rights/hierarchy.hpp"
#include "quillet/base/urls.hpp"
#include "quillet/sync/ws_apply.hpp"

namespace quillet::sync {

namespace {

using protocol::SyncPushEntry;

const std::string kClientName = "Joviad";
const std::vector<std::string> kCapabilities{"commit-ok-slim", "canonical-scheme"};

// The parent a pushed document names, as a pure identifier; none when the
// update does not open on its own or names no parent.
std::optional<std::string> pushed_parent(const Bytes& update) {
  auto doc = QuilletCrdtDoc::from_snapshot(update);
  if (!doc) return std::nullopt;
  PropVals map = Resource::materialize_propvals_from_crdt_doc(*doc);
  auto parent = map.find(std::string(urls::PARENT));
  if (parent == map.end()) return std::nullopt;
  return Subject::from_raw(parent->second.to_string()).pure_id();
}

class DriveSync {
 public:
  DriveSync(QuilletTransport& transport, Db& store, const Agent& agent, std::string_view drive,
            std::chrono::milliseconds limit)
      : transport_(transport),
        store_(store),
        agent_(agent),
        drive_(drive),
        drive_id_(Subject::from_raw(drive).pure_id()),
        did_drive_(Subject::from_raw(drive).is_did()),
        limit_(limit) {}

  Result<SyncCounts> run(std::string requested) {
    if (auto sent = transport_.send(protocol::encode_hello_with_caps(kClientName, kCapabilities)); !sent)
      return std::unexpected(sent.error());
    auto first = recv(transport_, limit_);
    if (!first) return std::unexpected(first.error());
    std::optional<Bytes> kept;
    if (!first->empty() && first->front() == protocol::SYNC_CHALLENGE) {
      if (auto challenge = protocol::decode_challenge(std::span(*first).subspan(1)))
        requested += "#" + *challenge;
    } else {
      kept = std::move(*first);
    }
    auto auth = protocol::encode_auth(agent_, requested);
    if (!auth) return std::unexpected(auth.error());
    if (auto sent = transport_.send(*auth); !sent) return std::unexpected(sent.error());
    if (auto accepted = await_acceptance(std::move(kept)); !accepted) return std::unexpected(accepted.error());

    subjects_ = collect_drive_subjects(store_, drive_);
    const auto vvs = engine::build_drive_vvs(store_, subjects_);
    const auto peers = engine::drive_peers(vvs);
    auto request = protocol::encode_sync(drive_, engine::compute_drive_hash(vvs), peers, engine::drive_rows(vvs, peers));
    if (!request) return std::unexpected(request.error());
    if (auto sent = transport_.send(*request); !sent) return std::unexpected(sent.error());
    if (auto exchanged = exchange(); !exchanged) return std::unexpected(exchanged.error());
    if (auto flushed = store_.flush(); !flushed) return std::unexpected(flushed.error());
    return counts_;
  }

 private:
  Status await_acceptance(std::optional<Bytes> kept) {
    for (;;) {
      Bytes frame;
      if (kept) {
        frame = std::move(*kept);
        kept.reset();
      } else {
        auto next = recv(transport_, limit_);
        if (!next) return std::unexpected(next.error());
        frame = std::move(*next);
      }
      if (frame.empty()) continue;
      if (frame.front() == protocol::SYNC_AUTH_OK) return {};
      if (frame.front() == protocol::SYNC_ERROR) return fail(refusal(frame));
    }
  }

  Status exchange() {
    std::uint64_t outstanding = 0;
    bool awaiting = false;
    bool diffed = false;
    for (;;) {
      auto next = recv(transport_, limit_);
      if (!next) return std::unexpected(next.error());
      const Bytes& frame = *next;
      if (frame.empty()) continue;
      const auto payload = std::span(frame).subspan(1);
      switch (frame.front()) {
        case protocol::SYNC_ACK:
          if (!diffed) return {};
          if (outstanding > 0) --outstanding;
          break;
        case protocol::SYNC_DIFF: {
          auto diff = protocol::decode_sync_diff(payload);
          if (!diff) return fail("bad SYNC_DIFF");
          diffed = true;
          awaiting = !diff->diff.push.empty();
          if (!diff->diff.pull.empty()) {
            auto frames = serve(diff->diff.pull);
            if (!frames) return std::unexpected(frames.error());
            for (const Bytes& push : *frames) {
              ++outstanding;
              if (auto sent = transport_.send(push); !sent) return std::unexpected(sent.error());
            }
          }
          break;
        }
        case protocol::SYNC_PUSH: {
          auto push = protocol::decode_sync_push(payload);
          if (!push) return fail("bad SYNC_PUSH");
          if (push->drive == drive_) {
            auto applied = ws_apply::apply_state_updates(store_, admitted(std::move(push->entries)), false, std::nullopt);
            if (!applied) return std::unexpected(applied.error());
            counts_.applied += *applied;
          } else {
            detail::library_log().warn({{"drive", drive_}, {"pushed", push->drive}},
                                       "a push for another drive was left out");
          }
          if (push->final) awaiting = false;
          break;
        }
        case protocol::SYNC_ERROR:
          return fail(refusal(frame));
        default:
          break;
      }
      if (diffed && outstanding == 0 && !awaiting) return {};
    }
  }

  bool in_drive(const std::string& id) const {
    return did_drive_ ? subjects_.contains(id) : within_drive(id, drive_id_);
  }

  // The pushed entries of resources in the drive: those it holds, and new
  // ones whose parent is in it (a parent pushed in the same frame counts).
  // A resource stored outside the drive is never drawn into it by a push
  // that names a parent in it.
  std::vector<SyncPushEntry> admitted(std::vector<SyncPushEntry> entries) {
    const auto base = store_.get_base_domain();
    std::vector<SyncPushEntry> kept;
    std::vector<bool> taken(entries.size(), false);
    for (bool grew = true; grew;) {
      grew = false;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (taken[i]) continue;
        const std::string id = Subject::from_raw(entries[i].subject, base).pure_id();
        bool ok = in_drive(id);
        if (!ok && did_drive_ && !store_.has_stored_resource(Subject::from_raw(id))) {
          auto parent = pushed_parent(entries[i].update);
          ok = parent && subjects_.contains(*parent);
          if (ok) subjects_.insert(id);
        }
        if (ok) taken[i] = grew = true;
      }
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (taken[i])
        kept.push_back(std::move(entries[i]));
      else
        detail::library_log().warn({{"drive", drive_}, {"subject", entries[i].subject}},
                                   "a pushed resource outside the drive was left out");
    }
    return kept;
  }

  // The stored snapshots of the asked-for resources of the drive that the
  // signing agent may read, cut into push frames.
  Result<std::vector<Bytes>> serve(const std::vector<std::string>& pull) {
    const auto base = store_.get_base_domain();
    const ForAgent reader = ForAgent::agent_subject(agent_.subject);
    std::vector<SyncPushEntry> entries;
    for (const std::string& text : pull) {
      const Subject subject = Subject::from_raw(text, base);
      if (!in_drive(subject.pure_id())) continue;
      auto resource = store_.get_resource(subject);
      if (!resource) continue;
      if (!hierarchy::check_read(store_, *resource, reader)) continue;
      auto snapshot = store_.get_crdt_snapshot_bytes(subject.pure_id());
      if (!snapshot) continue;
      entries.push_back(SyncPushEntry{text, std::move(*snapshot)});
    }
    auto frames = protocol::encode_sync_push_chunks(drive_, entries);
    if (!frames) return std::unexpected(frames.error());
    counts_.served += entries.size();
    return frames;
  }

  QuilletTransport& transport_;
  Db& store_;
  const Agent& agent_;
  std::string drive_;
  std::string drive_id_;
  bool did_drive_;
  std::chrono::milliseconds limit_;
  std::unordered_set<std::string> subjects_;
  SyncCounts counts_;
};

}  // namespace

Result<Bytes> recv(QuilletTransport& transport, std::chrono::milliseconds limit) {
  auto incoming = transport.recv(limit);
  if (!incoming) return std::unexpected(incoming.error());
  switch (incoming->kind) {
    case Incoming::Kind::Frame:
      return std::move(incoming->frame);
    case Incoming::Kind::Closed:
      return fail("the hub closed the connection");
    case Incoming::Kind::TimedOut:
      break;
  }
  return fail("the hub stopped answering");
}

Result<SyncCounts> sync_drive(QuilletTransport& transport, Db& store, const Agent& agent, std::string_view requested,
                              std::string_view drive, std::chrono::milliseconds recv_limit) {
  return DriveSync(transport, store, agent, drive, recv_limit).run(std::string(requested));
}

std::string origin_of(std::string_view url) {
  std::string scheme = "https";
  std::string_view rest = url;
  if (auto at = url.find("://"); at != std::string_view::npos) {
    scheme = std::string(url.substr(0, at));
    rest = url.substr(at + 3);
  }
  if (scheme == "ws") scheme = "http";
  if (scheme == "wss") scheme = "https";
  return scheme + "://" + std::string(rest.substr(0, rest.find('/')));
}

std::string refusal(std::span<const std::uint8_t> frame) {
  auto error = frame.empty() ? std::nullopt : protocol::decode_error(frame.subspan(1));
  if (!error) return "the hub refused";
  return "the hub refused: " + error->message;
}

bool within_drive(std::string_view id, std::string_view drive_id) {
  if (!id.starts_with(drive_id)) return false;
  if (id.size() == drive_id.size()) return true;
  const char next = id[drive_id.size()];
  return next == '/' || next == '?' || next == '#';
}

std::unordered_set<std::string> collect_drive_subjects(Db& store, std::string_view drive) {
  const Subject subject = Subject::from_raw(drive);
  const std::string drive_id = subject.pure_id();
  std::unordered_set<std::string> subjects{drive_id};
  if (subject.is_did()) {
    std::vector<std::string> stack{drive_id};
    while (!stack.empty()) {
      const std::string parent = std::move(stack.back());
      stack.pop_back();
      Query children;
      children.property = std::string(urls::PARENT);
      children.value = Value::quillet_url(Subject::from_raw(parent));
      children.include_external = true;
      auto found = store.query(children);
      if (!found) continue;
      for (const Subject& child : found->subjects) {
        std::string id = child.pure_id();
        if (subjects.insert(id).second) stack.push_back(std::move(id));
      }
    }
    return subjects;
  }
  store.for_each_resource(true, [&](Resource& r) {
    std::string id = r.subject().pure_id();
    if (within_drive(id, drive_id)) subjects.insert(std::move(id));
    return true;
  });
  return subjects;
}

}  // namespace quillet::sync
