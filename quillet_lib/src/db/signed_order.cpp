// Signed commits judged in signing order, whatever order they arrive in.
//
// Each signed commit applied through apply_commit is judged with its writes
// recorded, and the log keeps it with its outcome and every row it changed
// as that row was before it (and a digest of what it left there). A commit
// signed before some already logged is judged where it belongs: the later
// ones are undone, last first, it is judged, and they are judged again in
// signing order, each on the state a node that had them in that order holds.
// So every node that gets the same commits ends in the same state, and a
// change is never judged on a state that lacks what it was made on, nor on
// one that holds what was signed after it.
//
// A row changed since by something outside the log (a hub's pushed state, a
// document import) cannot be put back without losing that change: where a
// digest differs the commits are not undone, the arrival is judged on the
// state held now, and the log starts again from there. The log is bounded by
// its count, its bytes and the time it spans; a commit signed before what it
// still keeps is judged on the state held now.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>

#include "base/log_targets.hpp"
#include "crypto/fast_hash.hpp"
#include "encoding/base64.hpp"
#include "held_rows.hpp"
#include "quillet/base/identifiers.hpp"
#include "quillet/commits/commits.hpp"
#include "quillet/db/db.hpp"

namespace quillet {

namespace {

// The first part of the keys of commits signed at `created_at`. Times
// before 1970 sort as 0: no signer makes them, and the key stays a plain
// decimal.
std::string signed_order_time(std::int64_t created_at) {
  return fmt::format("{}{:020}/", db::kSignedOrderPrefix, std::max<std::int64_t>(created_at, 0));
}

// How long before the latest signed the oldest kept may be signed (the
// other bounds are HoldLimits').
constexpr std::int64_t kSpanMs = 7LL * 24 * 60 * 60 * 1000;

// Set while this thread judges a commit in signing order: a commit applied
// from within (a hook's own commit, a held one released) is judged in
// place, as part of the one being judged.
thread_local int judging_in_order = 0;

// What the last commit judged in order on this thread wrote, as the writes
// that put it back, and whether a write of it failed.
// Kept only while commits are judged again (keeping_undo).
thread_local std::vector<db::Operation> last_undo;
thread_local bool last_failed = false;
thread_local bool keeping_undo = false;

struct Undo {
  db::Tree tree = db::Tree::ResourcesV3;
  std::string key;
  std::optional<std::string> before;
  std::uint64_t after = 0;  // digest of the value the commit left; 0 for none
};

struct Entry {
  std::string commit;  // the held-commit row text
  bool rights = false;
  bool applied = false;
  bool complete = true;
  std::vector<Undo> undo;
};

std::uint64_t digest(const std::optional<std::string>& value) {
  return value ? crypto::fnv1a64(*value) | 1u : 0;
}

// Entries are stored as base64 text of a length-prefixed layout: version,
// flags, the commit's row, then the undo rows.
void put_u64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}
void put_text(std::string& out, std::string_view text) {
  put_u64(out, text.size());
  out.append(text);
}

struct Reader {
  std::string_view in;
  bool ok = true;
  std::uint64_t u64() {
    if (in.size() < 8) {
      ok = false;
      return 0;
    }
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    in.remove_prefix(8);
    return value;
  }
  std::string text() {
    const std::uint64_t size = u64();
    if (!ok || size > in.size()) {
      ok = false;
      return {};
    }
    std::string out(in.substr(0, size));
    in.remove_prefix(size);
    return out;
  }
};

std::string encode_entry(const Entry& entry) {
  std::string out;
  out.push_back(1);
  out.push_back(static_cast<char>((entry.rights ? 1 : 0) | (entry.applied ? 2 : 0) | (entry.complete ? 4 : 0)));
  put_text(out, entry.commit);
  put_u64(out, entry.undo.size());
  for (const Undo& undo : entry.undo) {
    out.push_back(static_cast<char>(undo.tree));
    put_text(out, undo.key);
    out.push_back(undo.before ? 1 : 0);
    if (undo.before) put_text(out, *undo.before);
    put_u64(out, undo.after);
  }
  return encoding::encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
}

std::optional<Entry> decode_entry(std::string_view text) {
  auto bytes = encoding::decode_base64(text);
  if (!bytes || bytes->size() < 2 || (*bytes)[0] != 1) return std::nullopt;
  const std::uint8_t flags = (*bytes)[1];
  Reader in{std::string_view(reinterpret_cast<const char*>(bytes->data()) + 2, bytes->size() - 2)};
  Entry entry;
  entry.rights = flags & 1;
  entry.applied = flags & 2;
  entry.complete = flags & 4;
  entry.commit = in.text();
  const std::uint64_t count = in.u64();
  for (std::uint64_t i = 0; in.ok && i < count; ++i) {
    Undo undo;
    if (in.in.empty()) return std::nullopt;
    undo.tree = static_cast<db::Tree>(static_cast<unsigned char>(in.in[0]));
    in.in.remove_prefix(1);
    undo.key = in.text();
    if (in.in.empty()) return std::nullopt;
    const bool has_before = in.in[0] != 0;
    in.in.remove_prefix(1);
    if (has_before) undo.before = in.text();
    undo.after = in.u64();
    if (static_cast<std::size_t>(undo.tree) >= db::kTreeCount) return std::nullopt;
    entry.undo.push_back(std::move(undo));
  }
  if (!in.ok) return std::nullopt;
  return entry;
}

std::int64_t signed_at_of(std::string_view key) {
  key.remove_prefix(db::kSignedOrderPrefix.size());
  std::int64_t at = 0;
  for (char c : key.substr(0, 20)) at = at * 10 + (c - '0');
  return at;
}

// Commits signed in the same millisecond are judged in the order they
// came: one made on another in that millisecond (a folder and what is made
// in it at once) cannot be told from its signature. The key's second part
// counts arrivals, in nanoseconds of the clock, never twice the same.
std::uint64_t next_arrival() {
  static std::atomic<std::uint64_t> last{0};
  std::uint64_t now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  std::uint64_t seen = last.load();
  while (!last.compare_exchange_weak(seen, std::max(now, seen + 1))) {
  }
  return std::max(now, seen + 1);
}

std::string prefix_end() {
  std::string end(db::kSignedOrderPrefix);
  end.back() = static_cast<char>(end.back() + 1);
  return end;
}

}  // namespace

Result<CommitResponse> Db::apply_commit(Commit commit, const CommitOpts& opts) {
  if (judging_in_order > 0 || !commit.signature || commit.signature->empty())
    return apply_in_place(std::move(commit), opts);
  ++judging_in_order;
  struct Leave {
    ~Leave() { --judging_in_order; }
  } leave;
  db::KvStore& log = recording_->inner();
  const std::string signed_at = signed_order_time(commit.created_at);
  // Judged now where nothing later is logged, with others doing the same;
  // undoing what is later takes the log alone.
  auto judge = [&](bool alone) -> std::optional<Result<CommitResponse>> {
    // Sent again: one applied is taken as before (it changes nothing); one
    // refused is judged again where it belongs, its own outcome undone too.
    std::string key;
    for (auto& row : log.scan_prefix(db::Tree::PluginMeta, signed_at).collect())
      if (row && row->first.ends_with("/" + *commit.signature)) {
        auto entry = decode_entry(row->second);
        if (!entry) continue;
        if (entry->applied) return apply_in_place(std::move(commit), opts);
        key = row->first;
      }
    const bool again = !key.empty();
    if (!again) key = fmt::format("{}{:020}/{}", signed_at, next_arrival(), *commit.signature);
    std::vector<std::pair<std::string, std::string>> later;
    for (auto& row :
         log.range(db::Tree::PluginMeta, again ? key : signed_order_time(commit.created_at + 1), prefix_end(), false)
             .collect()) {
      if (!row) return std::unexpected(row.error());
      later.push_back(std::move(*row));
    }
    if (later.empty()) return apply_in_order(key, std::move(commit), opts);
    // Signed before all that the log spans: judged on the state held now.
    if (commit.created_at < signed_at_of(later.back().first) - kSpanMs) return apply_in_place(std::move(commit), opts);
    if (!alone) return std::nullopt;
    auto undone = undo_in_order(later);
    if (!undone) return std::unexpected(undone.error());
    if (!*undone) {
      detail::db_log().info({{"subject", commit.subject.to_string()}},
                            "A commit signed before others here is judged on the state held now: a row they "
                            "changed has changed since outside them");
      // The log starts again from here: what it held cannot be undone.
      for (auto& row :
           log.range(db::Tree::PluginMeta, std::string(db::kSignedOrderPrefix), prefix_end(), false).collect())
        if (row && log.remove(db::Tree::PluginMeta, row->first))
          count_logged(-static_cast<std::int64_t>(row->second.size()));
      return apply_in_order(key, std::move(commit), opts);
    }
    const std::string subject = commit.subject.to_string();
    keeping_undo = true;
    struct StopKeeping {
      ~StopKeeping() {
        keeping_undo = false;
        last_undo = {};
      }
    } stop_keeping;
    std::vector<std::vector<db::Operation>> judged;
    bool failed = false;
    auto answer = apply_in_order(key, std::move(commit), opts);
    judged.push_back(std::move(last_undo));
    failed = last_failed;
    std::set<std::string> touched;
    for (const auto& [logged, text] : later) {
      auto entry = decode_entry(text);
      if (entry)
        for (const Undo& undo : entry->undo)
          if (undo.tree == db::Tree::ResourcesV3 &&
              identifiers::identifier_kind(undo.key) != IdentifierKind::Commit)
            touched.insert(undo.key);
      if (logged == key) continue;
      auto held = entry ? held_rows::decode_row(logged, entry->commit) : std::nullopt;
      if (!held) {
        if (log.remove(db::Tree::PluginMeta, logged)) count_logged(-static_cast<std::int64_t>(text.size()));
        continue;
      }
      held->opts.validate_rights = entry->rights;
      if (failed) continue;
      (void)apply_in_order(logged, std::move(held->commit), held->opts);
      judged.push_back(std::move(last_undo));
      failed = last_failed;
    }
    // A write that failed on the way (a full disk) would leave commits
    // applied here undone: all is put back as it stood before this arrival,
    // the log with it, and the arrival is refused, to be sent again.
    if (failed) {
      std::vector<db::Operation> back;
      for (auto undo = judged.rbegin(); undo != judged.rend(); ++undo)
        back.insert(back.end(), undo->begin(), undo->end());
      back.insert(back.end(), (*undone)->begin(), (*undone)->end());
      for (const auto& [logged, text] : later) back.push_back(db::Operation::insert(db::Tree::PluginMeta, logged, text));
      if (!again) back.push_back(db::Operation::remove(db::Tree::PluginMeta, key));
      if (auto put = log.apply_batch(back); !put)
        detail::db_log().error({{"subject", subject}, {"error", put.error().message}},
                               "Could not put back the commits undone to judge one signed before them");
      documents_.clear();
      logged_bytes_ = -1;
      return std::unexpected(QuilletError(fmt::format(
          "Commit for {} could not be judged before the commits signed after it: a write failed on the way. "
          "Nothing changed; send it again.",
          subject)));
    }
    // Every record put back is told of as it stands now: one that a commit
    // judged again no longer makes may be gone, or as it was before it.
    for (const std::string& id : touched) {
      const Subject subject = Subject::from_raw(id);
      if (has_resource_locally(id))
        send_event(ResourceChanged{subject, std::nullopt, std::nullopt, false, true});
      else
        send_event(ResourceDestroyed{subject, std::nullopt, std::nullopt, std::nullopt, true});
    }
    return answer;
  };
  std::optional<Result<CommitResponse>> answer;
  {
    std::shared_lock shared(order_mutex_);
    answer = judge(false);
  }
  if (!answer) {
    std::unique_lock alone(order_mutex_);
    answer = judge(true);
  }
  trim_signed_order();
  return std::move(*answer);
}

Result<CommitResponse> Db::apply_in_order(const std::string& key, Commit commit, const CommitOpts& opts) {
  Entry entry;
  entry.commit = held_rows::encode_row(commit, opts, 0);
  entry.rights = opts.validate_rights;
  recording_->start_recording();
  auto answer = apply_in_place(std::move(commit), opts);
  db::Recording recorded = recording_->stop_recording();
  db::KvStore& log = recording_->inner();
  last_failed = recorded.failed;
  last_undo.clear();
  if (keeping_undo)
    for (const auto& write : recorded.writes)
      last_undo.push_back(write.before ? db::Operation::insert(write.tree, write.key, *write.before)
                                     : db::Operation::remove(write.tree, write.key));
  entry.complete = recorded.complete;
  entry.applied = answer.has_value();
  // A refusal is kept only for a commit from outside that is what it says
  // it is: a commit signed before it may yet let it through. (A forged one
  // is not kept, so it cannot stand for the real one when that comes.)
  // The size of what the key held, so the log's bytes stay counted.
  auto there = log.get(db::Tree::PluginMeta, key);
  const std::int64_t before = there && *there ? static_cast<std::int64_t>((*there)->size()) : 0;
  if (!answer) {
    const auto kept = opts.validate_rights && opts.validate_signature
                          ? held_rows::decode_row(key, entry.commit)
                          : std::nullopt;
    if (!kept || !commit::check_signature(kept->commit, *this)) {
      if (before > 0 && log.remove(db::Tree::PluginMeta, key)) count_logged(-before);
      return answer;
    }
  }
  for (auto& write : recorded.writes) {
    auto now = log.get(write.tree, write.key);
    if (!now) {
      entry.complete = false;
      continue;
    }
    if (*now == write.before) continue;
    entry.undo.push_back({write.tree, std::move(write.key), std::move(write.before), digest(*now)});
  }
  const std::string text = encode_entry(entry);
  if (auto put = log.insert(db::Tree::PluginMeta, key, text); !put)
    detail::db_log().warn({{"error", put.error().message}}, "Could not keep a commit in the signed-order log");
  else
    count_logged(static_cast<std::int64_t>(text.size()) - before);
  return answer;
}

Result<std::optional<std::vector<db::Operation>>> Db::undo_in_order(
    const std::vector<std::pair<std::string, std::string>>& logged) {
  db::KvStore& log = recording_->inner();
  std::vector<Entry> entries;
  for (const auto& [key, text] : logged) {
    auto entry = decode_entry(text);
    if (!entry || !entry->complete) return std::nullopt;
    entries.push_back(std::move(*entry));
  }
  // Each row must still hold what the last commit to change it left; as it
  // stands is kept, to put it back so should judging again fail.
  std::set<std::pair<db::Tree, std::string>> checked;
  std::vector<db::Operation> as_now;
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry)
    for (const Undo& undo : entry->undo) {
      if (!checked.emplace(undo.tree, undo.key).second) continue;
      auto now = log.get(undo.tree, undo.key);
      if (!now) return std::unexpected(now.error());
      if (digest(*now) != undo.after) return std::nullopt;
      as_now.push_back(*now ? db::Operation::insert(undo.tree, undo.key, **now)
                            : db::Operation::remove(undo.tree, undo.key));
    }
  std::vector<db::Operation> ops;
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry)
    for (const Undo& undo : entry->undo)
      ops.push_back(undo.before ? db::Operation::insert(undo.tree, undo.key, *undo.before)
                                : db::Operation::remove(undo.tree, undo.key));
  if (auto put = log.apply_batch(ops); !put) return std::unexpected(put.error());
  documents_.clear();
  return as_now;
}

void Db::count_logged(std::int64_t delta) {
  // Counted only once known: until then, the next trim counts it.
  std::int64_t known = logged_bytes_.load();
  while (known >= 0 && !logged_bytes_.compare_exchange_weak(known, std::max<std::int64_t>(known + delta, 0))) {
  }
}

void Db::trim_signed_order() {
  // Looked at every so many commits: the bounds are loose, the scan of the
  // keys is not free. The bytes are read once, then kept counted.
  const HoldLimits limits = [&] {
    std::lock_guard lock(held_mutex_);
    return hold_limits_;
  }();
  const std::size_t every = std::clamp<std::size_t>(limits.max_logged / 8, 1, 64);
  if (order_since_trim_++ % every != 0) return;
  db::KvStore& log = recording_->inner();
  if (logged_bytes_.load() < 0) {
    std::int64_t total = 0;
    for (db::KvIter rows = log.scan_prefix(db::Tree::PluginMeta, db::kSignedOrderPrefix); auto row = rows.next();)
      if (*row) total += static_cast<std::int64_t>((*row)->second.size());
    std::int64_t unknown = -1;
    logged_bytes_.compare_exchange_strong(unknown, total);
  }
  std::vector<std::string> keys;
  auto visited = log.visit_prefix_keys(db::Tree::PluginMeta, db::kSignedOrderPrefix, [&](std::string_view key) {
    keys.emplace_back(key);
    return true;
  });
  if (!visited || keys.empty()) return;
  const std::int64_t latest = signed_at_of(keys.back());
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
    const bool past = signed_at_of(keys[i]) < latest - kSpanMs || keys.size() - i > limits.max_logged ||
                      logged_bytes_.load() > static_cast<std::int64_t>(limits.max_logged_bytes);
    if (!past) break;
    auto row = log.get(db::Tree::PluginMeta, keys[i]);
    if (row && *row && log.remove(db::Tree::PluginMeta, keys[i]))
      count_logged(-static_cast<std::int64_t>((*row)->size()));
  }
}

}  // namespace quillet
