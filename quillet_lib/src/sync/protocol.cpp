/*
 * Builds and reads the binary frames of the sync protocol. Outgoing frames are put together by
 * FrameWriter, which starts with a type byte; the decoders expect the payload behind that byte, so
 * the caller has to strip it and choose the decoder. Numbers are big-endian, and JSON parts have
 * no length of their own but run to the end of the frame. Encoders that can fail return an error
 * with a message, while decoders answer a malformed payload with an empty optional.
 */
#include "quillet/sync/protocol.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "json/read.hpp"
#include "json/write.hpp"
#include "platform/utf8.hpp"
#include "quillet/identity/agents.hpp"
#include "quillet/base/urls.hpp"

namespace quillet::protocol {
namespace {

// The largest values the 16-bit and 32-bit fields can hold. They bound text and blob lengths and
// the item counts of a push.
constexpr std::size_t kMax16 = std::numeric_limits<std::uint16_t>::max();
constexpr std::size_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// Appends big-endian numbers and length-prefixed fields to a frame.
class FrameWriter {
 public:
  explicit FrameWriter(std::uint8_t type) { out_.push_back(type); }

  void u8(std::uint8_t v) { out_.push_back(v); }
  // Takes a size_t but writes the low 16 bits, so a larger value would be cut silently. Check
  // against kMax16 first, as text16 and the push encoder do.
  void u16(std::size_t v) { number(v, 2); }
  void u32(std::size_t v) { number(v, 4); }
  void raw(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  void raw(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }

  // A text behind a 16-bit length; refused when the length does not fit.
  Status text16(std::string_view what, std::string_view s) {
    if (s.size() > kMax16) return fail(fmt::format("The {} is too long for a sync frame ({} bytes)", what, s.size()));
    u16(s.size());
    raw(s);
    return {};
  }
  // Bytes behind a 32-bit length.
  Status blob32(std::string_view what, std::span<const std::uint8_t> b) {
    if (b.size() > kMax32) return fail(fmt::format("The {} is too long for a sync frame ({} bytes)", what, b.size()));
    u32(b.size());
    raw(b);
    return {};
  }

  // Moves the frame out, so the writer is finished after this call.
  Bytes take() { return std::move(out_); }

 private:
  // Writes the highest byte first. For v = 0x0102 and two bytes the shifts are 8 and 0, which
  // gives 01 and then 02.
  void number(std::size_t v, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  Bytes out_;
};

// Reads big-endian fields from a payload; every read says whether the bytes were there.
class FrameReader {
 public:
  explicit FrameReader(std::span<const std::uint8_t> payload) : p_(payload) {}

  std::size_t left() const { return p_.size() - pos_; }
  // If too few bytes are left, nothing is consumed and the position stays. Otherwise each byte
  // moves the earlier ones up by eight bits, so 01 02 reads as 258.
  std::optional<std::size_t> number(int bytes) {
    if (left() < static_cast<std::size_t>(bytes)) return std::nullopt;
    std::size_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p_[pos_++];
    return v;
  }
  // The result is a view into the payload, not a copy, and is valid as long as the payload is.
  // Comparing n with what is left, instead of adding it to the position, keeps a huge length from
  // overflowing.
  std::optional<std::span<const std::uint8_t>> bytes(std::size_t n) {
    if (left() < n) return std::nullopt;
    auto b = p_.subspan(pos_, n);
    pos_ += n;
    return b;
  }
  // n bytes of UTF-8 text.
  std::optional<std::string> text(std::size_t n) {
    auto b = bytes(n);
    if (!b) return std::nullopt;
    std::string s(reinterpret_cast<const char*>(b->data()), b->size());
    // The bytes are already consumed at this point, so after a failure the reader stands behind
    // the bad text. Callers give up on the frame instead of reading on.
    if (!platform::utf8::is_valid(s)) return std::nullopt;
    return s;
  }
  std::span<const std::uint8_t> rest() {
    auto b = p_.subspan(pos_);
    pos_ = p_.size();
    return b;
  }

 private:
  std::span<const std::uint8_t> p_;
  std::size_t pos_ = 0;
};

std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A payload that is one non-empty UTF-8 text.
std::optional<std::string> whole_text(std::span<const std::uint8_t> payload) {
  std::string_view text = as_text(payload);
  if (text.empty() || !platform::utf8::is_valid(text)) return std::nullopt;
  return std::string(text);
}

// One (subject, body) pair of a push: a 16-bit length and UTF-8 subject, a
// 32-bit length and the body (UTF-8 too when `text_body`). A missing length
// field ends the list cleanly; a field that runs past the end, or text that
// is not UTF-8, spoils the frame.
enum class PairRead : std::uint8_t { ok, stop, bad };

// `subject` and `body` are assigned only when the result is ok; until then they keep their earlier
// content. The body is a view into the payload. If the frame ends after the subject, before the
// body's length, the result is stop and that subject is dropped.
PairRead read_pair(FrameReader& r, bool text_body, std::string& subject, std::span<const std::uint8_t>& body) {
  auto subject_length = r.number(2);
  if (!subject_length) return PairRead::stop;
  auto subject_text = r.text(*subject_length);
  if (!subject_text) return PairRead::bad;
  auto body_length = r.number(4);
  if (!body_length) return PairRead::stop;
  auto body_bytes = r.bytes(*body_length);
  if (!body_bytes || (text_body && !platform::utf8::is_valid(as_text(*body_bytes)))) return PairRead::bad;
  subject = std::move(*subject_text);
  body = *body_bytes;
  return PairRead::ok;
}

// The bytes an entry adds to a push frame, together with its envelopes. The 6 is the 2-byte
// subject length plus the 4-byte body length, and each envelope repeats the subject. A 10-byte
// subject with a 100-byte update and one 50-byte envelope costs 116 + 66 = 182.
std::size_t entry_cost(const SyncPushEntry& entry, const std::map<std::string, std::vector<std::string>>& envelopes) {
  std::size_t cost = entry.subject.size() + entry.update.size() + 6;
  if (auto it = envelopes.find(entry.subject); it != envelopes.end())
    for (const auto& envelope : it->second) cost += entry.subject.size() + envelope.size() + 6;
  return cost;
}

// --- DiffJson ----------------------------------------------------------------

bool read_strings(const json::Value& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  for (const auto& item : v.as_array()) {
    if (!item.is_string()) return false;
    out.push_back(item.as_string());
  }
  return true;
}

// Maps read as maps do: a repeated key keeps its last value.
bool read_remove_commits(const json::Value& v, std::map<std::string, std::string>& out) {
  if (!v.is_object()) return false;
  for (const auto& m : v.as_object()) {
    if (!m.value.is_string()) return false;
    out.insert_or_assign(m.key, m.value.as_string());
  }
  return true;
}

// Accepts integers that fit 32 bits and refuses other numbers instead of rounding or wrapping
// them. For the unsigned kind 2147483647 passes and 2147483648 does not.
std::optional<std::int32_t> as_i32(const json::Value& v) {
  if (!v.is_number()) return std::nullopt;
  const json::Number& n = v.as_number();
  if (n.kind() == json::Number::Kind::unsigned_integer)
    return n.as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
               ? std::optional<std::int32_t>(static_cast<std::int32_t>(n.as_u64()))
               : std::nullopt;
  if (n.kind() == json::Number::Kind::signed_integer)
    return n.as_i64() >= std::numeric_limits<std::int32_t>::min()
               ? std::optional<std::int32_t>(static_cast<std::int32_t>(n.as_i64()))
               : std::nullopt;
  return std::nullopt;
}

// Reads subject to peer to counter. One counter that is not a fitting integer refuses the whole
// member, so a damaged version vector is not taken in part.
bool read_pull_from(const json::Value& v, std::map<std::string, std::map<std::string, std::int32_t>>& out) {
  if (!v.is_object()) return false;
  for (const auto& m : v.as_object()) {
    if (!m.value.is_object()) return false;
    std::map<std::string, std::int32_t> vv;
    for (const auto& peer : m.value.as_object()) {
      auto counter = as_i32(peer.value);
      if (!counter) return false;
      vv.insert_or_assign(peer.key, *counter);
    }
    out.insert_or_assign(m.key, std::move(vv));
  }
  return true;
}

// The members in declaration order; pull and push are required.
constexpr std::string_view kDiffMembers[] = {"pull", "push", "remove", "removeCommits", "pullFrom"};

// The index is the position in kDiffMembers, and the two must be kept in step: a name added to
// that list needs its own case here, or it would be read as pullFrom.
bool read_diff_member(std::size_t index, const json::Value& v, DiffJson& diff) {
  switch (index) {
    case 0: return read_strings(v, diff.pull);
    case 1: return read_strings(v, diff.push);
    case 2: return read_strings(v, diff.remove);
    case 3: return read_remove_commits(v, diff.remove_commits);
    default: return read_pull_from(v, diff.pull_from);
  }
}

}  // namespace

// A name longer than the 16-bit length allows is cut rather than refused, which is why this
// encoder has no error to return. Without capabilities nothing follows the name, not even an empty
// JSON array.
Bytes encode_hello_with_caps(std::string_view client_name, std::span<const std::string> capabilities) {
  FrameWriter w(SYNC_HELLO);
  std::string_view name = client_name.substr(0, kMax16);
  w.u16(name.size());
  w.raw(name);
  if (!capabilities.empty()) {
    json::Array caps(capabilities.begin(), capabilities.end());
    w.raw(json::to_compact(json::Value(std::move(caps))));
  }
  return w.take();
}

Result<Bytes> encode_auth(const Agent& agent, std::string_view requested_subject) {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  // Whole seconds and the remaining nanoseconds are joined into milliseconds, with the rest cut
  // off: 12 s and 345,678,901 ns give 12,345.
  return encode_auth_at(agent, requested_subject, seconds.count() * 1000 + nanos.count() / 1'000'000);
}

// Signs the requested subject and the timestamp joined by one space. Both also go into the JSON
// unchanged, since a receiver needs exactly these two values to rebuild the signed text. Taking
// the time as an argument makes the signed text repeatable.
Result<Bytes> encode_auth_at(const Agent& agent, std::string_view requested_subject, std::int64_t timestamp_ms) {
  if (!agent.private_key) return fail("Agent has no private key");
  auto signature = agents::sign_message(fmt::format("{} {}", requested_subject, timestamp_ms), *agent.private_key);
  if (!signature) return std::unexpected(signature.error());
  // In ascending key order, as every object of this codec.
  json::Object auth{
      {QUILLET_VOCABULARY_ORIGIN "/properties/auth/agent", json::Value(agent.subject.to_string())},
      {QUILLET_VOCABULARY_ORIGIN "/properties/auth/publicKey", json::Value(agent.public_key)},
      {QUILLET_VOCABULARY_ORIGIN "/properties/auth/requestedSubject", json::Value(requested_subject)},
      {QUILLET_VOCABULARY_ORIGIN "/properties/auth/signature", json::Value(std::move(*signature))},
      {QUILLET_VOCABULARY_ORIGIN "/properties/auth/timestamp", json::Value(timestamp_ms)},
  };
  FrameWriter w(SYNC_AUTH);
  w.raw(json::to_compact(json::Value(std::move(auth))));
  return w.take();
}

// Each row of counters is matched to `peers` by position, so it should have one counter per peer
// in the same order, as drive_rows produces it. The lengths are not compared here.
Result<Bytes> encode_sync(std::string_view drive, std::string_view drive_hash, std::span<const std::string> peers,
                          const std::map<std::string, std::vector<std::int32_t>>& resources) {
  json::Object rows;
  rows.reserve(resources.size());
  for (const auto& [subject, counters] : resources) {
    json::Array row;
    row.reserve(counters.size());
    for (std::int32_t c : counters) row.emplace_back(static_cast<std::int64_t>(c));
    rows.push_back({subject, json::Value(std::move(row))});
  }
  json::Object body{{"peers", json::Value(json::Array(peers.begin(), peers.end()))},
                    {"resources", json::Value(std::move(rows))}};
  return encode_sync_json(drive, drive_hash, json::Value(std::move(body)));
}

Result<Bytes> encode_sync_json(std::string_view drive, std::string_view drive_hash, const json::Value& body) {
  FrameWriter w(SYNC_REQUEST);
  if (auto s = w.text16("drive subject", drive); !s) return std::unexpected(s.error());
  if (auto s = w.text16("drive hash", drive_hash); !s) return std::unexpected(s.error());
  // The body is the last field and has no length, so nothing may be written after it.
  w.raw(json::to_compact(body));
  return w.take();
}

// After the drive come a flags byte, a 16-bit count and the entries, then optionally a second
// count and the envelopes. The counts are tested before anything is written because u16 would cut
// a larger number. This function does not split; callers with much data use the chunking function
// below.
Result<Bytes> encode_sync_push_with_envelopes(std::string_view drive, std::span<const SyncPushEntry> entries,
                                              std::span<const SyncPushEnvelope> envelopes, bool final) {
  if (entries.size() > kMax16) return fail(fmt::format("Too many entries for one sync frame ({})", entries.size()));
  if (envelopes.size() > kMax16)
    return fail(fmt::format("Too many envelope items for one sync frame ({})", envelopes.size()));
  FrameWriter w(SYNC_PUSH);
  if (auto s = w.text16("drive subject", drive); !s) return std::unexpected(s.error());
  // The envelope bit is set exactly when the second section is written, so the decoder knows
  // whether to look for another count.
  w.u8(static_cast<std::uint8_t>((final ? kPushFinal : 0) | (envelopes.empty() ? 0 : kPushEnvelopes)));
  w.u16(entries.size());
  for (const auto& entry : entries) {
    if (auto s = w.text16("subject", entry.subject); !s) return std::unexpected(s.error());
    if (auto s = w.blob32("update", entry.update); !s) return std::unexpected(s.error());
  }
  if (!envelopes.empty()) {
    w.u16(envelopes.size());
    for (const auto& item : envelopes) {
      if (auto s = w.text16("envelope subject", item.subject); !s) return std::unexpected(s.error());
      if (auto s = w.blob32("envelope", std::span(reinterpret_cast<const std::uint8_t*>(item.envelope.data()),
                                                  item.envelope.size()));
          !s)
        return std::unexpected(s.error());
    }
  }
  return w.take();
}

// Splits the entries, in their order, over as many frames as the limits on count and bytes call
// for. If one frame cannot be encoded, the whole call fails and no frames are returned. Envelopes
// are looked up by entry subject, so those for a subject that is not among the entries are not
// sent.
Result<std::vector<Bytes>> encode_sync_push_chunks_with_envelopes(
    std::string_view drive, std::span<const SyncPushEntry> entries,
    const std::map<std::string, std::vector<std::string>>& envelopes) {
  std::vector<Bytes> frames;
  if (entries.empty()) {
    // With nothing to send there is still one frame with the final flag, since the other side
    // learns from that flag that the push is complete.
    auto frame = encode_sync_push_with_envelopes(drive, {}, {}, true);
    if (!frame) return std::unexpected(frame.error());
    frames.push_back(std::move(*frame));
    return frames;
  }
  for (std::size_t start = 0; start < entries.size();) {
    // The first entry is taken whatever it costs. An entry over the byte limit thus gets a frame
    // of its own, and the outer loop moves on by at least one each time.
    std::size_t end = start + 1;
    std::size_t total = entry_cost(entries[start], envelopes);
    while (end < entries.size() && end - start < kPushChunkEntries) {
      std::size_t cost = entry_cost(entries[end], envelopes);
      // Were the limit 100 and the costs 60, 30 and 20, the first chunk would take 60 and 30 and
      // the third entry would open the next. The sum covers entries and envelopes but not the
      // drive, flags and counts in front, so the limit is not an exact frame size.
      if (total + cost > kPushChunkBytes) break;
      total += cost;
      ++end;
    }
    auto chunk = entries.subspan(start, end - start);
    std::vector<SyncPushEnvelope> items;
    // An entry's envelopes go into the same frame as its update. entry_cost has counted them
    // already, so gathering them here does not push the chunk past the sum checked above.
    for (const auto& entry : chunk)
      if (auto it = envelopes.find(entry.subject); it != envelopes.end())
        for (const auto& envelope : it->second) items.push_back({entry.subject, envelope});
    // The final flag is true for the chunk that reaches the end of the entries, so exactly one
    // frame of the series carries it.
    auto frame = encode_sync_push_with_envelopes(drive, chunk, items, end == entries.size());
    if (!frame) return std::unexpected(frame.error());
    frames.push_back(std::move(*frame));
    start = end;
  }
  return frames;
}

Result<std::vector<Bytes>> encode_sync_push_chunks(std::string_view drive, std::span<const SyncPushEntry> entries) {
  return encode_sync_push_chunks_with_envelopes(drive, entries, {});
}

std::optional<std::string> decode_challenge(std::span<const std::uint8_t> payload) { return whole_text(payload); }

std::optional<std::string> decode_sync_resend(std::span<const std::uint8_t> payload) { return whole_text(payload); }

// Two 16-bit numbers and then the message up to the end of the payload. The message may be empty,
// but text that is not UTF-8 refuses the whole frame.
std::optional<DecodedSyncError> decode_error(std::span<const std::uint8_t> payload) {
  FrameReader r(payload);
  auto code = r.number(2);
  auto detail = r.number(2);
  if (!code || !detail) return std::nullopt;
  std::string_view message = as_text(r.rest());
  if (!platform::utf8::is_valid(message)) return std::nullopt;
  return DecodedSyncError{static_cast<std::uint16_t>(*code), static_cast<std::uint16_t>(*detail),
                          std::string(message)};
}

// Accepts the diff in two forms: an array with the members by position, or an object with them by
// name. `pull` and `push` must be present in either form; the other three stay empty when absent.
std::optional<DiffJson> parse_diff_json(std::string_view text) {
  // Repeated keys are kept by the parser so that the code below can see them: a repeated known
  // member is refused, while inside the nested maps the last value wins.
  auto parsed = json::parse(text, {.duplicates = json::Duplicates::keep});
  if (!parsed) return std::nullopt;
  DiffJson diff;
  if (parsed->is_array()) {
    const auto& items = parsed->as_array();
    // Two items are the required pull and push, and up to three more may follow. As the position
    // decides the meaning, an optional member can be left out only together with those after it.
    if (items.size() < 2 || items.size() > std::size(kDiffMembers)) return std::nullopt;
    for (std::size_t i = 0; i < items.size(); ++i)
      if (!read_diff_member(i, items[i], diff)) return std::nullopt;
    return diff;
  }
  if (!parsed->is_object()) return std::nullopt;
  bool seen[std::size(kDiffMembers)] = {};
  for (const auto& m : parsed->as_object()) {
    auto known = std::find(std::begin(kDiffMembers), std::end(kDiffMembers), m.key);
    // Unknown members are skipped without being read, so a sender may add new ones. In the array
    // form an extra item is refused instead, since no name tells what it is.
    if (known == std::end(kDiffMembers)) continue;
    auto index = static_cast<std::size_t>(known - std::begin(kDiffMembers));
    // The seen flag is tested first because read_strings appends: reading `pull` twice would join
    // both lists.
    if (seen[index] || !read_diff_member(index, m.value, diff)) return std::nullopt;
    seen[index] = true;
  }
  if (!seen[0] || !seen[1]) return std::nullopt;
  return diff;
}

// The drive's length and text come first, and all that remains is the JSON. Bytes after the JSON
// would be handed to the parser along with it, as there is no length that ends it.
std::optional<DecodedSyncDiff> decode_sync_diff(std::span<const std::uint8_t> payload) {
  FrameReader r(payload);
  auto d = r.number(2);
  if (!d) return std::nullopt;
  auto drive = r.text(*d);
  if (!drive) return std::nullopt;
  auto diff = parse_diff_json(as_text(r.rest()));
  if (!diff) return std::nullopt;
  return DecodedSyncDiff{std::move(*drive), std::move(*diff)};
}

// Reads what encode_sync_push_with_envelopes writes after the type byte. A list cut off at a
// length field keeps the pairs read so far, while a damaged pair refuses the whole push.
std::optional<DecodedSyncPush> decode_sync_push(std::span<const std::uint8_t> payload) {
  if (payload.size() < 4) return std::nullopt;
  FrameReader r(payload);
  // The size check above makes sure that the two length bytes are there, so the optional can be
  // opened without a test.
  auto drive = r.text(*r.number(2));
  // One byte of flags and two of count are needed next. Checking for three bytes here is what
  // allows the two reads below to be opened directly.
  if (!drive || r.left() < 3) return std::nullopt;
  DecodedSyncPush push;
  push.drive = std::move(*drive);
  std::uint8_t flags = static_cast<std::uint8_t>(*r.number(1));
  std::size_t count = *r.number(2);
  push.final = flags & kPushFinal;
  std::string subject;
  std::span<const std::uint8_t> body;
  for (std::size_t i = 0; i < count; ++i) {
    PairRead read = read_pair(r, false, subject, body);
    if (read == PairRead::bad) return std::nullopt;
    if (read == PairRead::stop) break;
    // The body is copied because it is a view into the payload, while the decoded push may outlive
    // it. Moving out of `subject` is fine inside the loop, since read_pair assigns it again before
    // it is next used.
    push.entries.push_back({std::move(subject), Bytes(body.begin(), body.end())});
  }
  if (flags & kPushEnvelopes) {
    // A payload that ends before this count is read as having no envelopes, in line with how a
    // missing length field ends a list.
    std::size_t items = r.number(2).value_or(0);
    for (std::size_t i = 0; i < items; ++i) {
      // Envelopes are kept as text, so their bodies must be UTF-8; the updates above are binary
      // and are not checked.
      PairRead read = read_pair(r, true, subject, body);
      if (read == PairRead::bad) return std::nullopt;
      if (read == PairRead::stop) break;
      push.envelopes.push_back({std::move(subject), std::string(as_text(body))});
    }
  }
  return push;
}

}  // namespace quillet::protocol
