// Absolute URLs: relay URLs in tickets parse and serialise as browsers do.
#include "ticket/url.h"

#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/test_files.h"

namespace quorvane {
namespace {

using quorvane::testing::read_vectors;

// Inputs of the web-platform cases whose outcome here differs from the cases' own,
// each because of the domain mapping library rather than this parser. None is an
// http or https case with an ASCII host.
const std::set<std::string, std::less<>> kKnownDifferences = {};

// The URL's components in the form the web-platform cases write them.
struct Components {
  // `host` carries the port when there is one and `hostname` does not. Absent parts are empty
  // strings here, not optionals.
  std::string href, protocol, username, password, host, hostname, port, pathname, search, hash;
};

// Turns the parser's optional parts into plain strings with their delimiters added. An absent
// query and an empty one both give an empty `search`, and the fragment works the same way; the
// difference between them can show in `href` alone.
Components components_of(const Url& url) {
  Components c;
  c.href = url.href();
  c.protocol = url.scheme + ":";
  c.username = url.username;
  c.password = url.password;
  c.hostname = url.host.value_or("");
  c.port = url.port ? std::to_string(*url.port) : "";
  // Uses `hostname` and `port`, so it must come after both: "relay.example" with port 8443 gives
  // "relay.example:8443".
  c.host = c.hostname + (url.port ? ":" + c.port : "");
  c.pathname = url.path;
  c.search = url.query && !url.query->empty() ? "?" + *url.query : "";
  c.hash = url.fragment && !url.fragment->empty() ? "#" + *url.fragment : "";
  return c;
}

TEST(UrlParse, WebPlatformCasesWithoutBaseParseOrFailAsExpected) {
  const json::Value cases = read_vectors("url-wpt/urltestdata.json");
  ASSERT_TRUE(cases.is_array());
  int failures = 0, successes = 0, skipped = 0;
  for (const json::Value& t : cases) {
    // Entries that are not objects hold no case, and a case with a base tests relative resolution,
    // which parse_url has no argument for.
    if (!t.is_object() || !t.at("base").is_null()) continue;
    const std::string input = t.at("input").get<std::string>();
    if (kKnownDifferences.contains(input)) {
      // Skipped cases are still counted, so that the totals at the end can account for them.
      ++skipped;
      continue;
    }
    SCOPED_TRACE("input: " + input);
    Result<Url> url = parse_url(input);
    // Cases that should parse may leave "failure" out, hence the default of false.
    if (t.value("failure", false)) {
      EXPECT_FALSE(url.ok()) << "parsed as " << url->href();
      ++failures;
      continue;
    }
    ++successes;
    // Records the failure and moves on, where an assertion would end the test and hide the results
    // of the remaining cases. It also keeps the code below from reading a Url that is not there.
    if (!url.ok()) {
      ADD_FAILURE() << "refused: " << url.error().causes.front();
      continue;
    }
    // The parts are compared one by one as well as through `href`, so a wrong split shows even
    // when the joined text comes out right.
    Components c = components_of(*url);
    EXPECT_EQ(c.href, t.at("href"));
    EXPECT_EQ(c.protocol, t.at("protocol"));
    EXPECT_EQ(c.username, t.at("username"));
    EXPECT_EQ(c.password, t.at("password"));
    EXPECT_EQ(c.host, t.at("host"));
    EXPECT_EQ(c.hostname, t.at("hostname"));
    EXPECT_EQ(c.port, t.at("port"));
    EXPECT_EQ(c.pathname, t.at("pathname"));
    EXPECT_EQ(c.search, t.at("search"));
    EXPECT_EQ(c.hash, t.at("hash"));

    // The serialised form is what tickets carry: it must read back to itself.
    Result<Url> again = parse_url(c.href);
    // This one does end the whole test, since the next line needs the parsed value.
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->href(), c.href);
  }
  // The exact total catches a changed data file or a filter that drops cases by mistake. It has to
  // be updated together with the vectors.
  EXPECT_EQ(failures + successes + skipped, 555);
  // An entry in the exception set that matches no input would make the two numbers differ, so
  // stale exceptions are noticed. While the set is empty, nothing may be skipped.
  EXPECT_EQ(skipped, static_cast<int>(kKnownDifferences.size()));
}

TEST(UrlParse, RelayUrlsGiveSchemeHostAndPort) {
  struct Case {
    std::string_view input, scheme, host;
    std::optional<std::uint16_t> port;
    std::string_view href;
  };
  const Case cases[] = {
      {"https://relay.example.com", "https", "relay.example.com", std::nullopt, "https://relay.example.com/"},
      {"HTTPS://Relay.Example.COM:443/", "https", "relay.example.com", std::nullopt, "https://relay.example.com/"},
      {"https://relay.example.com.:8443/x?y#z", "https", "relay.example.com.", 8443,
       "https://relay.example.com.:8443/x?y#z"},
      {"http://[0:0::1]:3340", "http", "[::1]", 3340, "http://[::1]:3340/"},
      {"http://127.1:00080/", "http", "127.0.0.1", std::nullopt, "http://127.0.0.1/"},
      {"https://bücher.example/", "https", "xn--bcher-kva.example", std::nullopt, "https://xn--bcher-kva.example/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Result<Url> url = parse_url(c.input);
    ASSERT_TRUE(url.ok()) << url.error().causes.front();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    // A default port must come back as nullopt, not as its number, even when the input spelled it
    // out.
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->href(), c.href);
  }
}

// Hosts with a character outside ASCII are mapped and have their labels checked, while wholly
// ASCII hosts are lower-cased and otherwise kept. That is why xn--pokxncvks passes beside
// ".example" and is refused beside a snowman.
TEST(UrlParse, DomainsAreMappedAsBrowsersMapThem) {
  struct Case {
    std::string_view input;
    std::optional<std::string_view> host;  // absent: refused
  };
  // Two inputs are split into adjacent literals because a hex escape takes as many hex digits as
  // follow it: the "c" of "com" and the "b" of "b.example" would otherwise become part of the
  // escape.
  const Case cases[] = {
      {"https://\xE2\x98\x83.example/", "xn--n3h.example"},       // snowman: a symbol
      {"https://\xF0\x9F\x98\x80.example/", "xn--e28h.example"},  // an emoji
      {"https://fa\xC3\x9F.example/", "xn--fa-hia.example"},      // sharp s is kept
      {"https://\xEF\xBD\x85x.com/", "ex.com"},                   // fullwidth e is mapped
      {"https://example\xE3\x80\x82"
       "com/",
       "example.com"},  // ideographic full stop
      {"https://XN--N3H.\xE2\x98\x83/", "xn--n3h.xn--n3h"},
      {"https://ab--c.-x-.example/", "ab--c.-x-.example"},          // ASCII: no hyphen rules
      {"https://xn--pokxncvks.example/", "xn--pokxncvks.example"},  // ASCII: taken as it is
      {"https://xn--pokxncvks.\xE2\x98\x83/", std::nullopt},        // its label is checked here
      {"https://a\xE2\x80\x8D"
       "b.example/",
       std::nullopt},  // joiner out of context
      {"https://\xE2\x98\x83%00.example/", std::nullopt},
      {"https://\xEF\xBF\xBD.example/", std::nullopt},  // U+FFFD is disallowed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Result<Url> url = parse_url(c.input);
    if (!c.host) {
      // The href is evaluated when this check fails, which is just when a parsed URL exists.
      EXPECT_FALSE(url.ok()) << url->href();
      continue;
    }
    ASSERT_TRUE(url.ok()) << url.error().causes.front();
    EXPECT_EQ(url->host, *c.host);
  }
}

// Pins the wording of the causes as well as the refusal, so a reworded cause has to be changed
// here too.
TEST(UrlParse, FailureSaysNotAValidUrlAndNamesTheCause) {
  struct Case {
    std::string_view input, cause;
  };
  // Port 65536 is one past the 16-bit range, and the 20-digit port would also overflow a 64-bit
  // integer, yet both must report the same cause. A raw 0xff spoils the text itself, whereas %ff
  // is valid text that turns into a bad byte once the host is decoded, so those two causes differ.
  const Case cases[] = {
      {"", "no scheme"},
      {"relay.example.com", "no scheme"},
      {"https://", "missing host"},
      {"https://user@/", "credentials without a host"},
      {"https://relay.example.com:65536/", "port out of range"},
      {"https://relay.example.com:99999999999999999999/", "port out of range"},
      {"https://relay.example.com:80a/", "invalid port"},
      {"https://relay example.com/", "forbidden code point in host"},
      {"https://[::1/", "unclosed IPv6 address"},
      {"https://[1::2::3]/", "invalid IPv6 address"},
      {"https://1.2.3.256/", "IPv4 address part out of range"},
      {"https://\xff/", "the text is not valid UTF-8"},
      {"https://%ff/", "host is not valid UTF-8 once decoded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Result<Url> url = parse_url(c.input);
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error().text, "not a valid URL");
    // Stops here unless there is exactly one cause, which makes the index below valid.
    ASSERT_EQ(url.error().causes.size(), 1u);
    EXPECT_EQ(url.error().causes[0], c.cause);
  }
}

}  // namespace
}  // namespace quorvane
