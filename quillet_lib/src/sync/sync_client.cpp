// The node's side of one drive sync with a hub.

#include "quillet/sync/sync_client.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "base/log_targets.hpp"
#include "quillet/commits/commits.hpp"
#include "quillet/db/db.hpp"
#include "quillet/sync/drive_vectors.hpp"
#include "quillet/rights/hierarchy.hpp"
#include "quillet/base/urls.hpp"
#include "quillet/sync/ws_apply.hpp"

namespace quillet::sync {

namespace {

using protocol::SyncPushEntry;

// Runs one drive sync over a message transport: hello, optional challenge, authentication, then a
// summary of the drive's state, after which the hub's diff decides what is sent and what is
// received. Pushed entries pass through the store's merge code, which asks the judge here before
// it writes a resource; entries whose parent is absent wait in memory and are retried as others
// land. Resources are written as they arrive, so a later failure does not roll back earlier
// merges. The free functions at the end read frames, word refusals and settle which ids belong to
// a drive.
const std::string kClientName = "Joviad";
const std::vector<std::string> kCapabilities{"commit-ok-slim", "canonical-scheme"};

// What of a hub's pushes waits for a parent, at most: entries and bytes.
constexpr std::size_t kHeldEntries = 10'000;
// Counted over the update bytes alone; the subjects are not included.
constexpr std::size_t kHeldBytes = kHubMessageLimit;

// Where a chain of parents leads.
enum class Reach : std::uint8_t { Drive, Missing, Outside, Cycle };

// Good for one run: the counts, the subjects and the waiting entries build up in the object and
// are not reset. Transport, store and agent are held by reference and must outlive it.
class DriveSync {
 public:
  // The drive is kept in two forms: the text as given, which goes on the wire and is compared with
  // the drive named in a push, and the pure id, against which resource ids and parents are
  // compared.
  DriveSync(QuilletTransport& transport, Db& store, const Agent& agent, std::string_view drive,
            std::chrono::milliseconds limit)
      : transport_(transport),
        store_(store),
        agent_(agent),
        drive_(drive),
        drive_id_(Subject::from_raw(drive).pure_id()),
        did_drive_(Subject::from_raw(drive).is_did()),
        limit_(limit),
        base_(store.get_base_domain()) {}

  // Taken by value because the challenge is appended to it before signing: requested "R" with
  // challenge "abc" is authenticated as "R#abc".
  Result<SyncCounts> run(std::string requested) {
    if (auto sent = transport_.send(protocol::encode_hello_with_caps(kClientName, kCapabilities)); !sent)
      return std::unexpected(sent.error());
    auto first = recv(transport_, limit_);
    if (!first) return std::unexpected(first.error());
    std::optional<Bytes> kept;
    // A hub may answer the hello without a challenge. That first frame can already be the
    // acceptance or a refusal, so it is kept and judged after the auth is sent; dropping it could
    // leave the wait below with nothing to read.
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
    // The result is stored rather than returned at once, so that entries still waiting are logged
    // and released after a failed exchange as well.
    auto exchanged = exchange();
    release_held("the sync ended");
    if (!exchanged) return std::unexpected(exchanged.error());
    if (auto flushed = store_.flush(); !flushed) return std::unexpected(flushed.error());
    return counts_;
  }

 private:
  // Looks at the kept frame first, then at fresh ones. Empty frames and other types are skipped,
  // and the time limit applies to each wait, not to the whole handshake.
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

  // Ends once a diff has come, each push frame sent has been acknowledged and the hub's own pushes
  // are complete. For a diff that asks for pushes filling 2 frames and also announces some,
  // outstanding is 2 and awaiting true: two ACKs bring the count to 0, but the loop goes on until
  // a push marked final. A diff empty on both sides ends it at once.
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
          // An ACK before any diff closes the exchange successfully with nothing transferred;
          // after a diff it answers one sent push frame.
          if (!diffed) return {};
          // The count is unsigned: an extra ACK at 0 would wrap it to a huge number and the loop
          // could not finish normally.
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
            if (auto merged = merge(push->entries); !merged) return merged;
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

  // Ids in a DID drive do not show their drive, so membership comes from the collected set, which
  // grows as pushes are admitted. Other drives are recognised by the id's prefix.
  bool in_drive(const std::string& id) const {
    return did_drive_ ? subjects_.contains(id) : within_drive(id, drive_id_);
  }

  // Merges pushed entries as far as the drive admits them. Entries whose
  // parent is not here yet wait, and are tried again each time a push
  // brings something new, until the sync ends.
  Status merge(const std::vector<SyncPushEntry>& entries) {
    auto wrote = apply(entries);
    // If child C comes before its parent P, C is held; when a later push merges P, the count is
    // above 0 and C is tried again. The loop ends because each further round needs the one before
    // to have merged something, which takes entries off the waiting list.
    while (wrote && *wrote > 0 && !held_.empty()) {
      // The list and its byte total are emptied first, since apply puts back whatever still has to
      // wait; otherwise those entries would be held twice.
      std::vector<SyncPushEntry> waiting = std::exchange(held_, {});
      held_bytes_ = 0;
      wrote = apply(waiting);
    }
    if (!wrote) return std::unexpected(wrote.error());
    return {};
  }

  // Merges what the drive admits and keeps what it holds; the count merged.
  Result<std::size_t> apply(const std::vector<SyncPushEntry>& entries) {
    // The judge runs under the subject's lock and before the write, so a held or refused result
    // leaves the stored resource untouched. Held entries come back in the result and are counted
    // as applied only if a later try merges them.
    auto applied = ws_apply::apply_state_updates(
        store_, entries, false, std::nullopt,
        [this](const std::optional<Resource>& stored, const Resource& merged) { return judge(stored, merged); });
    if (!applied) return std::unexpected(applied.error());
    counts_.applied += applied->merged;
    hold(std::move(applied->held));
    return applied->merged;
  }

  // Keeps entries to try again, within the bounds; what does not fit is
  // left for the next sync, whose request shows the hub what is missing.
  void hold(std::vector<SyncPushEntry> entries) {
    for (auto& entry : entries) {
      // Tested for each entry, so one that is too large is passed over while a smaller one after
      // it may still fit.
      if (held_.size() >= kHeldEntries || held_bytes_ + entry.update.size() > kHeldBytes) {
        left_for_next_sync(entry.subject, "too much is waiting");
        continue;
      }
      // The size must be added before the entry is moved into the list, as a moved-from update no
      // longer tells its size.
      held_bytes_ += entry.update.size();
      held_.push_back(std::move(entry));
    }
  }

  void release_held(std::string_view why) {
    for (const auto& entry : held_) left_for_next_sync(entry.subject, why);
    held_.clear();
    held_bytes_ = 0;
  }

  void left_for_next_sync(std::string_view subject, std::string_view why) const {
    detail::library_log().warn({{"drive", drive_}, {"subject", std::string(subject)}, {"why", std::string(why)}},
                               "a pushed resource waiting for its parent was left for the next sync");
  }

  // Logs and returns the verdict together, so each rule in the judge is a single return. A refusal
  // drops that resource only; the sync carries on.
  ws_apply::Verdict refuse(const Resource& merged, std::string_view why) const {
    detail::library_log().warn(
        {{"drive", drive_}, {"subject", merged.subject().to_string()}, {"why", std::string(why)}},
        "a pushed resource outside the drive was left out");
    return ws_apply::Verdict::Refuse;
  }

  std::string id_of(std::string_view text) const { return Subject::from_raw(text, base_).pure_id(); }

  // An absent property gives no value, and two absent values compare equal, which the judge relies
  // on when it compares a drive before and after a push.
  std::optional<std::string> named(const Resource& resource, std::string_view property) const {
    auto value = resource.get(property);
    if (!value) return std::nullopt;
    return id_of(value->get().to_string());
  }

  // Where the chain of parents from `start` leads: to the drive, to a
  // resource not held here, to a top outside the drive, or back to `self`
  // (or round a loop).
  Reach reach(std::string start, std::string_view self) const {
    std::unordered_set<std::string> walked;
    for (std::string at = std::move(start);;) {
      // Meeting self catches a resource placed under its own descendant: pushing A with parent B
      // while the stored B has parent A walks B, then A, and gives Cycle. The walked set stops
      // loops that do not include self.
      if (at == self || !walked.insert(at).second) return Reach::Cycle;
      if (at == drive_id_) return Reach::Drive;
      auto resource = store_.get_resource_shallow(Subject::from_raw(at));
      // Any failed read counts as missing, not only an absent resource.
      if (!resource) return Reach::Missing;
      auto parent = named(*resource, urls::PARENT);
      if (!parent) return Reach::Outside;
      at = std::move(*parent);
    }
  }

  // The one rule for what a push may change: only resources that stay
  // inside the drive. The drive itself keeps where it hangs (when it is new
  // here, it may not hang in or name as its drive anything this node
  // holds). Any other resource lies, before and after the push, under a
  // chain of parents held here that reaches the drive without passing
  // through the resource itself, and names no drive but the one its parent
  // gives, as a commit would. A state whose chain reaches a parent that is
  // not here yet is held, not judged.
  ws_apply::Verdict judge(const std::optional<Resource>& stored, const Resource& merged) {
    const std::string id = id_of(merged.subject().to_string());
    if (id == drive_id_) {
      if (stored) {
        // Gaining or losing a parent counts as a move too, since a value differs from no value.
        if (named(*stored, urls::PARENT) != named(merged, urls::PARENT)) return refuse(merged, "the drive moved");
        if (named(*stored, urls::DRIVE) != named(merged, urls::DRIVE)) return refuse(merged, "the drive changed drive");
        return ws_apply::Verdict::Admit;
      }
      // A new drive may name itself, or something not stored here.
      for (std::string_view property : {urls::PARENT, urls::DRIVE}) {
        auto other = named(merged, property);
        if (other && *other != id && store_.has_stored_resource(Subject::from_raw(*other)))
          return refuse(merged, "a new drive placed among what this node holds");
      }
      return ws_apply::Verdict::Admit;
    }
    // A DID subject says nothing about its place, so for such a drive the chain of parents alone
    // decides.
    if (!did_drive_ && !within_drive(id, drive_id_)) return refuse(merged, "a subject outside the drive");
    // Checks the place before the push. Without it, a resource held elsewhere on this node could
    // be taken into the drive by a push that merely names a new parent. A missing link here
    // refuses rather than holds.
    if (stored) {
      auto parent = named(*stored, urls::PARENT);
      if (!parent || reach(*parent, id) != Reach::Drive) return refuse(merged, "a resource held outside the drive");
    }
    auto parent = named(merged, urls::PARENT);
    if (!parent) return refuse(merged, "no parent");
    switch (reach(*parent, id)) {
      case Reach::Drive:
        break;
      case Reach::Missing:
        return ws_apply::Verdict::Hold;
      case Reach::Outside:
        return refuse(merged, "a parent outside the drive");
      case Reach::Cycle:
        return refuse(merged, "a parent below itself");
    }
    if (auto drive = named(merged, urls::DRIVE)) {
      // The walk accepts the drive's id without reading it, so a direct child can get here before
      // the drive is stored; if it names a drive, it waits until the parent can be read.
      auto above = store_.get_resource_shallow(Subject::from_raw(*parent));
      if (!above) return ws_apply::Verdict::Hold;
      if (*drive != id_of(commit::drive_below(*above))) return refuse(merged, "another drive named");
    }
    // Lets a later pull in the same sync find the resource in a DID drive.
    subjects_.insert(id);
    return ws_apply::Verdict::Admit;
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
    // Counts resources, not frames, once they are encoded: 5 asked for and 2 skipped adds 3.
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
  std::optional<std::string> base_;
  std::unordered_set<std::string> subjects_;
  std::vector<SyncPushEntry> held_;
  // Sum of the update sizes in the waiting list; the two must change together.
  std::size_t held_bytes_ = 0;
  SyncCounts counts_;
};

}  // namespace

// A closed connection and a timeout both become errors, so callers handle only a frame or a
// failure.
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

// The requested text is what gets authenticated, while the drive selects what is synced; they are
// passed separately and not compared here.
Result<SyncCounts> sync_drive(QuilletTransport& transport, Db& store, const Agent& agent, std::string_view requested,
                              std::string_view drive, std::chrono::milliseconds recv_limit) {
  return DriveSync(transport, store, agent, drive, recv_limit).run(std::string(requested));
}

// Keeps scheme and host, turning ws into http and wss into https. A ws URL with host hub and path
// /sync yields http and hub; plain "hub/sync" has no scheme and gets https.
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
  // The first byte is the frame type; an empty frame is caught first because it has no byte to
  // skip.
  auto error = frame.empty() ? std::nullopt : protocol::decode_error(frame.subspan(1));
  if (!error) return "the hub refused";
  return "the hub refused: " + error->message;
}

bool within_drive(std::string_view id, std::string_view drive_id) {
  if (!id.starts_with(drive_id)) return false;
  if (id.size() == drive_id.size()) return true;
  // A longer id must continue with a separator, so for drive "d/one" the id "d/one/x" is inside
  // and "d/onetwo" is not. The index is in range because equal lengths returned above.
  const char next = id[drive_id.size()];
  return next == '/' || next == '?' || next == '#';
}

// The drive's own id is included even when nothing is stored for it. A DID drive is walked down
// from parent to children with a stack; any other drive is found by testing the ids of stored
// resources.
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
      // A failed query leaves out that parent's children and the walk goes on with the rest.
      if (!found) continue;
      for (const Subject& child : found->subjects) {
        std::string id = child.pure_id();
        // Only ids seen for the first time are pushed, so a loop of parents cannot keep the walk
        // running.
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
