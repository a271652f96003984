/*
 * Pins the wire format of the sync protocol byte by byte, for frames written and frames read.
 * Encoders return a whole frame whose first byte is its type, while decoders take the body after
 * that byte, so round trips strip it first. Lengths and counts are big-endian and texts are
 * length-prefixed. The push tests go furthest: they cover how entries are cut into frames and
 * where a body that ends early is accepted or refused.
 */
#include "quillet/sync/protocol.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>

#include "json/read.hpp"
#include "quillet/identity/agents.hpp"

namespace quillet::protocol {
namespace {

constexpr std::string_view kSeed = "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A";
constexpr std::string_view kPublic = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";

std::string text(const Bytes& b) { return {b.begin(), b.end()}; }
Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }
// Drops the type byte, which the decoders don't expect. The result is a view, so the frame must
// outlive it, and the frame must not be empty.
std::span<const std::uint8_t> payload(const Bytes& frame) { return std::span(frame).subspan(1); }

TEST(SyncProtocol, HelloBytes) {
  const std::vector<std::string> caps{"commit-ok-slim", "canonical-scheme"};
  Bytes hello = encode_hello_with_caps("Joviad", caps);
  EXPECT_EQ(hello.size(), 46u);
  // The explicit length 9 keeps the zero byte in the literal; without it the string would end
  // after the first byte. With the 37 bytes of JSON that makes the 46 above.
  EXPECT_EQ(text(hello), std::string("\x37\x00\x06Joviad", 9) + R"(["commit-ok-slim","canonical-scheme"])");
  EXPECT_EQ(text(encode_hello_with_caps("Joviad", {})), std::string("\x37\x00\x06Joviad", 9));

  std::string long_name(70'000, 'n');
  // A two-byte length reaches 65535, so index 65535 is the first byte that must be cut. The X
  // marks it: finding it in the frame would mean the name was cut one byte too late.
  long_name[65'535] = 'X';
  Bytes capped = encode_hello_with_caps(long_name, {});
  ASSERT_EQ(capped.size(), 3u + 65'535);
  EXPECT_EQ(text(capped).substr(0, 3), "\x37\xFF\xFF");
  EXPECT_EQ(text(capped).find('X'), std::string::npos);
}

TEST(SyncProtocol, AuthBytesAndSignature) {
  Agent agent = Agent::new_from_private_key(std::nullopt, kSeed).value();
  std::string signature = agents::sign_message("quillet:drive#c 1700000000123", kSeed).value();
  // The signature covers the subject and the timestamp joined by one space, and the members stand
  // in the order of their keys. Both must match to the byte.
  std::string expected = std::string("\x01") + R"({"https://quillet.dev/properties/auth/agent":"quillet:agent:)" +
                         std::string(kPublic) + R"(","https://quillet.dev/properties/auth/publicKey":")" +
                         std::string(kPublic) +
                         R"(","https://quillet.dev/properties/auth/requestedSubject":"quillet:drive#c",)" +
                         R"("https://quillet.dev/properties/auth/signature":")" + signature +
                         R"(","https://quillet.dev/properties/auth/timestamp":1700000000123})";
  EXPECT_EQ(text(encode_auth_at(agent, "quillet:drive#c", 1'700'000'000'123).value()), expected);

  // From the clock: the timestamp in the object is the one that was signed.
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  Bytes frame = encode_auth(agent, "quillet:d").value();
  auto body = json::parse(text(frame).substr(1)).value();
  // Index 4 is the timestamp and index 3 the signature, by the member order pinned in the expected
  // text above.
  std::int64_t timestamp = body.as_object()[4].value.as_number().as_i64();
  EXPECT_GE(timestamp, before);
  EXPECT_EQ(body.as_object()[3].value.as_string(),
            agents::sign_message(fmt::format("quillet:d {}", timestamp), kSeed).value());

  Agent public_only = Agent::new_from_public_key(kPublic).value();
  EXPECT_EQ(encode_auth(public_only, "quillet:d").error().message, "Agent has no private key");
}

TEST(SyncProtocol, RequestBytes) {
  const std::string hash(64, 'a');
  const std::vector<std::string> peers{"17", "9"};
  // The rows go in with doc-b first and come out sorted by name, while the numbers within a row
  // keep their order, since each one belongs to the peer at the same position. The lengths are
  // 0x0d for the 13 bytes of the drive and 0x40 for the 64 of the hash.
  Bytes frame = encode_sync("quillet:drive", hash, peers, {{"doc-b", {1, 3}}, {"doc-a", {2, -5}}}).value();
  EXPECT_EQ(text(frame), std::string("\x30\x00\x0dquillet:drive\x00\x40", 18) + hash +
                             R"({"peers":["17","9"],"resources":{"doc-a":[2,-5],"doc-b":[1,3]}})");
  // One byte more than the two-byte length can hold. Unlike the name in the hello frame, a drive
  // is refused and not cut, as a shortened subject would name something else.
  EXPECT_EQ(encode_sync(std::string(65'536, 'd'), hash, peers, {}).error().message,
            "The drive subject is too long for a sync frame (65536 bytes)");
}

TEST(SyncProtocol, DiffBodies) {
  // In the object form pull and push are required, an unknown member is ignored and a repeated one
  // refused. The array form goes by position and needs at least the first two; six elements are
  // too many. Counters must be integers within 32 bits, so 2147483648 and 1.0 both fail.
  // Whitespace may follow the JSON, other text may not.
  const std::pair<const char*, bool> cases[] = {
      {R"({"pull":[],"push":[]})", true},
      {R"({"push":[]})", false},
      {R"({"pull":[],"push":[],"extra":1})", true},
      {R"({"pull":[],"push":[],"pull":[]})", false},
      {R"([[],[]])", true},
      {R"([[]])", false},
      {R"([[],[],[],{},{},1])", false},
      {R"({"pull":[1],"push":[]})", false},
      {R"({"pull":[],"push":[],"pullFrom":{"s":{"1":2147483648}}})", false},
      {R"({"pull":[],"push":[],"pullFrom":{"s":{"1":1.0}}})", false},
      {R"({"pull":[],"push":[],"removeCommits":{"s":1}})", false},
      {"{\"pull\":[],\"push\":[]} \n", true},
      {R"({"pull":[],"push":[]} x)", false},
  };
  for (const auto& [body, accepted] : cases)
    EXPECT_EQ(decode_sync_diff(bytes(std::string("\x00\x01" "d", 3) + body)).has_value(), accepted) << body;

  auto full = decode_sync_diff(bytes(std::string("\x00\x01" "d", 3) +
                                     R"({"pull":["a"],"push":["b"],"remove":["c"],"removeCommits":{"c":"x"},)"
                                     R"("pullFrom":{"s":{"1":2147483647,"2":-2147483648}}})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->drive, "d");
  EXPECT_EQ(full->diff, (DiffJson{{"a"}, {"b"}, {"c"}, {{"c", "x"}}, {{"s", {{"1", 2147483647}, {"2", -2147483648}}}}}));
  // The third position of the array form is the remove list.
  EXPECT_EQ(decode_sync_diff(bytes(std::string("\x00\x01" "d", 3) + R"([["a"],["b"],["c"]])"))->diff.remove, std::vector<std::string>{"c"});
  EXPECT_FALSE(decode_sync_diff(bytes(std::string("\x00\x01\xff[[],[]]", 10))));  // drive not UTF-8
  // The length claims 9 bytes but 8 are left.
  EXPECT_FALSE(decode_sync_diff(bytes(std::string("\x00\x09" "d[[],[]]", 10))));  // drive past the end
  EXPECT_FALSE(decode_sync_diff(bytes("\x00")));
}

TEST(SyncProtocol, ErrorsAndTexts) {
  // Code and detail take two bytes each, and the message is whatever follows, possibly nothing. In
  // the second frame 01 00 reads as 256 and ff 01 as 65281.
  auto empty = decode_error(bytes(std::string("\x00\x07\x00\x02", 4)));
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::tie(empty->code, empty->detail, empty->message), std::make_tuple(7, 2, std::string()));
  auto full = decode_error(bytes(std::string("\x01\x00\xff\x01hi", 6)));
  EXPECT_EQ(std::tie(full->code, full->detail, full->message), std::make_tuple(256, 65281, std::string("hi")));
  EXPECT_FALSE(decode_error(bytes(std::string("\x00\x07\x00", 3))));
  // A lone UTF-8 lead byte makes the message invalid, and the whole frame is refused.
  EXPECT_FALSE(decode_error(bytes(std::string("\x00\x07\x00\x02\xc3", 5))));

  EXPECT_EQ(decode_challenge(bytes("n0nce")), "n0nce");
  EXPECT_EQ(decode_challenge({}), std::nullopt);
  EXPECT_EQ(decode_challenge(bytes("\xe2\x82")), std::nullopt);
  EXPECT_EQ(decode_sync_resend(bytes("again")), "again");
}

TEST(SyncProtocol, PushBytes) {
  // A push without entries still yields one frame with the final flag set, so the receiver learns
  // that the push has ended.
  auto empty = encode_sync_push_chunks("d", {}).value();
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(text(empty[0]), std::string("\x33\x00\x01" "d\x01\x00\x00", 7));

  const SyncPushEntry entries[] = {{"s", {0xAA, 0xBB}}};
  // The flags byte 3 is final (1) plus envelopes (2). The envelope for "other" is dropped because
  // no entry in the push has that subject.
  auto with_envelope = encode_sync_push_chunks_with_envelopes("d", entries, {{"s", {"e1"}}, {"other", {"x"}}}).value();
  ASSERT_EQ(with_envelope.size(), 1u);
  EXPECT_EQ(text(with_envelope[0]), std::string("\x33\x00\x01" "d\x03\x00\x01"
                                                "\x00\x01s\x00\x00\x00\x02\xAA\xBB"
                                                "\x00\x01"
                                                "\x00\x01s\x00\x00\x00\x02" "e1",
                                                27));
  auto decoded = decode_sync_push(payload(with_envelope[0]));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->drive, "d");
  EXPECT_TRUE(decoded->final);
  EXPECT_EQ(decoded->entries, std::vector<SyncPushEntry>(std::begin(entries), std::end(entries)));
  EXPECT_EQ(decoded->envelopes, (std::vector<SyncPushEnvelope>{{"s", "e1"}}));
}

// The entry counts and final flags of the frames the entries are cut into.
std::vector<std::pair<std::size_t, bool>> chunks(const std::vector<SyncPushEntry>& entries,
                                                 const std::map<std::string, std::vector<std::string>>& envelopes = {}) {
  std::vector<std::pair<std::size_t, bool>> out;
  auto frames = encode_sync_push_chunks_with_envelopes("d", entries, envelopes).value();
  for (const Bytes& frame : frames) {
    auto push = decode_sync_push(payload(frame));
    // A frame that fails to decode is recorded as 0 entries and not final, so it shows up as a
    // mismatch in the caller's comparison.
    out.emplace_back(push ? push->entries.size() : 0, push && push->final);
  }
  return out;
}

// An entry whose wire cost (subject + update + 6) is `cost`.
SyncPushEntry costing(std::string subject, std::size_t cost) {
  // The 6 is the two-byte subject length plus the four-byte update length. A cost below subject
  // size + 6 would wrap around, as the subtraction is unsigned.
  return {subject, Bytes(cost - subject.size() - 6, 0x5A)};
}

TEST(SyncProtocol, PushChunking) {
  using Chunks = std::vector<std::pair<std::size_t, bool>>;
  // These entries are tiny, so the limit of 100 entries per frame does the cutting, not the size.
  std::vector<SyncPushEntry> small;
  for (int i = 0; i < 250; ++i) small.push_back({fmt::format("s{}", i), {1}});
  EXPECT_EQ(chunks(small), (Chunks{{100, false}, {100, false}, {50, true}}));
  // An entry larger than the size limit is not split; it travels alone in its frame.
  EXPECT_EQ(chunks({costing("a", 2 * 1'048'576), costing("b", 10)}), (Chunks{{1, false}, {1, true}}));
  EXPECT_EQ(chunks({costing("a", 600'000), costing("b", 500'000)}), (Chunks{{1, false}, {1, true}}));
  // Two halves of 1048576 fill a frame exactly and stay together; the limit is inclusive.
  EXPECT_EQ(chunks({costing("a", 524'288), costing("b", 524'288)}), (Chunks{{2, true}}));
  // Envelope items count: b's one item (1 + 1 + 6 bytes) tips it over.
  EXPECT_EQ(chunks({costing("a", 524'288), costing("b", 524'281)}), (Chunks{{2, true}}));
  // The entries come to 1048569, and the 8 bytes of the envelope make 1048577, one over the limit.
  EXPECT_EQ(chunks({costing("a", 524'288), costing("b", 524'281)}, {{"b", {"x"}}}), (Chunks{{1, false}, {1, true}}));
}

TEST(SyncProtocol, PushDecodingStopsCleanlyOrRefuses) {
  const SyncPushEntry entries[] = {{"a", {1, 2, 3}}, {"bb", {4}}};
  Bytes frame = encode_sync_push_with_envelopes("d", entries, {}, false).value();
  std::string body = text(frame).substr(1);  // d-length 2, drive 1, flags 1, count 2, entries...
  auto decode = [](std::string p) { return decode_sync_push(bytes(p)); };

  std::string count3 = body;
  // Index 5 is the low byte of the count. It now announces three entries where two follow, and a
  // body that ends between entries is taken as complete.
  count3[5] = 3;
  EXPECT_EQ(decode(count3)->entries.size(), 2u);
  // The last entry takes 9 bytes: 2 + 2 for the subject, 4 + 1 for the update. Cutting 5 removes
  // the update with its length and the entry is dropped; cutting 1 or 6 ends inside a field and
  // refuses the frame.
  EXPECT_FALSE(decode(body.substr(0, body.size() - 1)));                     // inside the last update
  EXPECT_EQ(decode(body.substr(0, body.size() - 5))->entries.size(), 1u);  // a subject without its update
  EXPECT_FALSE(decode(body.substr(0, body.size() - 6)));                     // inside the subject
  EXPECT_FALSE(decode(body.substr(0, 3)));
  EXPECT_FALSE(decode(std::string("\x00\x09" "d\x00\x00\x00", 6)));        // drive past the end
  EXPECT_FALSE(decode(std::string("\x00\x01\xff\x00\x00\x00", 6)));        // drive not UTF-8
  EXPECT_FALSE(decode(std::string("\x00\x01" "d\x00\x00", 5)));            // no room for flags and count

  std::string flagged = body;
  flagged[3] = static_cast<char>(0xFF);  // final, envelopes announced, unknown bits ignored
  auto no_envelopes = decode(flagged);
  ASSERT_TRUE(no_envelopes);
  EXPECT_TRUE(no_envelopes->final);
  EXPECT_TRUE(no_envelopes->envelopes.empty());
  // Two envelopes are announced and one follows, which is accepted just like a short entry list.
  EXPECT_EQ(decode(flagged + std::string("\x00\x02\x00\x01s\x00\x00\x00\x01" "e", 10))->envelopes,
            (std::vector<SyncPushEnvelope>{{"s", "e"}}));
  EXPECT_FALSE(decode(flagged + std::string("\x00\x01\x00\x01s\x00\x00\x00\x01\xff", 10)));
  EXPECT_FALSE(decode(flagged + std::string("\x00\x01\x00\x01s\x00\x00\x00\x02" "e", 10)));
}

}  // namespace
}  // namespace quillet::protocol
