/*
 * Checks a room in three parts: the code it makes for itself, the snapshot it gives of pending
 * joins, and the clean-up of a code somebody typed. The snapshot test fills `pending` and `order`
 * by hand and passes in its own `now`, so expiry is checked without waiting. It then reads the
 * same room through `snapshot`, `waiting` and `restore`, which must agree on who is still pending.
 */
#include <gtest/gtest.h>

#include "joviad/local_web/profiles/profile_routes.hpp"
#include "joviad/local_web/local_room/room.hpp"
#include "json/write.hpp"

namespace joviad::local_web::local_room {
namespace {

TEST(Room, CodesComeFromTheAlphabet) {
  for (int i = 0; i < 200; ++i) {
    auto code = Room::make().code;
    ASSERT_EQ(code.size(), 6u);
    EXPECT_EQ(code.find_first_not_of(kCodeAlphabet), std::string::npos) << code;
  }
}

TEST(Room, ListsLiveKnownJoinsJoinedFirst) {
  Room room = Room::make();
  room.set_code("ab-1");
  const std::uint64_t now = 1000;
  std::map<std::string, Profile> profiles;
  for (const char* id : {"r2", "r1", "j1", "j2", "late", "gone"}) {
    profiles[id] = Profile{.id = id, .username = std::string("N") + id, .avatar = "f"};
  }
  profiles["j1"].preferred_color = "#123456";
  // "gone" keeps a live pending entry further down but has no profile, so the snapshot must leave
  // it out.
  profiles.erase("gone");
  // Restored entries get no number in `order`, so they list after the numbered joins. r2 goes in
  // before r1 yet comes out after it, so the order of restoring does not count.
  room.restore("r2", now);
  room.restore("r1", now);
  room.pending["j2"] = {"p-j2", now + 300};
  room.order["j2"] = 1;
  room.pending["j1"] = {"p-j1", now + 300};
  room.order["j1"] = 0;
  room.pending["late"] = {"p-late", now};  // expires this very second
  room.pending["gone"] = {"p-gone", now + 300};

  auto listed = room.snapshot(profiles, now);
  const auto& pending = listed.find("pending")->as_array();
  std::vector<std::string> names;
  for (const auto& entry : pending) names.push_back(entry.find("profile")->find("display_name")->as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"Nj1", "Nj2", "Nr1", "Nr2"}));
  EXPECT_EQ(json::to_compact(pending[0]),
            R"({"expires":1300,"id":"p-j1","profile":{"avatar":"f","display_name":"Nj1","id":"j1",)"
            R"("preferred_color":"#123456","skin_color":"#f5e9be"}})");
  EXPECT_EQ(pending[1].find("profile")->find("preferred_color")->is_null(), true);
  EXPECT_EQ(listed.find("room_code")->as_string(), "ab-1");
  // A restored entry lasts a day: 1000 + 86,400 = 87,400, against 1300 for the joins above.
  EXPECT_EQ(pending[2].find("expires")->as_number().as_u64(), now + 86'400);

  EXPECT_TRUE(room.waiting("j1", now));
  EXPECT_FALSE(room.waiting("late", now));
  EXPECT_FALSE(room.waiting("nobody", now));
  // Restoring a joined profile: a new pending id, a day, no arrival number.
  room.restore("j1", now);
  EXPECT_NE(room.pending["j1"].id, "p-j1");
  EXPECT_FALSE(room.order.contains("j1"));
  EXPECT_EQ(json::to_compact(Room{.code = "X"}.snapshot({}, now)), R"({"pending":[],"room_code":"X"})");
}

TEST(Room, TypedCodesAreTrimmedAndUpperCased) {
  // Upper-casing can change the length: the single character U+FB06 becomes the two letters "ST".
  const std::pair<std::string, std::string> cases[] = {
      {"  abc234\t", "ABC234"},
      {"\u3000AbC234\u00a0", "ABC234"},  // Unicode white space
      {"\u017Ftu", "STU"},               // long s upper-cases to S
      {"\uFB06x", "STX"},
      {"\u00e9a", "\u00e9A"},            // no ASCII upper case: kept, never matches
  };
  for (const auto& [typed, code] : cases) EXPECT_EQ(normalized_code(typed), code) << typed;
}

}  // namespace
}  // namespace joviad::local_web::local_room
