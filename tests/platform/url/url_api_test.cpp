// Accessors, error texts, join and host classification (the serialisations themselves are
// checked against node in url_parse_test.cpp).
#include <gtest/gtest.h>

#include "platform/url/url.hpp"

namespace url = tovira::platform::url;
using url::HostKind;

namespace {

url::Url must_parse(std::string_view s) {
  auto u = url::parse(s);
  if (!u) ADD_FAILURE() << "parse " << s << ": " << u.error().text();
  return u.value_or(url::Url{});
}

}  // namespace

TEST(UrlAccessors, ExposeEveryComponentOfAFullUrl) {
  auto u = must_parse("HTTPS://us%20er:p@ss@[::1]:8443/a/b%2F?x=1&y#frag");
  EXPECT_EQ(u.scheme(), "https");
  EXPECT_EQ(u.username(), "us%20er");
  EXPECT_EQ(u.password(), "p%40ss");
  EXPECT_EQ(u.host(), "[::1]");
  EXPECT_EQ(u.hostname(), "[::1]");
  EXPECT_EQ(u.bare_host(), "::1");
  EXPECT_EQ(u.host_port(), "[::1]:8443");
  EXPECT_EQ(u.host_type(), url::HostType::Ipv6);
  EXPECT_EQ(u.ipv6(), (url::Ipv6Address{0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(u.port(), std::optional<std::uint16_t>(8443));
  EXPECT_EQ(u.port_or_default(), 8443);
  EXPECT_EQ(u.pathname(), "/a/b%2F");
  EXPECT_EQ(u.path_segments(), (std::vector<std::string>{"a", "b%2F"}));
  EXPECT_EQ(u.search(), "?x=1&y");
  EXPECT_EQ(u.query(), std::optional<std::string>("x=1&y"));
  EXPECT_EQ(u.hash(), "#frag");
  EXPECT_EQ(u.fragment(), std::optional<std::string>("frag"));
  EXPECT_EQ(u.request_target(), "/a/b%2F?x=1&y");
  EXPECT_EQ(u.href_without_fragment(), "https://us%20er:p%40ss@[::1]:8443/a/b%2F?x=1&y");
  EXPECT_EQ(u.href(), "https://us%20er:p%40ss@[::1]:8443/a/b%2F?x=1&y#frag");
  EXPECT_EQ(u.origin(), "https://[::1]:8443");
}

TEST(UrlAccessors, HostTypesAndNumericForms) {
  auto v4 = must_parse("http://0xC0.168.1/");
  EXPECT_EQ(v4.host_type(), url::HostType::Ipv4);
  EXPECT_EQ(v4.ipv4(), 0xC0A80001u);
  EXPECT_EQ(v4.host(), "192.168.0.1");
  EXPECT_EQ(v4.bare_host(), "192.168.0.1");

  auto mapped = must_parse("http://[::ffff:127.0.0.1]/");
  EXPECT_EQ(mapped.ipv6(), (url::Ipv6Address{0, 0, 0, 0, 0, 0xffff, 0x7f00, 0x0001}));
  EXPECT_EQ(mapped.host(), "[::ffff:7f00:1]");

  auto domain = must_parse("http://Bücher.Example/");
  EXPECT_EQ(domain.host_type(), url::HostType::Domain);
  EXPECT_EQ(domain.host(), "xn--bcher-kva.example");
}

TEST(UrlAccessors, PortsAndDefaults) {
  struct Case {
    const char* input;
    std::optional<std::uint16_t> port;
    std::uint16_t port_or_default;
  };
  const Case cases[] = {
      {"http://a/", std::nullopt, 80},
      {"https://a/", std::nullopt, 443},
      {"ws://a/", std::nullopt, 80},
      {"wss://a/", std::nullopt, 443},
      {"http://a:80/", std::nullopt, 80},
      {"https://a:443/", std::nullopt, 443},
      {"http://a:443/", 443, 443},
      {"wss://a:80/", 80, 80},
      {"http://a:0/", 0, 0},
      {"http://a:65535/", 65535, 65535},
      {"http://a:/", std::nullopt, 80},
      {"https://a:00443/", std::nullopt, 443},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto u = must_parse(c.input);
    EXPECT_EQ(u.port(), c.port);
    EXPECT_EQ(u.port_or_default(), c.port_or_default);
  }
  EXPECT_EQ(url::default_port("http"), 80);
  EXPECT_EQ(url::default_port("wss"), 443);
  EXPECT_EQ(url::default_port("ftp"), std::nullopt);
  EXPECT_EQ(url::default_port("HTTP"), std::nullopt);
}

TEST(UrlAccessors, EmptyQueryAndFragmentDifferFromAbsentOnes) {
  auto absent = must_parse("http://a/p");
  EXPECT_EQ(absent.query(), std::nullopt);
  EXPECT_EQ(absent.fragment(), std::nullopt);
  EXPECT_EQ(absent.request_target(), "/p");

  auto empty = must_parse("http://a/p?#");
  EXPECT_EQ(empty.query(), std::optional<std::string>(""));
  EXPECT_EQ(empty.fragment(), std::optional<std::string>(""));
  EXPECT_EQ(empty.search(), "");
  EXPECT_EQ(empty.hash(), "");
  EXPECT_EQ(empty.request_target(), "/p?");
  EXPECT_EQ(empty.href(), "http://a/p?#");
  EXPECT_NE(absent, empty);
}

TEST(UrlErrors, EachFailureNamesItsCause) {
  struct Case {
    std::string input;
    std::string_view error;
  };
  const Case cases[] = {
      {"ftp://example.com/", url::kErrUnsupportedScheme},
      {"file:///etc/passwd", url::kErrUnsupportedScheme},
      {"mailto:a@b", url::kErrUnsupportedScheme},
      {"example.com/x", url::kErrMissingScheme},
      {"", url::kErrMissingScheme},
      {"http://", url::kErrMissingHost},
      {"http://user@/", url::kErrMissingHost},
      {"http://:80/", url::kErrMissingHost},
      {"http://a b/", url::kErrInvalidHost},
      {"http://a%00b/", url::kErrInvalidHost},
      {"http://xn--a/", url::kErrInvalidHost},
      {"http://1.2.3.256/", url::kErrInvalidIpv4},
      {"http://0x100000000/", url::kErrInvalidIpv4},
      {"http://[::1/", url::kErrInvalidIpv6},
      {"http://[1::2::3]/", url::kErrInvalidIpv6},
      {"http://a:65536/", url::kErrInvalidPort},
      {"http://a:99999999999999999999999/", url::kErrInvalidPort},
      {"http://a:8o/", url::kErrInvalidPort},
      {"http://a/\xff", url::kErrNotUtf8},
      {"http://\xc0\xaf/", url::kErrNotUtf8},           // overlong "/"
      {"http://a/\xed\xa0\x80", url::kErrNotUtf8},      // UTF-16 surrogate
      {"http://a/\xf4\x90\x80\x80", url::kErrNotUtf8},  // above U+10FFFF
      {"http://a/\xe2\x82", url::kErrNotUtf8},          // cut short
      {std::string("http://exa\0mple.com/", 20), url::kErrInvalidHost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto u = url::parse(c.input);
    ASSERT_FALSE(u.has_value()) << u->href();
    EXPECT_EQ(u.error().text(), c.error);
  }
}

TEST(UrlParse, BytesTheStandardCannotSeeAreStillEncoded) {
  // A NUL inside the path is an ordinary C0 control there.
  auto u = must_parse(std::string("http://a/b\0c", 12));
  EXPECT_EQ(u.pathname(), "/b%00c");
}

TEST(UrlJoin, ResolvesAgainstTheBase) {
  auto base = must_parse("https://user:pw@example.com:8443/a/b/c?q=1#f");
  struct Case {
    const char* relative;
    const char* href;
  };
  const Case cases[] = {
      {"", "https://user:pw@example.com:8443/a/b/c?q=1"},
      {"#g", "https://user:pw@example.com:8443/a/b/c?q=1#g"},
      {"?z", "https://user:pw@example.com:8443/a/b/c?z"},
      {"d", "https://user:pw@example.com:8443/a/b/d"},
      {"./d/", "https://user:pw@example.com:8443/a/b/d/"},
      {"../d", "https://user:pw@example.com:8443/a/d"},
      {"../../../../d", "https://user:pw@example.com:8443/d"},
      {"/x/./y/../z", "https://user:pw@example.com:8443/x/z"},
      {"\\x\\y", "https://user:pw@example.com:8443/x/y"},
      {"//other/p", "https://other/p"},
      {"//other:443/p", "https://other/p"},
      {"https:rel", "https://user:pw@example.com:8443/a/b/rel"},
      {"http:rel", "http://rel/"},
      {"wss://h/", "wss://h/"},
      {" \t/t\nrim ", "https://user:pw@example.com:8443/trim"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    auto u = url::join(base, c.relative);
    ASSERT_TRUE(u.has_value()) << u.error().text();
    EXPECT_EQ(u->href(), c.href);
    EXPECT_EQ(*u, *url::parse(c.relative, base));
  }
}

TEST(UrlJoin, FailuresKeepTheirCause) {
  auto base = must_parse("http://example.com/a");
  EXPECT_EQ(url::join(base, "ftp://x/").error().text(), url::kErrUnsupportedScheme);
  EXPECT_EQ(url::join(base, "mailto:x").error().text(), url::kErrUnsupportedScheme);
  EXPECT_EQ(url::join(base, "//").error().text(), url::kErrMissingHost);
  EXPECT_EQ(url::join(base, "//[::1").error().text(), url::kErrInvalidIpv6);
  EXPECT_EQ(url::join(base, "//h:70000/").error().text(), url::kErrInvalidPort);
}

TEST(UrlClassify, SortsHostsByWhereTheyPoint) {
  struct Case {
    const char* input;
    HostKind kind;
  };
  const Case cases[] = {
      // Loopback names and addresses, however they are written.
      {"http://localhost/", HostKind::Loopback},
      {"http://LOCALHOST:8080/", HostKind::Loopback},
      {"http://localhost./", HostKind::Loopback},
      {"http://api.localhost/", HostKind::Loopback},
      {"http://a.b.localhost./", HostKind::Loopback},
      {"ws://localhost:9222/devtools", HostKind::Loopback},
      {"http://127.0.0.1/", HostKind::Loopback},
      {"http://127.255.255.254/", HostKind::Loopback},
      {"http://127.1/", HostKind::Loopback},
      {"http://0x7f000001/", HostKind::Loopback},
      {"http://%31%32%37.0.0.1/", HostKind::Loopback},
      {"http://[::1]/", HostKind::Loopback},
      {"http://[0:0:0:0:0:0:0:1]:80/", HostKind::Loopback},
      {"http://[::ffff:127.0.0.1]/", HostKind::Loopback},
      {"http://[::ffff:7f01:203]/", HostKind::Loopback},
      // Private ranges, their edges, unspecified addresses and mapped forms.
      {"http://10.0.0.1/", HostKind::Private},
      {"http://10.255.255.255/", HostKind::Private},
      {"http://172.16.0.0/", HostKind::Private},
      {"http://172.31.255.255/", HostKind::Private},
      {"http://192.168.0.1/", HostKind::Private},
      {"http://192.168.255.255/", HostKind::Private},
      {"http://169.254.169.254/", HostKind::Private},
      {"http://100.64.0.0/", HostKind::Private},
      {"http://100.127.255.255/", HostKind::Private},
      {"http://0.0.0.0/", HostKind::Private},
      {"http://0/", HostKind::Private},
      {"http://0.1.2.3/", HostKind::Private},
      {"http://[::]/", HostKind::Private},
      {"http://[fc00::1]/", HostKind::Private},
      {"http://[fdff:ffff::1]/", HostKind::Private},
      {"http://[fe80::1]/", HostKind::Private},
      {"http://[febf:ffff::1]/", HostKind::Private},
      {"http://[::ffff:10.1.2.3]/", HostKind::Private},
      {"http://[::ffff:192.168.0.1]/", HostKind::Private},
      {"http://[::ffff:169.254.1.1]/", HostKind::Private},
      {"http://[::ffff:0.0.0.0]/", HostKind::Private},
      // Public: just outside each range, other names, other IPv6.
      {"http://example.com/", HostKind::Public},
      {"http://localhost.example.com/", HostKind::Public},
      {"http://notlocalhost/", HostKind::Public},
      {"http://localhostx/", HostKind::Public},
      {"http://127.0.0.1.nip.io/", HostKind::Public},
      {"http://.localhost/", HostKind::Public},
      {"http://localhost../", HostKind::Public},
      {"http://8.8.8.8/", HostKind::Public},
      {"http://1.0.0.0/", HostKind::Public},
      {"http://9.255.255.255/", HostKind::Public},
      {"http://11.0.0.0/", HostKind::Public},
      {"http://126.255.255.255/", HostKind::Public},
      {"http://128.0.0.0/", HostKind::Public},
      {"http://172.15.255.255/", HostKind::Public},
      {"http://172.32.0.0/", HostKind::Public},
      {"http://192.167.255.255/", HostKind::Public},
      {"http://192.169.0.0/", HostKind::Public},
      {"http://169.253.255.255/", HostKind::Public},
      {"http://169.255.0.0/", HostKind::Public},
      {"http://100.63.255.255/", HostKind::Public},
      {"http://100.128.0.0/", HostKind::Public},
      {"http://255.255.255.255/", HostKind::Public},
      {"http://[2001:db8::1]/", HostKind::Public},
      {"http://[::2]/", HostKind::Public},
      {"http://[::127.0.0.1]/", HostKind::Public},
      {"http://[::fffe:7f00:1]/", HostKind::Public},
      {"http://[1::ffff:7f00:1]/", HostKind::Public},
      {"http://[64:ff9b::7f00:1]/", HostKind::Public},
      {"http://[::ffff:8.8.8.8]/", HostKind::Public},
      {"http://[fbff::1]/", HostKind::Public},
      {"http://[fec0::1]/", HostKind::Public},
      {"http://[fe7f::1]/", HostKind::Public},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(url::classify(must_parse(c.input)), c.kind);
  }
}
