// The request refusals every JSON route shares, with their exact texts.
#include <gtest/gtest.h>

#include "joviad/local_web/server/extract.hpp"

namespace joviad::local_web {
namespace {

// A small record with a string and a list, enough to provoke a missing field and a wrong type
// inside an array.
struct Move {
  std::string id;
  std::vector<std::uint32_t> order;
};
constexpr json::Field kMoveFields[] = {json::field<&Move::id>("id"), json::field<&Move::order>("order")};
constexpr json::RecordTable kMoveTable{"Move", kMoveFields};
// The pointer parameter is unnamed and unused; its type alone picks the table for this record.
const json::RecordTable& json_record(const Move*) { return kMoveTable; }

// An empty content type leaves the header out entirely, which is a different case from a wrong
// type.
net::HttpRequest post(std::string content_type, std::string body) {
  net::HttpRequest request;
  request.method = "POST";
  if (!content_type.empty()) request.headers.emplace_back("Content-Type", std::move(content_type));
  request.body = std::move(body);
  return request;
}

// The statuses separate three stages: 415 for the content type, 400 for text that is not JSON, and
// 422 for valid JSON of the wrong shape.
TEST(Extract, JsonBodies) {
  struct Case {
    std::string type, body;
    int status;
    std::string text;
  };
  // Columns count from 1 and point at the last character read: 24 is the closing quote of "x", and
  // 12 is the closing brace, where the missing id becomes certain. The "{}" bodies lack both
  // fields, yet 415 wins because the content type is checked first.
  const Case cases[] = {
      {"", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"text/plain", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", "{", 400, "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
      {"application/json", R"({"id":"a","order":[1,"x"]})", 422,
       "Failed to deserialize the JSON body into the target type: order[1]: invalid type: string \"x\", expected u32 at line 1 column 24"},
      {"application/json", R"({"order":[]})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `id` at line 1 column 12"},
  };
  for (const auto& c : cases) {
    auto request = post(c.type, c.body);
    auto read = json_body<Move>(request);
    ASSERT_FALSE(read) << c.body;
    const auto answer = read.error().answer();
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.body, c.text) << c.body;
  }
  // By name with unknown members ignored, by position, and with a charset.
  for (const auto& [type, body] : std::vector<std::pair<std::string, std::string>>{
           {"application/json", R"({"x":1,"id":"a","order":[2,1]})"},
           {"Application/JSON; charset=utf-8", R"(["a",[2,1]])"}}) {
    auto request = post(type, body);
    auto read = json_body<Move>(request);
    ASSERT_TRUE(read) << read.error().text;
    // Both bodies, by name and by position, must give the same record.
    EXPECT_EQ(read->id, "a");
    EXPECT_EQ(read->order, (std::vector<std::uint32_t>{2, 1}));
  }
}

struct ProfileQuery {
  std::string profile;
  // Being optional, this may be left out of the query, while profile may not.
  std::optional<std::string> game;
};
constexpr json::Field kQueryFields[] = {json::field<&ProfileQuery::profile>("profile"),
                                        json::field<&ProfileQuery::game>("game")};
constexpr json::RecordTable kQueryTable{"ProfileQuery", kQueryFields};
const json::RecordTable& json_record(const ProfileQuery*) { return kQueryTable; }

TEST(Extract, QueryStrings) {
  net::HttpRequest request;
  // A plus sign reads as a space and %21 as "!". The unknown x, the empty pair and the bare z are
  // ignored.
  request.query = "x=1&profile=a+b%21&game=&&z";
  auto read = query<ProfileQuery>(request);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->profile, "a b!");
  // "game=" is present without text, so it gives an empty string and not a missing value.
  EXPECT_EQ(read->game, "");
  request.query = "profile=%FF";
  // The byte FF is not valid UTF-8, so it is replaced by U+FFFD, whose three bytes are EF BF BD,
  // and the request is still accepted.
  EXPECT_EQ(query<ProfileQuery>(request)->profile, "\xEF\xBF\xBD");
  // A repeated field is refused; neither the first nor the last value is chosen.
  const std::pair<std::string, std::string> refused[] = {
      {"game=g", "Failed to deserialize query string: missing field `profile`"},
      {"profile=a&profile=b", "Failed to deserialize query string: duplicate field `profile`"},
  };
  for (const auto& [text, answer] : refused) {
    request.query = text;
    auto bad = query<ProfileQuery>(request);
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().answer().status, 400);
    EXPECT_EQ(bad.error().answer().body, answer);
  }
}

TEST(Extract, PlayerIdParameters) {
  net::HttpRequest request;
  // The parameters are filled in by hand here, with no router involved.
  request.params = {{"id", "11111111-2222-4333-8444-555555555555"}, {"bad", "nope"}};
  EXPECT_TRUE(player_param(request, "id"));
  auto bad = player_param(request, "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().answer().status, 400);
}

}  // namespace
}  // namespace joviad::local_web
