#include <gtest/gtest.h>

#include "platform/url.h"

using namespace glimwade::platform;

namespace {

struct HrefCase {
  const char* input;
  const char* base;      // nullptr: parsed on its own
  const char* expected;  // nullptr: parsing fails
};

std::string show(const char* s) { return s ? std::string("\"") + s + "\"" : std::string("(none)"); }

}  // namespace

TEST(UrlParse, HrefOrFailureMatchesTheStandard) {
  const HrefCase cases[] = {
      // Addresses of the engine and the web.
      {"http://127.0.0.1:8123/", nullptr, "http://127.0.0.1:8123/"},
      {"http://localhost/", nullptr, "http://localhost/"},
      {"https://example.com:443/", nullptr, "https://example.com/"},
      {"http://example.com:443/", nullptr, "http://example.com:443/"},
      {"http://example.com:0080/x", nullptr, "http://example.com/x"},
      {"http://example.com:/", nullptr, "http://example.com/"},
      {"  http://EXAMPLE.com/a/../b?x#y\n", nullptr, "http://example.com/b?x#y"},
      {"\x01\x1f http://x.y/ \x7f", nullptr, "http://x.y/%20%7F"},  // DEL is no C0 control: kept
      {"\x01\x1f http://x.y/ \x02", nullptr, "http://x.y/"},
      {"ht\ttp://exa\nmple.com/p\r/q", nullptr, "http://example.com/p/q"},
      {"HTTP:\\\\Example.COM\\a\\b", nullptr, "http://example.com/a/b"},
      {"http:example.com/x", nullptr, "http://example.com/x"},
      // User name and password.
      {"http://user:pass@host/", nullptr, "http://user:pass@host/"},
      {"http://user:@host/", nullptr, "http://user@host/"},
      {"http://@host/", nullptr, "http://host/"},
      {"http://a b:c:d@host/", nullptr, "http://a%20b:c%3Ad@host/"},
      {"http://a@b@host/", nullptr, "http://a%40b@host/"},
      {"http://user@/", nullptr, nullptr},
      // IPv4 in its numeric forms.
      {"http://0x7f.1/", nullptr, "http://127.0.0.1/"},
      {"http://2130706433/", nullptr, "http://127.0.0.1/"},
      {"http://127.1/", nullptr, "http://127.0.0.1/"},
      {"http://0177.0.0.01/", nullptr, "http://127.0.0.1/"},
      {"http://1.2.3.4./", nullptr, "http://1.2.3.4/"},
      {"http://0x/", nullptr, "http://0.0.0.0/"},
      {"http://4294967295/", nullptr, "http://255.255.255.255/"},
      {"http://0x100000000/", nullptr, nullptr},
      {"http://4294967296/", nullptr, nullptr},
      {"http://256.256.256.256/", nullptr, nullptr},
      {"http://1.2.3.4.5/", nullptr, nullptr},
      {"http://09.1/", nullptr, nullptr},
      {"http://example.0x1/", nullptr, nullptr},  // ends in a number, but is no address
      {"http://example.1a/", nullptr, "http://example.1a/"},
      // IPv6.
      {"http://[0:0:0:0:0:0:0:1]/", nullptr, "http://[::1]/"},
      {"http://[1:0:0:2:0:0:0:3]:8080/", nullptr, "http://[1:0:0:2::3]:8080/"},
      {"http://[1:0:1:0:1:0:1:0]/", nullptr, "http://[1:0:1:0:1:0:1:0]/"},
      {"http://[::FFFF:1.2.3.4]/", nullptr, "http://[::ffff:102:304]/"},
      {"http://[::1", nullptr, nullptr},
      {"http://[1::2::3]/", nullptr, nullptr},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, nullptr},
      // Domains.
      {"http://b\xC3\xBC" "cher.example/", nullptr, "http://xn--bcher-kva.example/"},
      {"http://B\xC3\x9C" "CHER.example/", nullptr, "http://xn--bcher-kva.example/"},
      {"http://fa\xC3\x9F.de/", nullptr, "http://xn--fa-hia.de/"},  // non-transitional
      {"http://%C3%BC.com/", nullptr, "http://xn--tda.com/"},
      {"http://\xE2\x98\x83.com/", nullptr, "http://xn--n3h.com/"},
      {"http://ex%41mple.com./", nullptr, "http://example.com./"},
      {"http://xn--a.com/", nullptr, nullptr},
      {"http://exa mple.com", nullptr, nullptr},
      {"http://exa%25mple.com/", nullptr, nullptr},
      {"http://ex%00ample.com/", nullptr, nullptr},
      {"http://exa|mple.com/", nullptr, nullptr},
      // Ports.
      {"http://example.com:65535/", nullptr, "http://example.com:65535/"},
      {"http://example.com:65536/", nullptr, nullptr},
      {"http://example.com:99999999999999999999/", nullptr, nullptr},
      {"http://example.com:8a/", nullptr, nullptr},
      // Paths, queries and fragments.
      {"http://h/a b/\"<>`{}/%2e/x/.%2E/y", nullptr, "http://h/a%20b/%22%3C%3E%60%7B%7D/y"},
      {"http://h/a/%2e%2e", nullptr, "http://h/"},
      {"http://h/a/.", nullptr, "http://h/a/"},
      {"http://h/?a b\"'<>#c d\"'<>`", nullptr, "http://h/?a%20b%22%27%3C%3E#c%20d%22'%3C%3E%60"},
      {"glimwade://h/?a'b", nullptr, "glimwade://h/?a'b"},
      {"http://h/\xC3\xBC?\xC3\xBC#\xC3\xBC", nullptr, "http://h/%C3%BC?%C3%BC#%C3%BC"},
      // Schemes without special meaning.
      {"mailto:support@x.y?subject=a", nullptr, "mailto:support@x.y?subject=a"},
      {"glimwade://join/ABC", nullptr, "glimwade://join/ABC"},
      {"glimwade://EXAMPLE/a/../b", nullptr, "glimwade://EXAMPLE/b"},
      {"glimwade://h/a\\b", nullptr, "glimwade://h/a\\b"},
      {"glimwade://", nullptr, "glimwade://"},
      {"glimwade://a<b/", nullptr, nullptr},
      {"glimwade:/.//p", nullptr, "glimwade:/.//p"},
      {"javascript:alert(1)", nullptr, "javascript:alert(1)"},
      {"data:text/html,<p>a b</p>", nullptr, "data:text/html,<p>a b</p>"},
      {"about:blank", nullptr, "about:blank"},
      // File URLs.
      {"file:///tmp/a%20b", nullptr, "file:///tmp/a%20b"},
      {"file://localhost/x", nullptr, "file:///x"},
      {"file:x", nullptr, "file:///x"},
      {"file:\\\\host\\x", nullptr, "file://host/x"},
      {"file:C|/x", nullptr, "file:///C:/x"},
      {"file:///C:/../..", nullptr, "file:///C:/"},
      {"file://h:1/", nullptr, nullptr},
      // Relative references.
      {"c", "http://h/a/b?q#f", "http://h/a/c"},
      {"../../../c", "http://h/a/b?q#f", "http://h/c"},
      {"", "http://h/a/b?q#f", "http://h/a/b?q"},
      {"?x", "http://h/a/b?q#f", "http://h/a/b?x"},
      {"#y", "http://h/a/b?q#f", "http://h/a/b?q#y"},
      {"//other/c", "http://h/a/b", "http://other/c"},
      {"\\c", "http://h/a/b", "http://h/c"},
      {"http:c", "http://h/a/b", "http://h/a/c"},
      {"https:c", "http://h/a/b", "https://c/"},
      {"x", "file:///tmp/dir/", "file:///tmp/dir/x"},
      {"../x", "glimwade://join/ABC", "glimwade://join/x"},
      {"#f", "about:blank", "about:blank#f"},
      {"x", "about:blank", nullptr},
      // Failures.
      {"http://", nullptr, nullptr},
      {"http:", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"noscheme", nullptr, nullptr},
      {"1http://x/", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    std::optional<Url> base;
    if (c.base) {
      base = parse_url(c.base);
      ASSERT_TRUE(base) << c.base;
    }
    auto url = parse_url(c.input, base ? &*base : nullptr);
    EXPECT_EQ(url ? show(url->href().c_str()) : show(nullptr), show(c.expected))
        << "input " << show(c.input) << " base " << show(c.base);
  }
}

TEST(UrlParse, ComponentsOfAParsedUrl) {
  auto u = parse_url("HTTPS://us%65r:p%40ss@[::1]:8443/a/./b?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "us%65r");
  EXPECT_EQ(u->password, "p%40ss");
  EXPECT_EQ(u->host_kind, HostKind::Ipv6);
  EXPECT_EQ(u->host, "[::1]");
  EXPECT_EQ(u->host_name(), "::1");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_FALSE(u->opaque_path);
  EXPECT_EQ(u->query, "x=1");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_TRUE(u->special());

  auto d = parse_url("http://127.0.0.1:80/");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->host_kind, HostKind::Ipv4);
  EXPECT_EQ(d->port, std::nullopt);
  EXPECT_EQ(d->port_or_default(), 80);

  auto m = parse_url("mailto:support@x.y?subject=a");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->opaque_path);
  EXPECT_EQ(m->path, "support@x.y");
  EXPECT_EQ(m->host_kind, HostKind::None);
  EXPECT_FALSE(m->special());
  EXPECT_EQ(m->port_or_default(), std::nullopt);

  auto g = parse_url("glimwade://join/ABC");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->host_kind, HostKind::Opaque);
  EXPECT_EQ(g->host, "join");
  EXPECT_EQ(g->path, "/ABC");

  auto e = parse_url("glimwade:///x");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->host_kind, HostKind::Empty);

  auto f = parse_url("file:///tmp/x");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->host_kind, HostKind::Empty);
  EXPECT_EQ(f->host, "");

  auto n = parse_url("http://Example.COM/");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->host_kind, HostKind::Domain);
  EXPECT_EQ(n->host, "example.com");
}

TEST(UrlParse, ParsedUrlWorksAsBaseForAnother) {
  // A path whose first segment is empty must survive being used as a base.
  auto base = parse_url("glimwade:/.//a/b");
  ASSERT_TRUE(base);
  EXPECT_EQ(base->path, "//a/b");
  auto u = parse_url("c", &*base);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->href(), "glimwade:/.//a/c");

  auto root = parse_url("http://h/");
  ASSERT_TRUE(root);
  auto v = parse_url("x/y", &*root);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->href(), "http://h/x/y");
}

TEST(UrlOrigin, TupleForNetworkSchemesNullOtherwise) {
  struct Case {
    const char* input;
    const char* origin;
  } cases[] = {
      {"http://127.0.0.1:8123/x?y", "http://127.0.0.1:8123"},
      {"https://Example.com:443/", "https://example.com"},
      {"ws://[::1]:9000/", "ws://[::1]:9000"},
      {"blob:https://a.example/uuid", "https://a.example"},
      {"blob:glimwade://x/y", "null"},
      {"file:///tmp/x", "null"},
      {"glimwade://join/ABC", "null"},
      {"about:blank", "null"},
      {"data:text/plain,x", "null"},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.input);
    ASSERT_TRUE(u) << c.input;
    EXPECT_EQ(u->origin(), c.origin) << c.input;
  }
}

TEST(UrlQuery, PairsAreFormDecoded) {
  auto u = parse_url("http://h/?a=1&b=x+y&&c&d=%26%3D&=e&f=%C3%BC%FF&a=2#x&y=1");
  ASSERT_TRUE(u);
  std::vector<std::pair<std::string, std::string>> expected = {
      {"a", "1"}, {"b", "x y"}, {"c", ""}, {"d", "&="}, {"", "e"}, {"f", "\xC3\xBC\xEF\xBF\xBD"}, {"a", "2"}};
  EXPECT_EQ(u->query_pairs(), expected);

  auto none = parse_url("http://h/");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->query_pairs().empty());
}

TEST(UrlDecode, PercentAndFormDecoding) {
  EXPECT_EQ(percent_decode("a%20b+c"), "a b+c");
  EXPECT_EQ(percent_decode("%zz%4%"), "%zz%4%");
  EXPECT_EQ(percent_decode("%c3%BC"), "\xC3\xBC");
  EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
  EXPECT_EQ(percent_decode("%FF"), "\xFF");  // bytes, not text
  EXPECT_EQ(form_decode("a+b%2Bc"), "a b+c");
  EXPECT_EQ(form_decode("%FF"), "\xEF\xBF\xBD");
}

TEST(FileUrl, ToLocalPath) {
  struct Case {
    const char* input;
    const char* path;  // nullptr: refused
  } cases[] = {
      {"file:///tmp/a%20b", "/tmp/a b"},
      {"file://localhost/tmp/x", "/tmp/x"},
      {"file:///tmp/%C3%BC", "/tmp/\xC3\xBC"},
      {"file:///", "/"},
      {"file:///tmp/%00x", nullptr},
      {"file://server/share/x", nullptr},
      {"http://localhost/tmp/x", nullptr},
      {"glimwade:///tmp/x", nullptr},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.input);
    ASSERT_TRUE(u) << c.input;
    auto p = file_url_to_path(*u);
    EXPECT_EQ(p ? show(p->c_str()) : show(nullptr), show(c.path)) << c.input;
  }
}

TEST(FileUrl, FromLocalPathRoundTrips) {
  const char* paths[] = {
      "/tmp/plain",
      "/tmp/a b/c",
      "/tmp/100%25 real%",   // a literal percent sign must stay one
      "/tmp/q?x#y",
      "/tmp/back\\slash",    // not a separator on Linux
      "/tmp/\xC3\xBC\xE2\x98\x83",
      "/tmp/\"<>`{}|^';",
      "/",
  };
  for (const char* path : paths) {
    std::string href = path_to_file_url(path);
    auto u = parse_url(href);
    ASSERT_TRUE(u) << href;
    EXPECT_EQ(u->href(), href) << "already in its serialized form";
    EXPECT_EQ(file_url_to_path(*u), path) << href;
  }
  EXPECT_EQ(path_to_file_url("/tmp/a b"), "file:///tmp/a%20b");
}
