#include <gtest/gtest.h>

#include "joviad/local_web/state.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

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
  auto value = carry_to_value(carry);
  EXPECT_EQ(json::to_compact(value),
            R"({"bindings":{"p1":")" + kAda + R"("},"cloud_session":null,"link_revisions":{")" + kAda +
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
