/*
 * Checks how raw text becomes a Subject of one of three kinds: a local path, a quillet id or an
 * outside URL. Reading text is tried with and without the node's own base URL, since that decides
 * whether a web address is local. A central rule is that the written form, read again, gives the
 * same subject, because stored values keep just that text. The remaining tests cover equality,
 * drive hints, conversion to and from web addresses, and debug output for broken bytes.
 */
#include "quillet/model/subject.hpp"

#include <gtest/gtest.h>

#include "quillet/base/urls.hpp"
#include "quillet/resources/commit_types.hpp"
#include "quillet/resources/resources.hpp"
#include "quillet/model/values.hpp"

namespace quillet {
namespace {

using Kind = Subject::Kind;

struct Case {
  const char* text;
  const char* base;  // nullptr: none
  Kind kind;
  const char* url;
  const char* extra;  // subdomain or drive hint; nullptr: none
};

TEST(Subject, Classification) {
  const Case cases[] = {
      {"", nullptr, Kind::Internal, "internal:/", nullptr},
      {"/", nullptr, Kind::Internal, "internal:/", nullptr},
      {"foo", nullptr, Kind::Internal, "internal:/foo", nullptr},
      {"/a/b/", nullptr, Kind::Internal, "internal:/a/b", nullptr},
      // One trailing slash goes, and the written form must read back as
      // itself, so a second one goes too.
      {"internal:/a//", nullptr, Kind::Internal, "internal:/a", nullptr},
      {"/quillet:abc", nullptr, Kind::Did, "quillet:abc", nullptr},
      {"quillet:abc?drive=quillet:xyz&x=1", nullptr, Kind::Did, "quillet:abc?drive=quillet:xyz&x=1", "quillet:xyz"},
      {"quillet://abc", nullptr, Kind::External, "quillet://abc", nullptr},
      {"internal:/sub:/docs", nullptr, Kind::Internal, "internal:sub:/docs", "sub"},
      {"internal:sub:/docs", nullptr, Kind::Internal, "internal:sub:/docs", "sub"},
      {"https://node:9883/a/b?x=1", "https://node:9883/", Kind::Internal, "internal:/a/b?x=1", nullptr},
      {"https://team.node:9883/a", "https://node:9883/", Kind::Internal, "internal:team:/a", "team"},
      {"https://other/a", "https://node:9883/", Kind::External, "https://other/a", nullptr},
      {"http://node/x#f", "https://node", Kind::Internal, "internal:/x", nullptr},
      {"https://quillet.dev/properties/isA", "https://quillet.dev", Kind::External,
       "https://quillet.dev/properties/isA", nullptr},
      {"HTTPS://Other:443/a b", nullptr, Kind::External, "https://other/a%20b", nullptr},
      {"my thing", nullptr, Kind::Internal, "internal:/my%20thing", nullptr},
  };
  for (const auto& c : cases) {
    // from_raw is called without a base when there is none, as a string_view must not be built
    // from a null pointer.
    Subject s = c.base ? Subject::from_raw(c.text, std::string_view(c.base)) : Subject::from_raw(c.text);
    EXPECT_EQ(s.kind(), c.kind) << c.text;
    EXPECT_EQ(s.to_string(), c.url) << c.text;
    // Quillet ids carry a drive hint and the other kinds are checked for a subdomain, so one table
    // column serves both.
    const auto& extra = c.kind == Kind::Did ? s.drive_hint() : s.subdomain();
    EXPECT_EQ(extra, c.extra ? std::optional<std::string>(c.extra) : std::nullopt) << c.text;
  }
}

TEST(Subject, WrittenFormReadsBackAsItself) {
  // Stored values keep only the URL text. Texts whose first reading exposes a
  // form the rules would change again: trailing controls and dot segments
  // behind a slash, and a colon in a query that looked like a subdomain.
  for (const char* text : {"a/\x01", "a/\0", ":/\0", "\x01?http://x", "internal:/%01?http://x", "http://x/a//",
                           "http://x/a/.", "/a/b/..", "internal:/a/ ", "internal:/sub:/x/", "quillet:abc?drive=x",
                           "https://node/a/", "internal:sub:/"}) {
    // The second base is a bare name without a scheme, so the rule is also tried with a base that
    // is not a full URL.
    for (std::optional<std::string_view> base : {std::optional<std::string_view>(), std::optional<std::string_view>("node")}) {
      Subject first = Subject::from_raw(text, base);
      // The first result is read again with the same base, as a stored value would be. Text alone
      // is not enough to compare: the same URL could still come back as another kind or with a
      // subdomain it did not have.
      Subject again = Subject::from_raw(first.to_string(), base);
      EXPECT_EQ(again.to_string(), first.to_string()) << text;
      EXPECT_EQ(again.kind(), first.kind()) << text;
      EXPECT_EQ(again.subdomain(), first.subdomain()) << text;
    }
  }
  // The colon and slash of "http:/" belong to the query here and must not be taken as the end of a
  // subdomain.
  EXPECT_EQ(Subject::from_raw("internal:/%01?http://x").subdomain(), std::nullopt);
}

TEST(Subject, LongSlashTailsSettleInOneReading) {
  // Every reading drops one trailing slash, and the URL parser turns
  // backslashes, dot segments and tab-broken tails into more of them: one
  // reading must already give the form that reads back as itself.
  const std::string slashes(14, '/');
  const std::string backslashes(14, '\\');
  struct Case {
    std::string text;
    const char* written;
  } cases[] = {
      {"https://e/a" + slashes, "https://e/a"},
      {"https://e/a" + backslashes, "https://e/a"},
      {"https://e/a/\t/\t/\t/\t/\t/\t/\t/\t/\t/\t/\x01", "https://e/a"},
      {"https://e/a/b/.." + slashes, "https://e/a"},
      {"https://e" + slashes, "https://e/"},
      {"/a" + slashes, "internal:/a"},
      {"internal:/a" + slashes, "internal:/a"},
      {"internal:" + slashes, "internal:/"},
      {"quillet:abc" + slashes, "quillet:abc"},
      {"p:/.//", "p:"},
  };
  for (const auto& c : cases) {
    for (std::optional<std::string_view> base : {std::optional<std::string_view>(), std::optional<std::string_view>("node")}) {
      Subject first = Subject::from_raw(c.text, base);
      // Pins the exact result of the first reading, since a form that is stable but wrong would
      // pass the checks after it.
      EXPECT_EQ(first.to_string(), c.written) << c.text;
      Subject again = Subject::from_raw(first.to_string(), base);
      EXPECT_EQ(again.to_string(), first.to_string()) << c.text;
      EXPECT_EQ(again.kind(), first.kind()) << c.text;
      EXPECT_EQ(again.subdomain(), first.subdomain()) << c.text;
    }
  }
}

TEST(Subject, OutsideTextNeverAborts) {
  // Local paths whose internal form reads as a bad authority still give an
  // orderly local subject.
  for (const char* text : {"//quillet:abc", "//a:b", "//", "internal://a:b/c", "%zz", "\x01\xff",
                           "quillet:\xff", "https://[::1"}) {
    // from_raw returns a Subject and no error, so malformed text must still yield something
    // usable. The loop only asks that it returns and gives some text.
    Subject s = Subject::from_raw(text);
    EXPECT_FALSE(s.to_string().empty()) << text;
  }
  // Two slashes keep this a local path, whereas "/quillet:abc" with one slash is read as a quillet
  // id.
  EXPECT_EQ(Subject::from_raw("//quillet:abc").to_string(), "internal:/quillet:abc");
}

TEST(Subject, PureIdAndEquality) {
  // The did:qd: prefix is another spelling of quillet: and is rewritten on reading.
  EXPECT_EQ(Subject::from_raw("did:qd:abc").pure_id(), "quillet:abc");
  // The drive parameter only hints at where to look, so it does not take part in equality. For a
  // local path the query does count, as /a?x=1 and /a show below.
  EXPECT_EQ(Subject::from_raw("did:qd:abc"), Subject::from_raw("quillet:abc?drive=quillet:d"));
  EXPECT_EQ(Subject::from_raw("quillet:abc/").pure_id(), "quillet:abc");
  EXPECT_EQ(Subject::from_raw("internal:/a//").pure_id(), "internal:/a");
  EXPECT_EQ(Subject::from_raw("/").pure_id(), "internal:/");
  EXPECT_NE(Subject::from_raw("/a?x=1"), Subject::from_raw("/a"));
  Subject hinted = Subject::from_raw("quillet:abc?drive=quillet:d");
  // Gives a new subject with no query, and the drive hint goes with it.
  Subject plain = hinted.without_params();
  EXPECT_EQ(plain.to_string(), "quillet:abc");
  EXPECT_FALSE(plain.drive_hint().has_value());
}

TEST(Subject, DriveHintResolveAndPath) {
  // The old hint is replaced and the new one is placed first: x=1&drive=old becomes drive=new&x=1.
  Subject s = Subject::from_raw("quillet:abc?x=1&drive=old").set_drive_hint("new");
  EXPECT_EQ(s.url().query(), "drive=new&x=1");
  EXPECT_EQ(s.drive_hint(), "new");
  // A bare "drive" piece names no hint: it stays, as do empty-valued ones.
  Subject bare = Subject::from_raw("quillet:abc?drive&y=2&drive=old&drive=").set_drive_hint("d");
  // Of the four pieces, drive=old and drive= give way to the new hint, while the bare drive and
  // y=2 keep their order behind it.
  EXPECT_EQ(bare.url().query(), "drive=d&drive&y=2");
  EXPECT_EQ(bare.drive_hint(), "d");
  // The reverse of reading with a base: the subdomain returns to the front of the host.
  EXPECT_EQ(Subject::from_raw("internal:team:/a").resolve("https://node/"), "https://team.node/a");
  // A base without a scheme is simply put before the path, and the query is kept.
  EXPECT_EQ(Subject::from_raw("internal:/a?x=1").resolve("node"), "node/a?x=1");
  // Quillet ids do not depend on a host, so the base changes nothing.
  EXPECT_EQ(Subject::from_raw("quillet:x").resolve("https://node"), "quillet:x");
  EXPECT_EQ(Subject::from_raw("internal:sub:/docs").path(), "/docs");
  // A plain path is not accepted without a base, but text already in internal form is given back
  // unchanged.
  EXPECT_EQ(Subject::delocalize("/a", std::nullopt), std::nullopt);
  EXPECT_EQ(Subject::delocalize("internal:/a", std::nullopt), "internal:/a");
  EXPECT_EQ(Subject::delocalize("https://node/a", "https://node"), "internal:/a");
  EXPECT_TRUE(Subject::from_raw("quillet:agent:abc").is_agent_did());
  EXPECT_TRUE(Subject::from_raw("did:qd:commit:abc").is_commit_did());
  EXPECT_FALSE(Subject::from_raw("quillet:abc").is_commit_did());
}

TEST(Subject, DiagnosticForm) {
  EXPECT_EQ(Subject::from_raw("/a").debug_string(), "Internal { url: \"internal:/a\", subdomain: None }");
  EXPECT_EQ(Subject::from_raw("https://x/").debug_string(), "External(\"https://x/\")");
  // Bytes that are not UTF-8 are escaped, never handed to a formatter that
  // would stop the process on them. (A subdomain settles to the text its URL
  // reads back with.)
  auto internal = Value::new_value("internal:/\xf5:/+", DataType::Kind::QuilletUrl);
  ASSERT_TRUE(internal.has_value()) << internal.error().message;
  EXPECT_EQ(internal->debug_string(),
            "QuilletUrl(Internal { url: \"internal:%EF%BF%BD:/+\", subdomain: Some(\"%EF%BF%BD\") })");
  // 0xC3 announces a two-byte character but "(" cannot follow it, so only the first byte is
  // escaped and the bracket is printed as it is.
  EXPECT_EQ(QuilletError("bad \xc3(", QuilletErrorType::OtherError, "s\xff").debug_string(),
            "QuilletError { message: \"bad \\x{c3}(\", error_type: OtherError, subject: Some(\"s\\x{ff}\") }");
  EXPECT_EQ(Value::string("\t\x01\"\xe2\x82").debug_string(), "String(\"\\t\\u{1}\\\"\\x{e2}\\x{82}\")");
  Resource r = Resource::from_propvals(PropVals{{"p\xff", Value::json(json::Value("j\xfe"))}}, Subject::from_raw("/r"));
  EXPECT_EQ(r.debug_string(), "Resource { subject: internal:/r, propvals: {\"p\\x{ff}\": Json(\"j\\x{fe}\")} }");
  // Puts a broken byte into a key to set, a key to remove and the previous commit, as each of them
  // reaches the output by its own field.
  CommitBuilder commit(Subject::from_raw("/c"));
  commit.set_value("p\xfe", Value::string("v"));
  commit.remove.insert("q\xfd");
  commit.previous_commit = "quillet:\xfc";
  EXPECT_EQ(commit.debug_string(),
            "CommitBuilder { subject: Internal { url: \"internal:/c\", subdomain: None }, "
            "set: {\"p\\x{fe}\": String(\"v\")}, remove: [\"q\\x{fd}\"], crdt_update: None, destroy: false, "
            "previous_commit: Some(\"quillet:\\x{fc}\"), is_genesis: false }");
}

}  // namespace
}  // namespace quillet
