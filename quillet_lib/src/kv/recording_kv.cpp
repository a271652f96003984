/*
 * Passes store calls on to inner_ and, for threads that asked for it, keeps what the touched keys
 * held before their first write. start_recording opens a recorder for the calling thread; insert,
 * remove and apply_batch note old values ahead of the write; stop_recording hands the result over.
 * Writes of one thread do not enter another's recording. A recording also tells whether a write
 * failed and whether a clear left it incomplete.
 */
#include "quillet/kv/recording_kv.hpp"

namespace quillet::db {

void RecordingKv::start_recording() {
  std::lock_guard lock(mutex_);
  // A second start on the same thread discards what it had recorded so far.
  recorders_[std::this_thread::get_id()] = {};
  active_.store(recorders_.size());
}

Recording RecordingKv::stop_recording() {
  std::lock_guard lock(mutex_);
  auto found = recorders_.find(std::this_thread::get_id());
  if (found == recorders_.end()) return {};
  Recording out = std::move(found->second.recording);
  recorders_.erase(found);
  active_.store(recorders_.size());
  return out;
}

RecordingKv::Recorder* RecordingKv::recorder() {
  // Only its own thread touches a recorder, and a map keeps its entries in
  // place while others come and go: the lock covers the finding alone, and
  // a write while none records takes no lock.
  if (active_.load() == 0) return nullptr;
  std::lock_guard lock(mutex_);
  auto at = recorders_.find(std::this_thread::get_id());
  return at == recorders_.end() ? nullptr : &at->second;
}

// Passes the status through unchanged; a failure also marks the calling thread's recording.
Status RecordingKv::told(Status written) {
  if (!written)
    if (Recorder* found = recorder()) found->recording.failed = true;
  return written;
}

Status RecordingKv::note(Tree tree, std::string_view key) {
  Recorder* found = recorder();
  if (!found) return {};
  Recorder& recorder = *found;
  // A key already seen needs no second read: k going from v0 to v1 to v2 leaves one recorded
  // write, holding v0.
  auto [at, fresh] = recorder.seen.emplace(tree, std::string(key));
  if (!fresh) return {};
  auto before = inner_->get(tree, key);
  if (!before) {
    // With the entry gone, a later write to this key tries the read again instead of passing as
    // already noted.
    recorder.seen.erase(at);
    return std::unexpected(before.error());
  }
  recorder.recording.writes.push_back({tree, std::string(key), std::move(*before)});
  return {};
}

Result<std::optional<std::string>> RecordingKv::get(Tree tree, std::string_view key) { return inner_->get(tree, key); }

Status RecordingKv::insert(Tree tree, std::string_view key, std::string_view value) {
  // When the old value cannot be read, the write is not attempted, as it could not be recorded.
  if (auto noted = note(tree, key); !noted) return told(noted);
  return told(inner_->insert(tree, key, value));
}

Status RecordingKv::remove(Tree tree, std::string_view key) {
  if (auto noted = note(tree, key); !noted) return told(noted);
  return told(inner_->remove(tree, key));
}

Result<bool> RecordingKv::contains_key(Tree tree, std::string_view key) { return inner_->contains_key(tree, key); }

KvIter RecordingKv::scan_prefix(Tree tree, std::string_view prefix) { return inner_->scan_prefix(tree, prefix); }

KvIter RecordingKv::range(Tree tree, std::string start, std::string end, bool reverse) {
  return inner_->range(tree, std::move(start), std::move(end), reverse);
}

Status RecordingKv::visit_prefix_keys(Tree tree, std::string_view prefix, const KeyVisitor& visit) {
  return inner_->visit_prefix_keys(tree, prefix, visit);
}

Status RecordingKv::visit_range_keys(Tree tree, std::string_view start, std::string_view end, bool reverse,
                                     const KeyVisitor& visit) {
  return inner_->visit_range_keys(tree, start, end, reverse, visit);
}

Result<std::vector<KvPair>> RecordingKv::range_page(Tree tree, std::string start, std::string end,
                                                    std::uint64_t limit) {
  return inner_->range_page(tree, std::move(start), std::move(end), limit);
}

Result<std::uint64_t> RecordingKv::count_prefix(Tree tree, std::string_view prefix) {
  return inner_->count_prefix(tree, prefix);
}

KvIter RecordingKv::iter_tree(Tree tree) { return inner_->iter_tree(tree); }

Result<std::optional<KvPair>> RecordingKv::first_entry(Tree tree) { return inner_->first_entry(tree); }

Status RecordingKv::clear_tree(Tree tree) {
  // Cleared rows are not noted one by one, so the recording is marked incomplete, whether or not
  // the clear succeeds.
  if (Recorder* found = recorder()) found->recording.complete = false;
  return told(inner_->clear_tree(tree));
}

Status RecordingKv::apply_batch(const std::vector<Operation>& operations) {
  // All keys are noted before any operation runs, so a key new to the recording and named twice is
  // kept with its value from before the batch.
  for (const Operation& op : operations)
    if (auto noted = note(op.tree, op.key); !noted) return told(noted);
  return told(inner_->apply_batch(operations));
}

Status RecordingKv::flush() { return inner_->flush(); }

std::shared_ptr<detail::FlushSignal> RecordingKv::flush_signal() { return inner_->flush_signal(); }

void RecordingKv::begin_batch() { inner_->begin_batch(); }

// A failure goes to the recording of the committing thread, whichever threads filled the batch.
Status RecordingKv::commit_batch() { return told(inner_->commit_batch()); }

Result<std::uint64_t> RecordingKv::len(Tree tree) { return inner_->len(tree); }

void RecordingKv::release_memory() { inner_->release_memory(); }

}  // namespace quillet::db
