// A thread reuses what it encoded and compressed for earlier snapshots when
// it exports a history that grew from one of them. What it writes must not
// depend on that: the bytes are those a thread that exported nothing writes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "crdt/doc.hpp"

namespace crdt {
namespace {

// The snapshot of `doc` as a thread that never exported anything writes it.
std::vector<std::uint8_t> export_on_a_new_thread(Doc& doc) {
  std::vector<std::uint8_t> out;
  std::thread([&] {
    Doc copy = doc.fork();
    out = copy.export_snapshot();
  }).join();
  return out;
}

std::string random_text(std::mt19937& random, std::size_t length) {
  std::string text(length, ' ');
  for (char& c : text) c = static_cast<char>('a' + random() % 26);
  return text;
}

// The unsigned LEB128 number at `at`, which moves past it.
std::uint64_t read_uleb(const std::vector<std::uint8_t>& blob, std::size_t& at) {
  std::uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const std::uint8_t b = blob.at(at++);
    v |= std::uint64_t{b & 0x7fu} << shift;
    if (!(b & 0x80)) return v;
  }
}

// Reads a blob's header (magic, format, mode, checksum, two version vectors,
// change count) and gives where its body starts.
std::size_t body_offset(const std::vector<std::uint8_t>& blob) {
  std::size_t at = 10;
  for (int vector = 0; vector < 2; ++vector) {
    const std::uint64_t n = read_uleb(blob, at);
    for (std::uint64_t i = 0; i < 2 * n; ++i) read_uleb(blob, at);
  }
  read_uleb(blob, at);
  return at;
}

// Inflates a deflated blob's body with zlib, a reader other than the one
// imports use; the body's announced length is checked against what comes out.
std::optional<std::vector<std::uint8_t>> inflate_with_zlib(const std::vector<std::uint8_t>& blob) {
  std::size_t at = body_offset(blob);
  const std::uint64_t length = read_uleb(blob, at);
  std::vector<std::uint8_t> out(length + 1);
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  z.next_in = const_cast<Bytef*>(blob.data() + at);
  z.avail_in = static_cast<uInt>(blob.size() - at);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0 && z.total_out == length;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  out.resize(length);
  return out;
}

// Documents grow, fork, merge and take new writers, new keys and new child
// containers, with bodies from a few KiB to past the large pieces; after each
// step the touched document is exported on this thread (which exported all
// the others before) and on a new one.
TEST(SnapshotReuse, ExportsAreThoseOfAThreadThatExportedNothing) {
  std::mt19937 random(11);
  std::vector<Doc> docs;
  docs.push_back(Doc());
  int mismatches = 0;
  std::size_t largest = 0;
  for (int step = 0; step < 320 && mismatches < 3; ++step) {
    const std::size_t pick = random() % docs.size();
    const int action = static_cast<int>(random() % 20);
    if (action == 0 && docs.size() < 6) {
      docs.push_back(docs[pick].fork());  // a fork writes under an id of its own
    } else if (action == 1 && docs.size() > 1) {
      // Concurrent changes from another document, some of which come before
      // this one's last in causal order.
      const std::size_t other = (pick + 1) % docs.size();
      ASSERT_TRUE(docs[pick].import(docs[other].export_updates(docs[pick].oplog_vv())));
    } else if (action == 2) {
      auto list = docs[pick].get_map("root").insert_container("list-" + std::to_string(step), ContainerType::List);
      ASSERT_TRUE(list);
      auto handle = docs[pick].list(*list);
      ASSERT_TRUE(handle);
      ASSERT_TRUE(handle->push(Value(random_text(random, 40))));
    } else if (action == 3) {
      ASSERT_TRUE(docs[pick].get_text("text").insert(0, random_text(random, 300)));
    } else {
      // Most steps: a save of a few values under keys the document mostly
      // holds already, some of them long enough to grow the body quickly.
      auto map = docs[pick].get_map("root");
      ASSERT_TRUE(map.insert("level", Value(static_cast<std::int64_t>(step))));
      ASSERT_TRUE(map.insert("data", Value(random_text(random, 200 + random() % 6000))));
      if (random() % 10 == 0) {
        ASSERT_TRUE(map.insert("key-" + std::to_string(step), Value(true)));
      }
    }
    docs[pick].commit();
    const auto expected = export_on_a_new_thread(docs[pick]);
    const auto exported = docs[pick].export_snapshot();
    largest = std::max(largest, exported.size());
    if (exported != expected) {
      ++mismatches;
      ADD_FAILURE() << "step " << step << ": " << exported.size() << " bytes exported, " << expected.size()
                    << " on a new thread";
    }
  }
  // The bodies reached past the first large piece.
  EXPECT_GT(largest, std::size_t{300} << 10);
}

// A record saved again and again by one writer, and now and then by a
// second one, elides its older saves as it goes; each export after a save
// goes on from the one before, until older saves are elided again, and
// writes what a new thread writes.
TEST(SnapshotReuse, AHistoryThatElidesAsItGrowsExportsAsANewThreadDoes) {
  std::mt19937 random(3);
  Doc record;
  ASSERT_TRUE(record.set_peer_id(1));
  Doc other;
  ASSERT_TRUE(other.set_peer_id(2));
  constexpr int kSaves = 700;
  for (int save = 1; save <= kSaves; ++save) {
    Doc& writer = save % 97 == 0 ? other : record;
    if (&writer == &other) ASSERT_TRUE(other.import(record.export_snapshot()));
    auto map = writer.get_map("root");
    ASSERT_TRUE(map.insert("data", Value(random_text(random, 100 + random() % 200))));
    ASSERT_TRUE(map.insert("revision", Value(static_cast<std::int64_t>(save))));
    writer.commit();
    if (&writer == &other) ASSERT_TRUE(record.import(other.export_snapshot()));
    ASSERT_EQ(record.export_snapshot(), export_on_a_new_thread(record)) << "after save " << save;
  }
  auto meta = Doc::decode_blob_meta(record.export_snapshot(), true);
  ASSERT_TRUE(meta);
  EXPECT_LT(meta->change_count, std::uint32_t{kSaves / 2}) << "the older saves are elided";
}

// A deflated snapshot is one raw deflate stream, as any reader takes it, and
// it holds the body an import reads.
TEST(SnapshotReuse, ADeflatedSnapshotInflatesWithAnyReader) {
  std::mt19937 random(5);
  Doc doc;
  Doc copy;
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(doc.get_map("root").insert("data", Value(random_text(random, 5000))));
    doc.commit();
    const auto blob = doc.export_snapshot();
    ASSERT_EQ(blob.at(4), 2) << "a body of " << blob.size() << " bytes stays plain";
    ASSERT_TRUE(inflate_with_zlib(blob)) << "after save " << i;
  }
  const auto blob = doc.export_snapshot();
  ASSERT_TRUE(copy.import(blob));
  EXPECT_EQ(copy.deep_value(), doc.deep_value());
}

}  // namespace
}  // namespace crdt
