// Blobs written by the first blob format (uncompressed bodies), kept as they
// were written: stored snapshots and commits carry them, so every later
// format must still import them.
#include <gtest/gtest.h>

#include <string_view>

#include <zlib.h>

#include "crdt/doc.hpp"

namespace crdt {
namespace {

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The same blob in the deflated form (format 2) that exports once wrote for
// every snapshot: the plain header, then the body's length and its raw
// deflate stream, under a new checksum.
std::vector<std::uint8_t> deflated_form(const std::vector<std::uint8_t>& plain) {
  std::size_t at = 10;
  auto skip_uleb = [&] {
    while (plain[at] & 0x80) ++at;
    ++at;
  };
  for (int vector = 0; vector < 2; ++vector) {
    std::size_t n = plain[at];  // fewer than 128 entries here
    skip_uleb();
    for (std::size_t i = 0; i < 2 * n; ++i) skip_uleb();
  }
  skip_uleb();  // change count
  std::vector<std::uint8_t> out(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(at));
  out[4] = 2;
  const std::size_t body = plain.size() - at;
  for (std::size_t v = body; ; v >>= 7) {
    out.push_back(static_cast<std::uint8_t>((v & 0x7f) | (v > 0x7f ? 0x80 : 0)));
    if (v <= 0x7f) break;
  }
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<std::uint8_t> stream(deflateBound(&z, static_cast<uLong>(body)));
  z.next_in = const_cast<Bytef*>(plain.data() + at);
  z.avail_in = static_cast<uInt>(body);
  z.next_out = stream.data();
  z.avail_out = static_cast<uInt>(stream.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  stream.resize(z.total_out);
  deflateEnd(&z);
  out.insert(out.end(), stream.begin(), stream.end());
  auto crc = static_cast<std::uint32_t>(crc32(0L, out.data() + 10, static_cast<uInt>(out.size() - 10)));
  for (int i = 0; i < 4; ++i) out[6 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
  return out;
}

// Peer 7 wrote a map with a child list and a text ("first", then "third");
// peer 300 imported the first change, prefixed the text, deleted three
// characters and set a float. The snapshot is peer 300's after both.
constexpr std::string_view kSnapshot =
    "435244540101937334ee020700ac0200020713ac0209030207ac0203000a7072"
    "6f706572746965730500020204626f647903046e616d65016e04746167730000"
    "0080c49fd50c066669727374000501000603416e6e0101040e010209010b0002"
    "06037265640604626c756514000d68c3a96c6c6f2077c3b6726c6400101090c7"
    "9fd50c06746869726401000f0314010f01210d0003010200010010c8c59fd50c"
    "0001000f031400055361793a20150009030101030000000000002140";

// Peer 7's third change alone, as sent to peer 300.
constexpr std::string_view kUpdates =
    "435244540102ddba6767010710010713010107030204626f6479050002000a70"
    "726f7065727469657301046e616d6500101090c79fd50c06746869726401000f"
    "0304010f01210d0003011200";

const ValueMap kExpected{{"body", "Say: héllörld!"},
                         {"properties", ValueMap{{"n", 8.5}, {"tags", ValueList{"blue"}}}}};

TEST(OldFormat, SnapshotImportsWithItsStateAndHistory) {
  auto bytes = from_hex(kSnapshot);
  auto meta = Doc::decode_blob_meta(bytes, true);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->mode, BlobMode::Snapshot);
  EXPECT_EQ(meta->change_count, 3u);

  Doc doc;
  ASSERT_TRUE(doc.import(bytes));
  EXPECT_EQ(doc.deep_value(), kExpected);
  EXPECT_EQ(doc.oplog_vv(), meta->end);
  std::vector<std::string> messages;
  ASSERT_TRUE(doc.walk_changes(doc.oplog_frontiers(), [&](const ChangeMeta& c) {
    messages.push_back(c.message.value_or("-") + "@" + std::to_string(c.timestamp));
    return true;
  }));
  EXPECT_EQ(messages, (std::vector<std::string>{"-@1700000100", "third@1700000200", "first@1700000000"}));

  // The history carries on: a re-export imports into a third document, and
  // an edit after the import merges.
  auto text = doc.get_text("body");
  ASSERT_TRUE(text.insert(0, ">"));
  Doc again;
  ASSERT_TRUE(again.import(doc.export_snapshot()));
  EXPECT_EQ(again.get_text("body").to_string(), ">Say: héllörld!");
}

TEST(OldFormat, UpdatesImportOntoTheirBaseAndWaitWithoutIt) {
  auto snapshot = from_hex(kSnapshot);
  auto updates = from_hex(kUpdates);
  Doc lacking;
  auto status = lacking.import(updates);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->pending);
  ASSERT_TRUE(lacking.import(snapshot));
  EXPECT_EQ(lacking.deep_value(), kExpected);

  Doc doc;
  ASSERT_TRUE(doc.import(snapshot));
  auto again = doc.import(updates);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->success.empty());
  EXPECT_FALSE(again->pending);
}

// A small snapshot in the deflated form still imports; the document does
// not keep those bytes as its own export, which for a body this small is
// the plain form, so equal histories keep giving equal bytes.
TEST(OldFormat, SmallDeflatedSnapshotImportsAndExportsPlain) {
  auto plain = from_hex(kSnapshot);
  auto deflated = deflated_form(plain);
  ASSERT_NE(deflated, plain);

  Doc doc;
  ASSERT_TRUE(doc.import(deflated));
  EXPECT_EQ(doc.deep_value(), kExpected);
  auto exported = doc.export_snapshot();
  EXPECT_EQ(exported[4], 1) << "a small snapshot is exported plain";
  Doc again;
  ASSERT_TRUE(again.import(exported));
  EXPECT_EQ(again.deep_value(), kExpected);
  EXPECT_EQ(again.oplog_vv(), doc.oplog_vv());
  Doc from_plain;
  ASSERT_TRUE(from_plain.import(plain));
  EXPECT_EQ(from_plain.export_snapshot(), exported);
}

}  // namespace
}  // namespace crdt
