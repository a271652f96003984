#include <gtest/gtest.h>

#include "joviad/local_web/server/state.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "platform/disk_waits.hpp"
#include "test_support/temp_dir.hpp"

namespace joviad::local_web {
namespace {

protocol::PlayerId player(std::string_view text) { return *protocol::PlayerId::parse(text); }

const std::string kAda = "11111111-2222-4333-8444-555555555555";

TEST(WebCarry, WritesEveryKeyAndReadsBack) {
  WebCarry carry;
  carry.profiles["p1"] = Profile{.id = "p1", .username = "Ada", .avatar = "f"};
  carry.bindings["p1"] = player(kAda);
  carry.link_revisions[player(kAda)] = 3;
  carry.room_code = "AB12CD";
  carry.code_shown["p1"] = {"10.0.0.7"};
  auto value = carry_to_value(carry);
  EXPECT_EQ(json::to_compact(value),
            R"({"bindings":{"p1":")" + kAda + R"("},"cloud_session":null,"code_shown":{"p1":["10.0.0.7"]},)"
                R"("link_revisions":{")" + kAda +
                R"(":3},"profiles":{"p1":{"avatar":"f","id":"p1","skin_color":"#f5e9be","username":"Ada"}},)"
                R"("room_code":"AB12CD"})");
  EXPECT_EQ(carry_from_value(value), carry);
}

TEST(WebCarry, ReadsByKeyOrPosition) {
  struct Case {
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      {R"({"profiles":{},"bindings":{}})", true},                       // the rest may be missing
      {R"({"profiles":{},"bindings":{},"extra":1,"room_code":null})", true},  // unknown keys ignored
      {R"({"bindings":{}})", false},                                      // profiles required
      {R"({"profiles":{},"bindings":{},"link_revisions":[]})", false},   // wrong type
      {R"({"profiles":{},"bindings":{"p":"not-a-uuid"}})", false},
      {R"({"profiles":{"p":{"id":"p","username":"A"}},"bindings":{}})", false},  // a profile needs its face
      {R"([{}, {}, {}, "XY12ZW", "token"])", true},                       // the array form
      {R"([{}])", false},
  };
  for (const auto& c : cases) {
    auto value = json::parse(c.text);
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(carry_from_value(*value).has_value(), c.reads) << c.text;
  }
  auto array = carry_from_value(*json::parse(R"([{}, {}, {}, "XY12ZW", "token"])"));
  EXPECT_EQ(array->room_code, "XY12ZW");
  EXPECT_EQ(array->cloud_session, "token");
}

TEST(ServerState, CarryOfAFreshStateHasOnlyTheRoomCode) {
  auto state = ServerState::fresh("127.0.0.1:7912", "secret");
  EXPECT_EQ(state.carry(), WebCarry{.room_code = state.room.code});
  EXPECT_TRUE(state.base_url.starts_with("http://"));
  EXPECT_TRUE(state.base_url.ends_with(":7913"));
}

// Profiles of phones that are neither bound, remembered nor waiting are held
// up to a count and a size; past either the oldest posted go first, and
// bound, remembered and waiting ones are never counted or dropped.
TEST(ServerState, HoldsLooseProfilesUpToTheirBoundsDroppingTheOldest) {
  struct Case {
    const char* what;
    std::size_t face_bytes;  // each profile's avatar
    std::size_t posted;      // loose profiles posted after the kept ones
    std::size_t held;        // loose profiles held afterwards
  };
  const std::size_t big = 64 * 1024;
  const Case cases[] = {
      {"by count", 1, kLooseProfiles + 40, kLooseProfiles},
      // The few bytes of text beside each face leave room for one fewer
      // than the faces alone would fill.
      {"by bytes", big, 200, kLooseProfileBytes / big - 1},
      {"at the count", 1, kLooseProfiles - 1, kLooseProfiles},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto state = ServerState::fresh("127.0.0.1:7912", "secret");
    auto profile = [&](std::string id) {
      return Profile{.id = std::move(id), .username = "", .avatar = std::string(c.face_bytes, 'f')};
    };
    // Posted first, so the oldest, yet kept.
    for (const char* kept : {"bound", "remembered", "waiting", "refreshed"}) state.hold_profile(profile(kept));
    state.bindings["bound"] = player(kAda);
    state.memory.profiles["remembered"] = profile("remembered");
    state.room.restore("waiting");
    for (std::size_t i = 0; i < c.posted; ++i) {
      state.hold_profile(profile(std::to_string(i)));
      // Posting again makes a profile the newest.
      if (i == c.posted / 2) state.hold_profile(profile("refreshed"));
    }
    for (const char* kept : {"bound", "remembered", "waiting", "refreshed"}) {
      EXPECT_TRUE(state.profiles.contains(kept)) << kept;
    }
    EXPECT_EQ(state.profiles.size(), 3 + c.held);
    // The newest ones are the ones held.
    const std::size_t first_held = c.posted + 1 - c.held;
    for (std::size_t i : {first_held - 1, first_held, c.posted - 1}) {
      if (i < c.posted) {
        EXPECT_EQ(state.profiles.contains(std::to_string(i)), i >= first_held) << i;
      }
    }
    EXPECT_EQ(state.profile_posted.size(), state.profiles.size()) << "a dropped profile's age stays behind";
  }
}

// A phone changes the party through a profile only from an address it
// showed the room code from with that profile (the last kShownAddresses of
// them), or through a profile the host remembers.
TEST(ServerState, APhoneChangesThePartyOnlyWhereItsProfileShowedTheCode) {
  auto state = ServerState::fresh("127.0.0.1:7912", "secret");
  state.showed_code("ann", "10.0.0.7:50001");
  state.showed_code("ann", "[fd00::7]:50002");
  state.memory.profiles["old"] = Profile{.id = "old", .username = "Old", .avatar = ""};
  struct Case {
    const char* profile;
    const char* peer;
    bool may;
  };
  const Case cases[] = {
      {"ann", "10.0.0.7:6000", true},        // another port of the same phone
      {"ann", "[fd00::7]:6001", true},
      {"ann", "10.0.0.8:50001", false},      // a stranger with Ann's profile id
      {"bob", "10.0.0.7:50001", false},      // Ann's phone with a profile that never showed it
      {"old", "10.0.0.9:1", true},           // remembered on an earlier night
      {"", "10.0.0.7:50001", false},
  };
  for (const auto& c : cases) EXPECT_EQ(state.may_change_party(c.profile, c.peer), c.may) << c.profile << " " << c.peer;

  // The addresses kept are bounded: the oldest goes first, a repeated one moves up.
  for (int i = 0; i < 10; ++i) state.showed_code("ann", "10.1.0." + std::to_string(i) + ":1");
  state.showed_code("ann", "10.1.0.6:2");
  EXPECT_EQ(state.code_shown["ann"], (std::vector<std::string>{"10.1.0.7", "10.1.0.8", "10.1.0.9", "10.1.0.6"}));
  EXPECT_FALSE(state.may_change_party("ann", "10.0.0.7:6000"));
  EXPECT_TRUE(state.has_shown_code("ann"));
  // A restart hands them on.
  EXPECT_EQ(state.carry().code_shown, state.code_shown);
}

// The state's lock is a section that must not wait for the disk: the
// remembered players saved in place under it are a fault, handed to their
// background writer they are not, and neither is the same save with the
// lock let go.
TEST(SharedState, AWriteThatWaitsForTheDiskUnderTheLockIsCaught) {
  test_support::TempDir dir;
  platform::DiskWaitFaults faults;
  SharedState state(ServerState::fresh("127.0.0.1:1", "t"));
  auto remembered = memory::Memory::load(dir / "players.json");
  ASSERT_TRUE(remembered);
  EXPECT_TRUE(state.with([](ServerState&) { return platform::in_no_disk_waits(); }));
  EXPECT_FALSE(platform::in_no_disk_waits());
  state.with([&](ServerState& s) {
    s.memory = *remembered;
    ASSERT_TRUE(s.memory.set(Profile{.id = "p1", .username = "Ada"}, true));
  });
  EXPECT_EQ(faults.count(), 1u) << "saved in place with the lock held";
  ASSERT_TRUE(remembered->set(Profile{.id = "p1", .username = "Ada"}, true));
  EXPECT_EQ(faults.count(), 1u);
  remembered->write_in_background();
  state.with([&](ServerState& s) {
    s.memory = *remembered;
    ASSERT_TRUE(s.memory.set(Profile{.id = "p2", .username = "Bo"}, true));
  });
  remembered->writer->flush();
  EXPECT_EQ(faults.count(), 1u) << "handed to the writer, written on its thread";
}

TEST(ProfileIdentity, ByPrefix) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"", std::nullopt},           {"cloud_guest", std::nullopt}, {"cloud_guest7", std::nullopt},
      {"cloud_gues", "account:gues"}, {"cloud_", "account:"},       {"abc", "local:abc"},
  };
  for (const auto& [id, identity] : cases) EXPECT_EQ(profile_identity(id), identity) << id;
  EXPECT_EQ(default_skin_color(), "#f5e9be");
}

}  // namespace
}  // namespace joviad::local_web
