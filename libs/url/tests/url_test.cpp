/*
 * Feeds URL and form texts to the parser and compares the results with expected values written in
 * tables. A text goes through `Url::parse`, which gives either a URL or an error; the tests then
 * read the whole text back with `href()` or the parts through the getters. One test instead
 * compares two readings of the same generated text, so it needs no expected values. The editing
 * test changes parsed URLs in place, and there the order of calls matters because later checks see
 * the earlier edits.
 */
#include "url/url.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace url {
namespace {

TEST(Url, SerialisesAsTheStandardDoes) {
  const std::pair<const char*, const char*> cases[] = {
      // Schemes and hosts lower-cased, default ports and dot segments dropped.
      {"HTTPS://Example.COM:443/a/./b/../c?x=1#f", "https://example.com/a/c?x=1#f"},
      {"http://x:0080", "http://x/"},
      {"HTTP://EXAMPLE.com:/x", "http://example.com/x"},
      {"foo://EXAMPLE:80/x", "foo://EXAMPLE:80/x"},
      {"https://x/a/%2e%2E/b", "https://x/b"},
      {"  http://x/\ta\nb  ", "http://x/ab"},
      // Special schemes repair their slashes.
      {"http:example.com/a", "http://example.com/a"},
      {"https:\\\\h\\a\\b", "https://h/a/b"},
      // Each component has its own percent-encode set; a stray "%" stays.
      {"https://x/a b|[c]^`{}", "https://x/a%20b|[c]^%60%7B%7D"},
      {"https://x/?a'b c<>\"|{}", "https://x/?a%27b%20c%3C%3E%22|{}"},
      {"foo://x/?a'b", "foo://x/?a'b"},
      {"https://x/#a b`c{|}", "https://x/#a%20b%60c{|}"},
      {"https://x/%zz%2/\xc3\xa9", "https://x/%zz%2/%C3%A9"},
      {"https://user:p@ss@h/", "https://user:p%40ss@h/"},
      // Opaque paths only encode controls and non-ASCII.
      {"quillet:abc def|x?drive=quillet:d", "quillet:abc def|x?drive=quillet:d"},
      {"quillet:\xc3\xa9", "quillet:%C3%A9"},
      {"mailto:Joe@Example.com", "mailto:Joe@Example.com"},
      {"internal:sub:/docs", "internal:sub:/docs"},
      {"foo:", "foo:"},
      {"foo://", "foo://"},
      // Hierarchical paths without a host.
      {"internal:/a/../b", "internal:/b"},
      {"internal:/.//x", "internal:/.//x"},
      // Host forms.
      {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://192.168.257/", "http://192.168.1.1/"},
      {"http://ex%41mple.com/", "http://example.com/"},
      {"http://m\xc3\xbcnchen.de/", "http://xn--mnchen-3ya.de/"},
      {"file://localhost/x", "file:///x"},
      {"file:///C:/a/../../b", "file:///C:/b"},
      // Near misses of text already in serialised form.
      {"https://x/a/../b", "https://x/b"},
      {"https://x/a/.", "https://x/a/"},
      {"internal:/a/./b", "internal:/a/b"},
      {"https://x:443/a", "https://x/a"},
      {"http://x:8080/a?b?c#d#e", "http://x:8080/a?b?c#d#e"},
      {"https://x", "https://x/"},
      {"https://x?q", "https://x/?q"},
      {"https:///x/y", "https://x/y"},
      {"https://1.0x1f/x", "https://1.0.0.31/x"},
      {"https://10.0.0.1/x", "https://10.0.0.1/x"},
      {"https://x./y", "https://x./y"},
      {"internal:/a//b/", "internal:/a//b/"},
  };
  for (auto [text, href] : cases) {
    auto url = Url::parse(text);
    // An assertion rather than an expectation, because the lines below dereference `url`; the
    // first row that fails to parse ends the test. The error is read only while a failure message
    // is built.
    ASSERT_TRUE(url.has_value()) << text << ": " << url.error().message;
    EXPECT_EQ(url->href(), href) << text;
    // The serialisation reads back as itself.
    EXPECT_EQ(Url::parse(url->href())->href(), href) << text;
  }
}

TEST(Url, RefusesWhatIsNoAbsoluteUrl) {
  for (const char* text : {"/relative", "", "1abc:x", "http://", "http://x:99999/", "http://x:8a/", "internal://a:b/c",
                           "http://[::1/", "http://1.2.3.256/", "http://1.2.3.4.5/", "http://a b/", "foo://a b/",
                           "https://u@/x", "https://a.0x1f/x", "https://a.1/x", "p://u@:/x", "p://:/x", "p://:80/x",
                           "p://u:pw@:8/x"})
    EXPECT_FALSE(Url::parse(text).has_value()) << text;
  // The loop below calls `error()` without first asking whether parsing failed, so a row belongs
  // here only if its text is refused; each of these is also in the list above.
  const std::pair<const char*, Error> reasons[] = {
      {"/relative", {ErrorKind::relative, "relative URL without a base"}},
      {"http://x:99999/", {ErrorKind::invalid_port, "invalid port number"}},
      {"http://x:8a/", {ErrorKind::invalid_port, "invalid port number"}},
      {"http://[::1/", {ErrorKind::invalid_host, "invalid IPv6 address"}},
      {"http://1.2.3.256/", {ErrorKind::invalid_host, "invalid IPv4 address"}},
      {"https://u@/x", {ErrorKind::invalid_host, "empty host"}},
      {"p://u@:/x", {ErrorKind::invalid_host, "empty host"}},
      {"p://:80/x", {ErrorKind::invalid_host, "empty host"}},
  };
  for (const auto& [text, reason] : reasons) EXPECT_EQ(Url::parse(text).error(), reason) << text;
}

TEST(Url, SortsHosts) {
  const std::pair<const char*, HostKind> cases[] = {
      {"http://LocalHost:80/", HostKind::domain},  {"http://127.1/", HostKind::ipv4},
      {"http://[::1]/", HostKind::ipv6},           {"http://127.0.0.1.example/", HostKind::domain},
      {"foo://Opaque/", HostKind::opaque},         {"foo:///x", HostKind::empty},
      {"file:///x", HostKind::empty},              {"file://localhost/x", HostKind::empty},
      {"file://server/x", HostKind::domain},       {"quillet:abc", HostKind::none},
      {"internal:/a", HostKind::none},
  };
  for (auto [text, kind] : cases) EXPECT_EQ(Url::parse(text)->host_kind(), kind) << text;
}

// Text already in serialised form is split into the same parts as any other.
TEST(Url, SplitsSerialisedText) {
  // An absent part is `nullopt` and a present but empty one is "": "quillet:abc#" has an empty
  // fragment and no query. The path is a plain string because a URL always has one, even if empty.
  struct Case {
    const char* text;
    std::optional<std::string> host, port;
    std::string path;
    std::optional<std::string> query, fragment;
    bool opaque;
  };
  // In the first row the first "?" starts the query and the first "#" ends it, so the later "?"
  // and "#" are ordinary characters of the query and fragment, as the ":" in "q:r" is of the path.
  const Case cases[] = {
      {"https://a-b.example:8443//p/q:r?x=1&y?#f#g", "a-b.example", "8443", "//p/q:r", "x=1&y?", "f#g", false},
      {"http://h/", "h", std::nullopt, "/", std::nullopt, std::nullopt, false},
      {"internal:/a//b/", std::nullopt, std::nullopt, "/a//b/", std::nullopt, std::nullopt, false},
      {"internal:sub:/docs?x", std::nullopt, std::nullopt, "sub:/docs", "x", std::nullopt, true},
      {"quillet:abc#", std::nullopt, std::nullopt, "abc", std::nullopt, "", true},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.text).value();
    // Holds the table to its premise: a row whose text is not already in serialised form fails
    // here.
    EXPECT_EQ(url.href(), c.text);
    EXPECT_EQ(url.has_authority(), c.host.has_value()) << c.text;
    EXPECT_EQ(url.host(), c.host.value_or("")) << c.text;
    // Any row with a host is expected to be a domain, so an address or an opaque host would need a
    // kind column of its own.
    EXPECT_EQ(url.host_kind(), c.host ? HostKind::domain : HostKind::none) << c.text;
    EXPECT_EQ(url.port(), c.port) << c.text;
    EXPECT_EQ(url.path(), c.path) << c.text;
    EXPECT_EQ(url.query(), c.query) << c.text;
    EXPECT_EQ(url.fragment(), c.fragment) << c.text;
    EXPECT_EQ(url.has_opaque_path(), c.opaque) << c.text;
    EXPECT_TRUE(url.username().empty() && url.password().empty()) << c.text;
  }
}

// A leading space keeps a text off the shortcut for serialised text, and the
// full reading trims it: both readings of many URL-like texts must agree.
TEST(Url, SerialisedTextReadsAsTheFullReadingDoes) {
  const std::vector<std::vector<const char*>> parts = {
      {"http", "https", "ws", "file", "foo", "internal", "quillet", "HTTP", "a+b"},
      {"://", ":", ":/", ":///", ":\\\\"},
      {"a", "B", "x1", "0x1f", "1", "-", "u@", "", "[::1]", "xn--a", "é", "%41", "sub:", "a b"},
      {"", ".", "..", "."},
      {"", "a", "0x1f", "1", "c-d", "9z"},
      {"", "", ":80", ":443", ":8080", ":0", ":099", ":99999", ":"},
      {"", "/", "/a", "/.", "/..", "/%2e", "//", "/a'b", "/`", "/a:b"},
      {"", "/", "/c", "/.", "/..", "/é"},
      {"", "?", "?q", "?a?b", "?'", "?#"},
      {"", "#", "#f", "#a#b", "#`"},
  };
  // The fixed seed makes every run build the same texts, so a reported failure can be repeated.
  std::uint64_t state = 7;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of this generator repeat quickly, the lowest simply alternating, which would
    // show in the remainders taken below. The upper 31 bits are used instead.
    return static_cast<std::size_t>(state >> 33);
  };
  // A sample: the lists allow about 245 million combinations of picks.
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (const auto& choices : parts) text += choices[next() % choices.size()];
    auto quick = Url::parse(text);
    auto full = Url::parse(" " + text);
    // Both readings must succeed or fail together before either is dereferenced; a text refused by
    // both counts as agreement if the errors match.
    ASSERT_EQ(quick.has_value(), full.has_value()) << text;
    if (!quick) {
      EXPECT_EQ(quick.error(), full.error()) << text;
      continue;
    }
    EXPECT_EQ(quick->href(), full->href()) << text;
    // Equal text does not prove equal parts, since the two readings could place the boundaries
    // differently within it, so the getters are compared as well.
    EXPECT_EQ(quick->scheme(), full->scheme()) << text;
    EXPECT_EQ(quick->has_authority(), full->has_authority()) << text;
    EXPECT_EQ(quick->host(), full->host()) << text;
    EXPECT_EQ(quick->host_kind(), full->host_kind()) << text;
    EXPECT_EQ(quick->port(), full->port()) << text;
    EXPECT_EQ(quick->path(), full->path()) << text;
    EXPECT_EQ(quick->query(), full->query()) << text;
    EXPECT_EQ(quick->fragment(), full->fragment()) << text;
    EXPECT_EQ(quick->has_opaque_path(), full->has_opaque_path()) << text;
    EXPECT_EQ(quick->username(), full->username()) << text;
  }
}

TEST(Url, PartsAndEditing) {
  auto url = Url::parse("https://h:8080/a/b?x=1#f").value();
  EXPECT_EQ(url.host(), "h");
  EXPECT_EQ(url.port(), "8080");
  EXPECT_EQ(url.path(), "/a/b");
  EXPECT_FALSE(url.has_opaque_path());
  // Clearing the path of an "https" URL leaves "/", not nothing, as the checks below show.
  url.clear_path();
  url.set_query("a b'c");
  // `nullopt` removes the fragment together with its "#"; an empty string would be a present,
  // empty fragment.
  url.set_fragment(std::nullopt);
  EXPECT_EQ(url.href(), "https://h:8080/?a%20b%27c");
  // The parts read from the text written after the edits.
  EXPECT_EQ(url.host(), "h");
  EXPECT_EQ(url.port(), "8080");
  EXPECT_EQ(url.path(), "/");
  EXPECT_EQ(url.query(), "a%20b%27c");
  EXPECT_EQ(url.fragment(), std::nullopt);

  auto user = Url::parse("ftp://u:p@h/x#f").value();
  // The new query has to go in ahead of the existing "#f", so the fragment moves within the text
  // and must still be read correctly afterwards.
  user.set_query("q");
  EXPECT_EQ(user.href(), "ftp://u:p@h/x?q#f");
  EXPECT_EQ(user.username(), "u");
  EXPECT_EQ(user.password(), "p");
  EXPECT_EQ(user.fragment(), "f");

  // A host-less path starting with an empty segment keeps its "/." guard
  // through an edit, and the guard is not part of the path.
  auto guarded = Url::parse("internal:/..//a").value();
  EXPECT_EQ(guarded.href(), "internal:/.//a");
  guarded.set_fragment("f");
  EXPECT_EQ(guarded.href(), "internal:/.//a#f");
  EXPECT_EQ(guarded.path(), "//a");

  auto id = Url::parse("quillet:abc").value();
  EXPECT_TRUE(id.has_opaque_path());
  EXPECT_FALSE(id.has_authority());
  // The quote stays as it is here but became "%27" in the "https" URL above: the query's encode
  // set depends on the scheme.
  id.set_query("drive=a b'c");
  EXPECT_EQ(id.href(), "quillet:abc?drive=a%20b'c");
}

TEST(FormUrlencoded, PairsAsBrowsersSendThem) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The empty piece in "&&" gives no pair, "c" without "=" gets an empty value and "=v" an empty
  // name. The malformed "%zz" is kept, and the byte FF, which is not valid UTF-8, becomes U+FFFD.
  EXPECT_EQ(parse_form_urlencoded("a=1&&b=x+y%21&c&=v&d=%zz&e=%C3%A9%FF"),
            (Pairs{{"a", "1"}, {"b", "x y!"}, {"c", ""}, {"", "v"}, {"d", "%zz"}, {"e", "\u00e9\ufffd"}}));
  // The first "=" splits name from value; later ones belong to the value.
  EXPECT_EQ(parse_form_urlencoded("k=a=b"), (Pairs{{"k", "a=b"}}));
  EXPECT_TRUE(parse_form_urlencoded("").empty());
}

}  // namespace
}  // namespace url
