// What each thread keeps from one export to the next: the histories it
// wrote snapshots of, so that a longer one encodes and deflates only what it
// adds, and its buffers; and the count of those bytes over every thread.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>

#include "codec_internal.hpp"
#include "platform/thread_kept.hpp"

namespace crdt {
namespace detail {

Scratch& Scratch::of_thread() {
  thread_local platform::ThreadKeptValue<Scratch> scratch;
  return scratch.value;
}

void Scratch::trim() {
  constexpr std::size_t kMaxKept = std::size_t{8} << 20;
  for (auto* buffer : {&plain, &packed, &inflated})
    if (buffer->size() > kMaxKept) wire::Storage().swap(*buffer);
}

}  // namespace detail

using namespace detail;
namespace {

// Room for `size` bytes of a body kept for the next export, with some to
// spare: the next body is the same one grown by a few changes, and each new
// buffer of a large body costs its page faults.
std::size_t with_headroom(std::size_t size) { return size + size / 8 + 4096; }

bool causally_before(const Change* a, const Change* b) {
  if (a->lamport != b->lamport) return a->lamport < b->lamport;
  return a->id < b->id;
}

// A history this thread wrote a snapshot of, with what it takes to write a
// longer one that begins with it without encoding those changes again: a
// record saved again and again exports its whole history after every save,
// and only the save's own changes are new.
struct EncodedHistory {
  // The history in causal order; it keeps the changes alive, which the
  // encoder's tables and `by_id` point into.
  std::shared_ptr<const std::vector<std::shared_ptr<const Change>>> in_order;
  // The same changes as the document held them, by (peer, first counter).
  std::vector<const Change*> by_id;
  std::vector<PeerRange> ranges;
  // The encoder once it wrote the body, detached.
  std::optional<Encoder> encoder;
  // The body, where its changes begin in it, and its compressed pieces.
  wire::Storage body;
  std::size_t body_size = 0;
  std::size_t changes_from = 0;
  PackedPieces pieces;

  std::span<const std::uint8_t> plain() const { return {body.data(), body_size}; }
  std::size_t bytes() const {
    return body.size() + pieces.packed.capacity() +
           (pieces.plain_ends.capacity() + pieces.packed_ends.capacity()) * sizeof(std::size_t) +
           by_id.capacity() * sizeof(void*) + in_order->capacity() * sizeof(in_order->front()) +
           ranges.capacity() * sizeof(PeerRange) + (encoder ? encoder->bytes() : 0);
  }
  // Whether no document holds these changes any more: its newest is held
  // by nothing but this history's own list. A later history of a document
  // holds every change of an earlier one, so none can grow from it again.
  bool orphaned() const { return in_order->empty() || in_order->back().use_count() == 1; }

  // The changes of `history` (a document's, by (peer, first counter)) this
  // one lacks, in causal order, when it holds a part of `history` that
  // comes first in causal order; nullopt otherwise. Changes count as the
  // same only as the same objects, which this one keeps alive.
  std::optional<std::vector<const std::shared_ptr<const Change>*>> lacking(DocState::ChangeList history) const {
    if (by_id.size() > history.size()) return std::nullopt;
    std::vector<const std::shared_ptr<const Change>*> more;
    std::size_t matched = 0;
    for (const auto& c : history) {
      if (matched < by_id.size() && c.get() == by_id[matched]) {
        ++matched;
      } else {
        more.push_back(&c);
      }
    }
    if (matched != by_id.size()) return std::nullopt;
    std::ranges::sort(more, [](const auto* a, const auto* b) { return causally_before(a->get(), b->get()); });
    if (!more.empty() && !in_order->empty() && !causally_before(in_order->back().get(), more.front()->get()))
      return std::nullopt;
    return more;
  }
};

// This thread keeps at most kEncodedHistories of them, and kMaxEncodedBytes
// of bodies, compressed pieces, change lists and tables together; the latest
// first. One is kept per document that grows, so that documents saved in
// turn (the records of a household, written on one thread in queue order)
// each go on from their own. The changes themselves are the documents'
// (shared with the thread's remembered exports, see doc.cpp): a history no
// document holds any more is let go, so what is kept here never keeps a
// document alive. Every thread's bytes add up in kept_bytes, which the
// bounds of whoever keeps documents count in.
constexpr std::size_t kEncodedHistories = 16;
constexpr std::size_t kMaxEncodedBytes = std::size_t{16} << 20;

std::atomic<std::size_t> all_kept_bytes{0};

struct KeptHistories {
  std::deque<EncodedHistory> list;
  KeptShare share;
  platform::ThreadKept kept{[] { forget_kept_histories(); }};

  // Lets go of histories no document holds, then publishes the bytes held.
  void recount() {
    std::erase_if(list, [](const EncodedHistory& h) { return h.orphaned(); });
    std::size_t now = 0;
    for (const auto& h : list) now += h.bytes();
    share.publish(now);
  }
};

KeptHistories& encoded_histories() {
  thread_local KeptHistories kept;
  return kept;
}

// Puts `latest` first among this thread's histories, unless it alone is
// larger than kMaxEncodedBytes, and lets the oldest go until those bounds hold.
void keep_latest(std::deque<EncodedHistory>& kept, EncodedHistory latest) {
  if (latest.bytes() > kMaxEncodedBytes) return;
  kept.push_front(std::move(latest));
  std::size_t held = 0;
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    held += it->bytes();
    if (held > kMaxEncodedBytes || it - kept.begin() >= static_cast<std::ptrdiff_t>(kEncodedHistories)) {
      kept.erase(it, kept.end());
      return;
    }
  }
}

}  // namespace

std::vector<std::uint8_t> encode_snapshot(DocState::ChangeList history, const std::vector<ContainerState>& containers,
                                          std::shared_ptr<const std::vector<std::shared_ptr<const Change>>>& in_order) {
  KeptHistories& kept = encoded_histories();
  kept.recount();
  auto& known = kept.list;
  // The latest history this one begins with, what it lacks, and the encoder
  // that goes on from it.
  auto base = known.end();
  std::vector<const Change*> more;
  std::optional<Encoder> encoder;
  auto grown = std::make_shared<std::vector<std::shared_ptr<const Change>>>();
  for (auto it = known.begin(); it != known.end(); ++it) {
    auto lacking = it->lacking(history);
    if (!lacking) continue;
    more.clear();
    for (const auto* c : *lacking) more.push_back(c->get());
    encoder = Encoder::resume(*it->encoder, more, containers);
    if (!encoder) continue;
    base = it;
    grown->reserve(it->in_order->size() + more.size());
    grown->assign(it->in_order->begin(), it->in_order->end());
    for (const auto* c : *lacking) grown->push_back(*c);
    break;
  }

  EncodedHistory done;
  Scratch& scratch = Scratch::of_thread();
  wire::Writer w(scratch.plain);
  // The changes of a history encoded whole, which the encoder reads.
  std::vector<const Change*> changes;
  if (encoder) {
    // The ranges grow by the new changes; a peer new to them (named before
    // only by ids, so in the peer table already) joins them in order.
    done.ranges = base->ranges;
    for (const Change* c : more) {
      auto at = std::ranges::lower_bound(done.ranges, c->id.peer, {}, &PeerRange::peer);
      if (at == done.ranges.end() || at->peer != c->id.peer) {
        done.ranges.insert(at, PeerRange{c->id.peer, c->id.counter, c->end()});
      } else {
        at->start = std::min(at->start, c->id.counter);
        at->end = std::max(at->end, c->end());
      }
    }
  } else {
    grown->assign(history.begin(), history.end());
    std::ranges::sort(*grown, [](const auto& a, const auto& b) { return causally_before(a.get(), b.get()); });
    changes.reserve(grown->size());
    for (const auto& c : *grown) changes.push_back(c.get());
    std::vector<std::uint32_t> range_of;
    done.ranges = peer_ranges(changes, [](const Change* c) -> const Change& { return *c; }, &range_of);
    encoder.emplace(changes, containers, done.ranges, std::move(range_of));
  }
  write_head(w, BlobMode::Snapshot, done.ranges, grown->size());
  const std::size_t body_start = w.size();
  encoder->write_tables(w);
  done.changes_from = w.size() - body_start;
  // A resumed encoder writes only the new changes, after those of the body
  // it goes on from.
  if (base != known.end()) w.raw(base->plain().subspan(base->changes_from));
  encoder->write_changes(w);
  // The body is deflated taking what it can of the pieces of the body it
  // grew from, or else of the latest body that shares some.
  const auto body = w.bytes().subspan(body_start);
  auto earlier = base;
  if (earlier == known.end()) {
    const std::vector<std::size_t> ends = piece_ends(std::max<std::size_t>(body.size(), 1));
    std::size_t most = 0;
    for (auto it = known.begin(); it != known.end(); ++it)
      if (std::size_t n = it->pieces.shared(it->plain(), body, ends); n > most) {
        most = n;
        earlier = it;
      }
  }
  if (earlier != known.end()) done.pieces = std::move(earlier->pieces);
  std::vector<std::uint8_t> blob = finish_blob(BlobMode::Snapshot, w.bytes(), body_start,
                                               earlier != known.end() ? earlier->plain() : std::span<const std::uint8_t>(),
                                               done.pieces);

  // This history takes the place of the one it grew from, else of the one
  // whose pieces it took, else of the oldest.
  if (earlier != known.end()) {
    done.body.swap(earlier->body);
    known.erase(earlier);
  } else if (known.size() == kEncodedHistories) {
    done.body.swap(known.back().body);
    known.pop_back();
  }
  if (done.body.size() < body.size()) wire::Storage(with_headroom(body.size())).swap(done.body);
  std::memcpy(done.body.data(), body.data(), body.size());
  done.body_size = body.size();
  done.by_id.reserve(history.size());
  for (const auto& c : history) done.by_id.push_back(c.get());
  encoder->detach();
  done.encoder = std::move(encoder);
  done.in_order = grown;
  in_order = std::move(grown);
  keep_latest(known, std::move(done));
  kept.recount();
  scratch.trim();
  return blob;
}

std::size_t kept_bytes() { return all_kept_bytes; }

void KeptShare::publish(std::size_t now) {
  all_kept_bytes += now;
  all_kept_bytes -= counted_;
  counted_ = now;
}

void forget_kept_histories() {
  KeptHistories& kept = encoded_histories();
  kept.list.clear();
  kept.recount();
}

}  // namespace crdt
