// Blobs written by hand, as a hostile or broken node could send them.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <optional>
#include <string>

#include "crdt/doc.hpp"

namespace crdt {
namespace {

std::vector<std::uint8_t> blob(std::uint8_t mode, std::vector<std::uint8_t> body) {
  std::vector<std::uint8_t> out{'C', 'R', 'D', 'T', 1, mode};
  auto crc = static_cast<std::uint32_t>(crc32(0L, body.data(), static_cast<uInt>(body.size())));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(HostileBlob, HugeDeleteSpanEndsQuickly) {
  Doc d;
  ASSERT_TRUE(d.set_peer_id(5));
  ASSERT_TRUE(d.get_text("t").insert(0, "abc"));
  d.commit();
  // Peer 5, counter 3: delete 2^31-4 ids from (5, 0) in root text "t".
  auto update = blob(2, {0x01, 0x05, 0x03,                          // start {5: 3}
                         0x01, 0x05, 0xff, 0xff, 0xff, 0xff, 0x07,  // end {5: 2^31-1}
                         0x01,                                      // one change
                         0x01, 0x05,                                // peers [5]
                         0x01, 0x02, 0x01, 't',                     // root text "t"
                         0x00,                                      // no map keys
                         0x00, 0x03, 0x03, 0x00, 0x00,              // id, lamport, time, no message
                         0x01, 0x00, 0x02,                          // deps [(5, 2)]
                         0x01, 0x05, 0x00, 0x00,                    // delete from (5, 0)
                         0xfc, 0xff, 0xff, 0xff, 0x07});            // 2^31-4 ids
  auto status = d.import(update);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(d.get_text("t").to_string(), "");
}

TEST(HostileBlob, CyclicChildContainersReadAsFinite) {
  // Container (5,1) holds the write that creates (5,0), and (5,0) the one that creates (5,1).
  auto update = blob(2, {0x01, 0x05, 0x00, 0x01, 0x05, 0x02, 0x01,  // header: {5: 0..2}, one change
                         0x01, 0x05,                                // peers [5]
                         0x02, 0x04, 0x00, 0x01, 0x04, 0x00, 0x00,  // child maps (5,1) and (5,0)
                         0x02, 0x01, 'a', 0x01, 'b',                // keys
                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00,        // change (5,0), no deps
                         0x02,                                      // two operations
                         0x01, 0x00, 0x09, 0x00,                    // (5,1)["a"] = new map
                         0x09, 0x01, 0x09, 0x00});                  // (5,0)["b"] = new map
  Doc d;
  ASSERT_TRUE(d.import(update));
  EXPECT_EQ(d.deep_value_of(ContainerId::child(Id{5, 0}, ContainerType::Map)),
            Value(ValueMap{{"b", ValueMap{{"a", ValueMap{}}}}}));
}

TEST(HostileBlob, MalformedBodiesAreRefused) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> body;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"header end without changes", {0x00, 0x01, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00},
       "decode error: header does not match the changes"},
      {"peer index out of range", {0x01, 0x05, 0x00, 0x01, 0x05, 0x01, 0x01, 0x01, 0x05, 0x00, 0x00, 0x03, 0x00},
       "decode error: peer index out of range"},
      {"text op on a map",
       {0x01, 0x05, 0x00, 0x01, 0x05, 0x01, 0x01, 0x01, 0x05, 0x01, 0x00, 0x01, 'm', 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x01, 0x04, 0x00, 0x01, 'x'},
       "decode error: operation does not fit its container"},
      {"trailing bytes", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09}, "decode error: trailing bytes"},
  };
  for (const auto& c : cases) {
    Doc d;
    auto status = d.import(blob(2, c.body));
    ASSERT_FALSE(status) << c.what;
    EXPECT_EQ(status.error().message, c.message) << c.what;
  }
}

// The blob with the first occurrence of `from` replaced by `to` (same
// length) and its checksum made right again.
std::vector<std::uint8_t> replaced(std::vector<std::uint8_t> b, std::string_view from, std::string_view to) {
  auto at = std::search(b.begin() + 10, b.end(), from.begin(), from.end());
  EXPECT_NE(at, b.end()) << from;
  if (at == b.end()) return b;
  std::copy(to.begin(), to.end(), at);
  auto crc = static_cast<std::uint32_t>(crc32(0L, b.data() + 10, static_cast<uInt>(b.size() - 10)));
  for (int i = 0; i < 4; ++i) b[6 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  return b;
}

// Text that is not UTF-8 is refused both ways: a document never stores what
// no import would take back, and an import never brings it in.
TEST(HostileBlob, TextThatIsNotUtf8IsRefused) {
  Doc d;
  auto m = d.get_map("m");
  EXPECT_EQ(m.insert("k", std::string("\xff")).error().kind, ErrorKind::InvalidValue);
  EXPECT_EQ(m.insert("\xc3", 1.0).error().kind, ErrorKind::InvalidValue);
  EXPECT_EQ(m.insert("k", ValueMap{{"\xc3", Value()}}).error().kind, ErrorKind::InvalidValue);
  EXPECT_EQ(m.insert("k", ValueList{std::string("ok"), std::string("\xe2\x82")}).error().kind,
            ErrorKind::InvalidValue);
  EXPECT_FALSE(m.insert_container("\xff", ContainerType::List));
  d.commit_with_message("note \xff");
  ASSERT_TRUE(m.insert("key1", std::string("text1")));
  ASSERT_TRUE(m.insert("k", ValueMap{{"inner1", Value(std::string("deep1"))}}));
  d.commit_with_message("message1");
  // Updates are never compressed, so their texts can be damaged in place.
  auto good = d.export_updates({});
  ASSERT_TRUE(Doc().import(good));
  for (const char* part : {"key1", "text1", "inner1", "deep1", "message1"}) {
    std::string bad(part);
    bad.replace(bad.size() - 2, 2, "\xc3\x28");
    auto status = Doc().import(replaced(good, part, bad));
    ASSERT_FALSE(status) << part;
    EXPECT_EQ(status.error().message, "decode error: malformed text") << part;
  }
}

// Two peers' blobs under the same ids with other operations: whichever
// arrives second is refused, so two documents never hold equal version
// vectors with different content.
TEST(HostileBlob, SameIdsWithOtherOperationsAreRefused) {
  auto written = [](std::initializer_list<double> values) {
    Doc d;
    EXPECT_TRUE(d.set_peer_id(7));
    for (double v : values) {
      EXPECT_TRUE(d.get_map("m").insert("k", v));
      d.commit();
    }
    return d.export_snapshot();
  };
  const auto one = written({1});
  const auto two = written({2});
  const auto one_then_three = written({1, 3});
  const auto two_then_three = written({2, 3});
  for (const auto* first : {&one, &two}) {
    const auto* second = first == &one ? &two : &one;
    Doc d;
    ASSERT_TRUE(d.import(*first));
    auto refused = d.import(*second);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::DecodeError);
    EXPECT_EQ(refused.error().message, "the blob holds other operations under ids the document already holds");
    EXPECT_EQ(d.get_map("m").get("k"), Value(first == &one ? 1.0 : 2.0));
    // The same changes again, or a longer history that agrees, import.
    ASSERT_TRUE(d.import(*first));
    const auto& longer = first == &one ? one_then_three : two_then_three;
    ASSERT_TRUE(d.import(longer));
    EXPECT_EQ(d.get_map("m").get("k"), Value(3.0));
    EXPECT_FALSE(d.import(first == &one ? two_then_three : one_then_three));
  }
  // A change waiting for its dependencies counts as held too.
  Doc d;
  ASSERT_TRUE(d.set_peer_id(8));
  Doc source;
  ASSERT_TRUE(source.set_peer_id(7));
  ASSERT_TRUE(source.get_map("m").insert("k", 1.0));
  source.commit();
  auto base = source.oplog_vv();
  ASSERT_TRUE(source.get_map("m").insert("k", 5.0));
  source.commit();
  ASSERT_TRUE(d.import(source.export_updates(base)).value().pending);
  Doc other;
  ASSERT_TRUE(other.set_peer_id(7));
  ASSERT_TRUE(other.get_map("m").insert("k", 1.0));
  other.commit();
  ASSERT_TRUE(other.get_map("m").insert("k", 6.0));
  other.commit();
  EXPECT_FALSE(d.import(other.export_snapshot()));
  ASSERT_TRUE(d.import(source.export_snapshot()));
  EXPECT_EQ(d.get_map("m").get("k"), Value(5.0));
}

// One blob with two changes of a peer the document has not seen, the second
// repeating the last six ids of the first ([0,11) and [5,30) of root text
// "t"): with `repeat` as those six characters it agrees, else it holds two
// versions of the same operations.
std::vector<std::uint8_t> overlapping(std::string_view repeat) {
  const std::string first = "hello world";
  const std::string second = std::string(repeat) + std::string(19, 'x');
  std::vector<std::uint8_t> b = {0x01, 0x05, 0x00, 0x01, 0x05, 30, 0x02,     // header: {5: 0} to {5: 30}, two changes
                                 0x01, 0x05, 0x01, 0x02, 0x01, 't', 0x00};  // peers [5], root text "t", no keys
  b.insert(b.end(), {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x04, 0x00, 11});  // (5,0), no deps, insert at start
  b.insert(b.end(), first.begin(), first.end());
  b.insert(b.end(), {0x00, 0x05, 0x05, 0x00, 0x00, 0x01, 0x00, 0x04,  // (5,5) at Lamport 5, deps [(5,4)]
                     0x01, 0x04, 0x01, 0x04, 25});                     // insert after (5,4)
  b.insert(b.end(), second.begin(), second.end());
  return blob(2, b);
}

// The changes of one blob are checked against each other as against those
// held: a blob that agrees with itself imports to the same document
// whatever came before it, one that does not is refused whole.
TEST(HostileBlob, OverlappingChangesOfOneBlobImportInAnyOrder) {
  const auto empty = blob(2, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  const auto agreeing = overlapping(" world");
  for (bool empty_first : {true, false}) {
    Doc d;
    for (const auto* b : empty_first ? std::vector{&empty, &agreeing} : std::vector{&agreeing, &empty}) {
      auto status = d.import(*b);
      ASSERT_TRUE(status) << status.error().message;
      EXPECT_FALSE(status->pending);
    }
    EXPECT_EQ(d.oplog_vv().get(5), 30) << empty_first;
    EXPECT_EQ(d.get_text("t").to_string(), "hello world" + std::string(19, 'x')) << empty_first;
    EXPECT_TRUE(d.import(agreeing));  // again: nothing new, nothing refused
  }
  Doc d;
  auto refused = d.import(overlapping(" WORLD"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the blob holds other operations under ids the document already holds");
  EXPECT_EQ(d.oplog_vv().get(5), 0);
  EXPECT_EQ(d.get_text("t").to_string(), "");
}

// A compressed snapshot whose body is damaged is refused with the error
// kinds of a plain one: the checksum catches the damage, and a stream cut
// short, run long or of another length than announced fails to inflate.
TEST(HostileBlob, DamagedCompressedSnapshotsAreRefused) {
  Doc source;
  ASSERT_TRUE(source.set_peer_id(3));
  for (int i = 0; i < 160; ++i) ASSERT_TRUE(source.get_text("t").insert(0, "some text that deflates well "));
  auto good = source.export_snapshot();
  ASSERT_EQ(good[4], 2) << "a snapshot this size is stored deflated";
  auto meta = Doc::decode_blob_meta(good, true);
  ASSERT_TRUE(meta);
  // The deflated body begins after the plain header.
  const std::size_t header_end = 10 + 1 + 1 + 1 + 1 + 1 + 2 + 1;
  auto with_crc = [](std::vector<std::uint8_t> b) {
    auto crc = static_cast<std::uint32_t>(crc32(0L, b.data() + 10, static_cast<uInt>(b.size() - 10)));
    for (int i = 0; i < 4; ++i) b[6 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    return b;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    ErrorKind kind;
  };
  auto flipped = good;
  flipped[good.size() / 2] ^= 0x40;
  auto truncated = std::vector<std::uint8_t>(good.begin(), good.end() - 5);
  auto longer = good;
  longer.push_back(0);
  auto announced = good;
  announced[header_end] ^= 0x01;  // the plain length, no longer what inflating gives
  // A plain length far beyond what the stream could give is refused before
  // anything is inflated.
  auto boastful = std::vector<std::uint8_t>(good.begin(), good.begin() + header_end);
  std::size_t length_end = header_end;
  while (good[length_end] & 0x80) ++length_end;
  for (std::uint8_t b : {0x80, 0x80, 0x80, 0x80, 0x08}) boastful.push_back(b);  // 2^31
  boastful.insert(boastful.end(), good.begin() + static_cast<std::ptrdiff_t>(length_end) + 1, good.end());
  const std::vector<Case> cases = {
      {"flipped bit", flipped, ErrorKind::ChecksumMismatch},
      {"truncated, checksum made right", with_crc(truncated), ErrorKind::DecodeError},
      {"trailing byte, checksum made right", with_crc(longer), ErrorKind::DecodeError},
      {"wrong plain length, checksum made right", with_crc(announced), ErrorKind::DecodeError},
      {"huge plain length, checksum made right", with_crc(boastful), ErrorKind::DecodeError},
  };
  for (const auto& c : cases) {
    Doc d;
    ASSERT_TRUE(d.get_text("t").insert(0, "mine"));
    auto status = d.import(c.bytes);
    ASSERT_FALSE(status) << c.what;
    EXPECT_EQ(status.error().kind, c.kind) << c.what;
    EXPECT_EQ(d.get_text("t").to_string(), "mine") << c.what;
  }
  Doc d;
  ASSERT_TRUE(d.import(good));
  EXPECT_EQ(d.get_text("t").to_string(), source.get_text("t").to_string());
}

// An import into an empty text builds it in one pass from the inserts; a
// blob whose inserts break what that pass relies on must still give what
// applying them one by one gives.
TEST(HostileBlob, ForgedInsertOrdersImportAsAppliedOneByOne) {
  struct Insert {
    std::uint8_t peer;  // 1 to 3, one insert each, at counter 0
    std::uint8_t lamport;
    std::optional<std::uint8_t> after;  // the peer whose character this one follows (and depends on, if `dep`)
    bool dep;
    char ch;
  };
  // A blob of the three inserts in this order into root text "t".
  auto inserts = [](const std::vector<Insert>& changes) {
    std::vector<std::uint8_t> b = {3, 1, 0, 2, 0, 3, 0, 3, 1, 1, 2, 1, 3, 1, 3};  // header
    b.insert(b.end(), {3, 1, 2, 3, 1, 0x02, 1, 't', 0});                          // peers, containers, keys
    for (const auto& c : changes) {
      b.insert(b.end(), {static_cast<std::uint8_t>(c.peer - 1), 0, c.lamport, 0, 0});
      if (c.after && c.dep) {
        b.insert(b.end(), {1, static_cast<std::uint8_t>(*c.after - 1), 0});
      } else {
        b.push_back(0);
      }
      b.insert(b.end(), {1, 0x04});
      if (c.after) {
        b.insert(b.end(), {*c.after, 0});
      } else {
        b.push_back(0);
      }
      b.insert(b.end(), {1, static_cast<std::uint8_t>(c.ch)});
    }
    return blob(2, b);
  };
  struct Case {
    const char* what;
    std::vector<Insert> changes;
    const char* text;
  };
  const Case cases[] = {
      {"honest: later roots first, a follower after its origin",
       {{1, 1, {}, false, 'x'}, {2, 2, {}, false, 'y'}, {3, 3, 1, true, 'c'}}, "yxc"},
      // 'b' names an origin that arrives after it: it was a no-op and stays one.
      {"an origin applied after its follower",
       {{1, 5, 2, false, 'b'}, {2, 1, {}, false, 'a'}, {3, 6, {}, false, 'z'}}, "za"},
      // 'c' follows 'x' with a smaller Lamport number than 'y', which it skips.
      {"a follower not later than its origin",
       {{1, 10, {}, false, 'x'}, {3, 5, {}, false, 'y'}, {2, 2, 1, true, 'c'}}, "xyc"},
  };
  for (const auto& c : cases) {
    Doc d;
    auto status = d.import(inserts(c.changes));
    ASSERT_TRUE(status) << c.what << ": " << status.error().message;
    EXPECT_EQ(d.get_text("t").to_string(), c.text) << c.what;
  }
}

}  // namespace
}  // namespace crdt
