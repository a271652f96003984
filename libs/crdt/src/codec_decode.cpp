// Reading blobs: the header with its version vectors, then the tables and
// changes of the body, refusing whatever the bytes cannot hold.
#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "codec_internal.hpp"
#include "platform/utf8.hpp"

namespace crdt {
using namespace detail;
namespace {

// Depth counts from 0 for the value an operation holds directly, so 64 lists or maps can nest
// around an innermost value. The limit bounds the recursion of read_value, whose depth would
// otherwise be set by the blob.
constexpr int kMaxValueDepth = 64;
// Lists read from a blob reserve room for at most this many items at once,
// whatever count the blob claims: a forged count must not allocate more
// than the data could hold.
constexpr std::size_t kMaxReserved = 64;

Error decode_error(std::string_view why) {
  return Error{ErrorKind::DecodeError, fmt::format("decode error: {}", why)};
}

// The range is checked on the full 64 bits before narrowing, so a huge number cannot wrap into a
// small or negative counter. On failure the 0 returned is only a placeholder: callers go on and
// find the error in the reader.
Counter read_counter(wire::Reader& r) {
  std::uint64_t v = r.uleb();
  if (v > static_cast<std::uint64_t>(std::numeric_limits<Counter>::max())) {
    r.fail("counter out of range");
    return 0;
  }
  return static_cast<Counter>(v);
}

// Peers in ascending order; `ends` refuses counters of 0.
std::map<PeerId, Counter> read_counters(wire::Reader& r, bool ends) {
  std::map<PeerId, Counter> out;
  std::size_t n = r.count();
  for (std::size_t i = 0; i < n && r.ok(); ++i) {
    PeerId peer = r.uleb();
    Counter c = read_counter(r);
    // Comparing with the last key is enough because each peer must exceed the one before, which
    // also rules out duplicates: peers 5, 9, 9 fail at the third entry. The loop then ends, and
    // the caller learns of it from r.ok().
    if ((ends && c <= 0) || (!out.empty() && out.rbegin()->first >= peer)) {
      r.fail("malformed version vector");
    }
    out.emplace(peer, c);
  }
  return out;
}

struct Header {
  BlobMeta meta;
  bool deflated = false;
  // Counted from the start of the blob, not from the start of the header.
  std::size_t body_offset = 0;
};

Result<Header> read_header(std::span<const std::uint8_t> blob, bool verify_checksum) {
  // The size test has to come first, because the reads at fixed offsets below rely on it.
  if (blob.size() < kBodyOffset || !std::equal(kMagic, kMagic + 4, blob.begin())) {
    return std::unexpected(decode_error("not a CRDT blob"));
  }
  if (blob[kFormatOffset] != kPlainFormat && blob[kFormatOffset] != kDeflatedFormat) {
    return std::unexpected(decode_error(fmt::format("unsupported format version {}", blob[kFormatOffset])));
  }
  if (blob[5] != static_cast<std::uint8_t>(BlobMode::Snapshot) &&
      blob[5] != static_cast<std::uint8_t>(BlobMode::Updates)) {
    return std::unexpected(decode_error(fmt::format("unknown blob mode {}", blob[5])));
  }
  // When the checksum is skipped, damaged bytes that still parse yield a plausible but wrong
  // header.
  if (verify_checksum) {
    wire::Reader sum(blob.subspan(kChecksumOffset, 4));
    if (sum.u32le() != crc32_of(blob.subspan(kBodyOffset))) {
      return std::unexpected(Error{ErrorKind::ChecksumMismatch, "checksum mismatch: the blob is corrupted"});
    }
  }
  wire::Reader r(blob.subspan(kBodyOffset));
  Header h;
  h.meta.mode = static_cast<BlobMode>(blob[5]);
  h.deflated = blob[kFormatOffset] == kDeflatedFormat;
  h.meta.start = read_counters(r, false);
  for (const auto& [peer, end] : read_counters(r, true)) h.meta.end.set(peer, end);
  std::uint64_t count = r.uleb();
  if (count > r.remaining()) r.fail("change count larger than the data");
  h.meta.change_count = static_cast<std::uint32_t>(count);
  if (!r.ok()) return std::unexpected(decode_error(r.error()));
  // The reader started at kBodyOffset, so its position is relative to that: a header of 7 bytes
  // puts the body at kBodyOffset + 7.
  h.body_offset = kBodyOffset + r.position();
  return h;
}

// Call read_tables once, then read_change for each change in blob order, since changes name peers,
// containers and keys by table index. Errors collect in the shared reader: helpers return
// placeholder values after a failure, and nothing read counts until ok() has been checked.
class Decoder {
 public:
  explicit Decoder(wire::Reader& r) : r_(r) {}

  bool read_tables(DecodedBlob& out) {
    std::size_t np = r_.count();
    for (std::size_t i = 0; i < np && r_.ok(); ++i) peers_.push_back(r_.uleb());
    std::size_t nc = r_.count();
    for (std::size_t i = 0; i < nc && r_.ok(); ++i) {
      std::uint8_t tag = r_.u8();
      // The low two bits are the type, bit 2 marks a child container, and higher bits must be
      // clear. Tag 5 is thus a child of type 1, while 3 and 8 are refused.
      auto type = static_cast<ContainerType>(tag & 3);
      if ((tag & 3) > 2 || (tag & ~7u) != 0) {
        r_.fail("unknown container kind");
        break;
      }
      if (tag & 4) {
        // A child is named by an id whose peer is a table index, so the peer table must already
        // have been read.
        Id id = read_id();
        out.containers.push_back(ContainerId::child(id, type));
      } else {
        out.containers.push_back(ContainerId::root(std::string(r_.text()), type));
      }
    }
    // The decoder keeps a pointer to the caller's vector, so the DecodedBlob must stay in place
    // while changes are read.
    containers_ = &out.containers;
    std::size_t nk = r_.count();
    for (std::size_t i = 0; i < nk && r_.ok(); ++i) keys_.emplace_back(r_.text());
    return r_.ok();
  }

  // Operation counters are not stored but derived: the first takes the change's own counter and
  // each next one adds the length before it. In a change at counter 10, an insert of three
  // characters gets 10 and the next operation 13. On false, `c` is partly filled and must be
  // dropped.
  bool read_change(Change& c) {
    c.id = read_id();
    std::uint64_t lamport = r_.uleb();
    if (lamport > std::numeric_limits<Lamport>::max()) r_.fail("lamport out of range");
    c.lamport = static_cast<Lamport>(lamport);
    c.timestamp = r_.sleb();
    // The length is stored plus one so that 0 can mean no message: 1 is an empty message and 6 is
    // one of five bytes.
    std::uint64_t msg = r_.uleb();
    if (msg > 0) {
      if (msg - 1 > r_.remaining()) {
        r_.fail("message longer than the data");
        return false;
      }
      auto b = r_.raw(static_cast<std::size_t>(msg - 1));
      c.message = std::string(reinterpret_cast<const char*>(b.data()), b.size());
      if (r_.ok() && !platform::utf8::is_valid(*c.message)) r_.fail("malformed text");
    }
    std::size_t nd = r_.count();
    c.deps.reserve(std::min(nd, kMaxReserved));
    for (std::size_t i = 0; i < nd && r_.ok(); ++i) c.deps.push_back(read_id());
    std::size_t no = r_.count();
    if (no == 0) r_.fail("change without operations");
    c.ops.reserve(std::min(no, kMaxReserved));
    // Summed in 64 bits so that running past the largest Counter is detected below instead of
    // overflowing.
    std::int64_t counter = c.id.counter;
    for (std::size_t i = 0; i < no && r_.ok(); ++i) {
      Op op;
      // Set before read_op, which builds the ids of child containers from it.
      op.counter = static_cast<Counter>(counter);
      if (!read_op(op, c.id.peer)) return false;
      counter += op.len();
      if (counter > std::numeric_limits<Counter>::max()) r_.fail("counter out of range");
      c.ops.push_back(std::move(op));
    }
    // The Lamport just past the change's last operation must fit too, hence the sum in 64 bits.
    if (r_.ok() && static_cast<std::uint64_t>(c.lamport) + static_cast<std::uint64_t>(c.len()) >
                       std::numeric_limits<Lamport>::max()) {
      r_.fail("lamport out of range");
    }
    return r_.ok();
  }

 private:
  PeerId read_peer() {
    std::uint64_t i = r_.uleb();
    if (i >= peers_.size()) {
      r_.fail("peer index out of range");
      return 0;
    }
    return peers_[i];
  }
  Id read_id() {
    PeerId p = read_peer();
    return Id{p, read_counter(r_)};
  }
  // Indexes are shifted by one, leaving 0 for no origin, in which case no counter follows. With
  // three peers, 1 to 3 are valid and 3 means peers_[2].
  std::optional<Id> read_origin() {
    std::uint64_t i = r_.uleb();
    if (i == 0) return std::nullopt;
    if (i > peers_.size()) {
      r_.fail("peer index out of range");
      return std::nullopt;
    }
    return Id{peers_[i - 1], read_counter(r_)};
  }

  std::string read_key() {
    std::uint64_t i = r_.uleb();
    if (i >= keys_.size()) {
      r_.fail("key index out of range");
      return {};
    }
    return std::string(keys_[i]);
  }

  bool read_op(Op& op, PeerId peer) {
    // One number packs the container index above three bits of kind: 42 is 5 * 8 + 2, so container
    // 5 and kind 2.
    std::uint64_t head = r_.uleb();
    std::uint64_t ci = head >> 3;
    if (ci >= containers_->size()) {
      r_.fail("container index out of range");
      return false;
    }
    op.container = static_cast<std::uint32_t>(ci);
    ContainerType type = (*containers_)[ci].type;
    op.kind = static_cast<OpKind>(head & 7);
    bool fits = false;
    switch (op.kind) {
      case OpKind::MapSet:
        fits = type == ContainerType::Map;
        op.key = read_key();
        op.value = read_value(0, Id{peer, op.counter});
        break;
      case OpKind::MapDelete:
        fits = type == ContainerType::Map;
        op.key = read_key();
        break;
      case OpKind::TextInsert: {
        fits = type == ContainerType::Text;
        op.origin = read_origin();
        auto chars = wire::utf8_decode(r_.str());
        if (!chars || chars->empty()) {
          r_.fail("malformed text");
          return false;
        }
        op.text = std::move(*chars);
        break;
      }
      case OpKind::ListInsert: {
        fits = type == ContainerType::List;
        op.origin = read_origin();
        std::size_t n = r_.count();
        if (n == 0) r_.fail("empty insert");
        for (std::size_t i = 0; i < n && r_.ok(); ++i) {
          // Each element has its own id, so containers created by one insert stay distinct: three
          // values inserted at counter 20 get 20, 21 and 22.
          op.values.push_back(read_value(0, Id{peer, op.counter + static_cast<Counter>(i)}));
        }
        break;
      }
      case OpKind::SeqDelete:
        fits = type != ContainerType::Map;
        op.target = read_id();
        op.del_len = read_counter(r_);
        // A delete must cover something, and the target counter plus the length, added in 64 bits,
        // must still be a valid counter.
        if (op.del_len <= 0 ||
            static_cast<std::int64_t>(op.target.counter) + op.del_len > std::numeric_limits<Counter>::max()) {
          r_.fail("malformed delete");
        }
        break;
      default: r_.fail("unknown operation kind"); return false;
    }
    // Checked once the operand has been read, so an error in the bytes themselves is reported in
    // preference to this one.
    if (r_.ok() && !fits) r_.fail("operation does not fit its container");
    return r_.ok();
  }

  // `self` is the id of the element or write holding the value: a child
  // container created there takes it as its id.
  Value read_value(int depth, Id self) {
    if (depth > kMaxValueDepth) {
      r_.fail("value nested too deeply");
      return {};
    }
    switch (r_.u8()) {
      case kNull: return {};
      case kTrue: return true;
      case kFalse: return false;
      case kF64: return r_.f64();
      case kI64: return static_cast<std::int64_t>(r_.sleb());
      case kBytes: {
        auto b = r_.raw(r_.count());
        return Bytes(b.begin(), b.end());
      }
      case kString: return std::string(r_.text());
      case kList: {
        ValueList list;
        std::size_t n = r_.count();
        for (std::size_t i = 0; i < n && r_.ok(); ++i) list.push_back(read_value(depth + 1, self));
        return list;
      }
      case kMap: {
        ValueMap map;
        std::size_t n = r_.count();
        for (std::size_t i = 0; i < n && r_.ok(); ++i) {
          std::string key(r_.text());
          Value v = read_value(depth + 1, self);
          // emplace keeps the first value of a repeated key, so the repeat is refused rather than
          // silently dropped.
          if (!map.emplace(std::move(key), std::move(v)).second) r_.fail("duplicate map key");
        }
        return map;
      }
      case kChild: {
        std::uint8_t type = r_.u8();
        // A child container may only be the outermost value. Nested values all share the same
        // `self`, so two children inside one list would get the same id.
        if (depth != 0 || type > 2) {
          r_.fail("misplaced container value");
          return {};
        }
        return ContainerId::child(self, static_cast<ContainerType>(type));
      }
      default: r_.fail("unknown value tag"); return {};
    }
  }

  wire::Reader& r_;
  std::vector<PeerId> peers_;
  const std::vector<ContainerId>* containers_ = nullptr;
  // Views into the body being decoded, which must stay unchanged while this decoder is in use;
  // read_key copies them into the operations.
  std::vector<std::string_view> keys_;
};

}  // namespace

// Reads the header alone, so the versions and change count are as the blob states them; only
// decode_blob compares the versions with the changes.
Result<BlobMeta> decode_meta(std::span<const std::uint8_t> blob, bool verify_checksum) {
  auto h = read_header(blob, verify_checksum);
  if (!h) return std::unexpected(h.error());
  return h->meta;
}

Result<DecodedBlob> decode_blob(std::span<const std::uint8_t> blob) {
  auto h = read_header(blob, true);
  if (!h) return std::unexpected(h.error());
  DecodedBlob out;
  out.meta = h->meta;
  std::span<const std::uint8_t> body = blob.subspan(h->body_offset);
  Scratch& scratch = Scratch::of_thread();
  // The inflated body is read here and nothing decoded points into it.
  struct Trim {
    Scratch& scratch;
    // Runs on every return, errors included. The decoder is declared later and so destroyed
    // earlier, which means its key views are gone before the buffer is trimmed.
    ~Trim() { scratch.trim(); }
  } trim{scratch};
  if (h->deflated) {
    auto inflated = inflate_body(body, scratch.inflated);
    if (!inflated) return std::unexpected(decode_error("damaged compressed body"));
    body = *inflated;
  }
  // An export deflates a snapshot's body exactly when it is this large.
  out.canonical_snapshot = h->meta.mode == BlobMode::Snapshot && h->deflated == (body.size() >= kDeflateFrom);
  wire::Reader r(body);
  Decoder d(r);
  // The result can be ignored: a failure stays in the reader, which stops the loop below and is
  // reported after it.
  d.read_tables(out);
  // Every change takes at least nine bytes of the body.
  out.changes.reserve(std::min<std::size_t>(out.meta.change_count, r.remaining() / 9));
  for (std::uint32_t i = 0; i < out.meta.change_count && r.ok(); ++i) {
    auto c = std::make_shared<Change>();
    if (d.read_change(*c)) out.changes.push_back(std::move(c));
  }
  // Bytes left over mean the body holds more than the header's change count accounts for.
  if (r.ok() && r.remaining() != 0) r.fail("trailing bytes");
  if (!r.ok()) return std::unexpected(decode_error(r.error()));
  // The header must describe the body.
  const std::vector<PeerRange> ranges = peer_ranges(out.changes, [](const std::shared_ptr<Change>& c) -> const Change& { return *c; });
  const auto& ends = out.meta.end.entries();
  // The sizes are compared first so that the lockstep walk below cannot run past either vector.
  // The end vector has entries only for peers whose end is above 0, so those are counted
  // separately.
  bool described = ranges.size() == out.meta.start.size() &&
                   static_cast<std::size_t>(std::ranges::count_if(ranges, [](const PeerRange& r) { return r.end > 0; })) ==
                       ends.size();
  auto start = out.meta.start.begin();
  auto end = ends.begin();
  for (const PeerRange& r : ranges) {
    if (!described) break;
    described = start->first == r.peer && start->second == r.start;
    ++start;
    // Such a peer has no entry in the end vector, so `end` must not advance, or every later peer
    // would be compared with the wrong entry.
    if (r.end <= 0) continue;
    described = described && end->first == r.peer && end->second == r.end;
    ++end;
  }
  if (!described) return std::unexpected(decode_error("header does not match the changes"));
  return out;
}

}  // namespace crdt
