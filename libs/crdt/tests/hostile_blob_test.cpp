// Blobs written by hand, as a hostile or broken node could send them.

#include <gtest/gtest.h>
#include <zlib.h>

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

}  // namespace
}  // namespace crdt
