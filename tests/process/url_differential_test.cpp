// Differential check of the URL parser against Node's built-in URL class:
// every input of the corpus must give the same href, or fail in both.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>

#include "platform/process.h"
#include "platform/url.h"
#include "test_env.h"

using namespace std::literals;
using namespace glimwade;
using namespace glimwade::platform;

namespace {

struct Input {
  std::string_view input;
  const char* base;  // nullptr: parsed on its own
};

// Edge cases of the URL standard: trimming, percent-encode sets of every
// component, backslashes, IPv4/IPv6 forms, international and forbidden host
// code points, ports, dot segments, special and non-special schemes, file
// URLs with drive letters, and relative references against several bases.
const Input kCorpus[] = {
    {"http://127.0.0.1:8123/"sv, nullptr},
    {"http://localhost/"sv, nullptr},
    {"https://example.com:443/"sv, nullptr},
    {"http://example.com:80/"sv, nullptr},
    {"ws://example.com:80/"sv, nullptr},
    {"wss://example.com:443/x"sv, nullptr},
    {"ftp://example.com:21/"sv, nullptr},
    {"ws://example.com:443/"sv, nullptr},
    {"  http://EXAMPLE.com/a/../b?x#y\012"sv, nullptr},
    {"\011\012http://ex\011am\012ple.com/p\015a/th\012"sv, nullptr},
    {"\000\037 http://x.y/ \001"sv, nullptr},
    {"HTTP://EXAMPLE.COM/PATH"sv, nullptr},
    {"http://user:pass@host/"sv, nullptr},
    {"http://user@host/"sv, nullptr},
    {"http://:pass@host/"sv, nullptr},
    {"http://@host/"sv, nullptr},
    {"http://user:@host/"sv, nullptr},
    {"http://us er:pa ss@host/"sv, nullptr},
    {"http://a@b@c/"sv, nullptr},
    {"http://a:b:c@host/"sv, nullptr},
    {"http://u%40x:p%3Ay@host/"sv, nullptr},
    {"http://ü:ö@host/"sv, nullptr},
    {"http://\"<>`{}|^@host/"sv, nullptr},
    {"http://;=[]@host/"sv, nullptr},
    {"http://0x7f.1/"sv, nullptr},
    {"http://2130706433/"sv, nullptr},
    {"http://127.1/"sv, nullptr},
    {"http://0177.0.0.1/"sv, nullptr},
    {"http://0x7f000001/"sv, nullptr},
    {"http://0x100000000/"sv, nullptr},
    {"http://256.256.256.256/"sv, nullptr},
    {"http://4294967295/"sv, nullptr},
    {"http://4294967296/"sv, nullptr},
    {"http://1.2.3.4.5/"sv, nullptr},
    {"http://1.2.3.4./"sv, nullptr},
    {"http://1.2.3.4../"sv, nullptr},
    {"http://0x/"sv, nullptr},
    {"http://0x.0x.0/"sv, nullptr},
    {"http://09/"sv, nullptr},
    {"http://08.1/"sv, nullptr},
    {"http://1.2.3.09/"sv, nullptr},
    {"http://foo.09/"sv, nullptr},
    {"http://foo.0x10/"sv, nullptr},
    {"http://foo.1a/"sv, nullptr},
    {"http://1.0x/"sv, nullptr},
    {"http://0X7F.1/"sv, nullptr},
    {"http://255.255.255.255/"sv, nullptr},
    {"http://1.256/"sv, nullptr},
    {"http://1.65536/"sv, nullptr},
    {"http://1.1.65536/"sv, nullptr},
    {"http://1.1.1.256/"sv, nullptr},
    {"http://256.1.1.1/"sv, nullptr},
    {"http://0000000000000000000000001/"sv, nullptr},
    {"http://0x0000000000000000000007f.1/"sv, nullptr},
    {"http://%30x7f.1/"sv, nullptr},
    {"http://1.2.3.4%2e/"sv, nullptr},
    {"http://１２７.0.0.1/"sv, nullptr},
    {"http://[0:0:0:0:0:0:0:1]/"sv, nullptr},
    {"http://[::1]/"sv, nullptr},
    {"http://[::]/"sv, nullptr},
    {"http://[1:0:0:2:0:0:0:3]/"sv, nullptr},
    {"http://[1:0:0:0:2:0:0:3]/"sv, nullptr},
    {"http://[1::2::3]/"sv, nullptr},
    {"http://[::1/"sv, nullptr},
    {"http://[::1]x/"sv, nullptr},
    {"http://[FFFF::1]:8080/"sv, nullptr},
    {"http://[::127.0.0.1]/"sv, nullptr},
    {"http://[::ffff:1.2.3.4]/"sv, nullptr},
    {"http://[::1.2.3]/"sv, nullptr},
    {"http://[::1.2.3.4.5]/"sv, nullptr},
    {"http://[1:2:3:4:5:6:7:8]/"sv, nullptr},
    {"http://[1:2:3:4:5:6:7:8:9]/"sv, nullptr},
    {"http://[1:2:3:4:5:6:7]/"sv, nullptr},
    {"http://[:1]/"sv, nullptr},
    {"http://[1:]/"sv, nullptr},
    {"http://[12345::]/"sv, nullptr},
    {"http://[0:1:0:1:0:1:0:1]/"sv, nullptr},
    {"http://[1:0:1:0:0:1:0:0]/"sv, nullptr},
    {"http://[::01.2.3.4]/"sv, nullptr},
    {"http://[1:2:3:4:5:6:1.2.3.4]/"sv, nullptr},
    {"http://[1:2:3:4:5:6:7:1.2.3.4]/"sv, nullptr},
    {"http://[::1]:65535/"sv, nullptr},
    {"http://[www.example.com]/"sv, nullptr},
    {"http://bücher.example/"sv, nullptr},
    {"http://BÜCHER.example/"sv, nullptr},
    {"http://faß.de/"sv, nullptr},
    {"http://xn--bcher-kva.example/"sv, nullptr},
    {"http://XN--BCHER-KVA.example/"sv, nullptr},
    {"http://xn--abc.com/"sv, nullptr},
    {"http://xn--a.com/"sv, nullptr},
    {"http://ü。com/"sv, nullptr},
    {"http://Ⓐü.com/"sv, nullptr},
    {"http://a.ü..com/"sv, nullptr},
    {"http://☃.com/"sv, nullptr},
    {"http://💩.la/"sv, nullptr},
    {"http://-ü.com/"sv, nullptr},
    {"http://ü-.com/"sv, nullptr},
    {"http://a--ü.com/"sv, nullptr},
    {"http://a_ü.com/"sv, nullptr},
    {"http://ü!.com/"sv, nullptr},
    {"http://%C3%BC.com/"sv, nullptr},
    {"http://%ff.com/"sv, nullptr},
    {"http://ex%41mple.com/"sv, nullptr},
    {"http://exa%mple.com/"sv, nullptr},
    {"http://exa%25mple.com/"sv, nullptr},
    {"http://ex%00ample.com/"sv, nullptr},
    {"http://example.com./"sv, nullptr},
    {"http://example.com../"sv, nullptr},
    {"http://.example.com/"sv, nullptr},
    {"http://..com/"sv, nullptr},
    {"http://./"sv, nullptr},
    {"http://exa mple.com"sv, nullptr},
    {"http://exa<mple.com/"sv, nullptr},
    {"http://exa^mple.com/"sv, nullptr},
    {"http://exa|mple.com/"sv, nullptr},
    {"http://exa\"mple.com/"sv, nullptr},
    {"http://exa`mple.com/"sv, nullptr},
    {"http://exa{mple.com/"sv, nullptr},
    {"http://exa_mple.com/"sv, nullptr},
    {"http://exa!mple.com/"sv, nullptr},
    {"http://exa$mple.com/"sv, nullptr},
    {"http://exa*mple.com/"sv, nullptr},
    {"http://\177.com/"sv, nullptr},
    {"http://ex%7fample.com/"sv, nullptr},
    {"http://ex%20ample.com/"sv, nullptr},
    {"http://ex%2fample.com/"sv, nullptr},
    {"http://example.com:65536/"sv, nullptr},
    {"http://example.com:65535/"sv, nullptr},
    {"http://example.com:0/"sv, nullptr},
    {"http://example.com:00080/"sv, nullptr},
    {"http://example.com:/"sv, nullptr},
    {"http://example.com:x/"sv, nullptr},
    {"http://example.com:8a/"sv, nullptr},
    {"http://example.com:-1/"sv, nullptr},
    {"http://example.com:99999999999999999999/"sv, nullptr},
    {"https://example.com:80/"sv, nullptr},
    {"http://example.com:443/"sv, nullptr},
    {"http://"sv, nullptr},
    {"http:"sv, nullptr},
    {"http:/"sv, nullptr},
    {"http:///"sv, nullptr},
    {"http://[::1"sv, nullptr},
    {""sv, nullptr},
    {"noscheme"sv, nullptr},
    {"1http://x/"sv, nullptr},
    {"a+b.c-d:x"sv, nullptr},
    {"http:example.com"sv, nullptr},
    {"http:/example.com"sv, nullptr},
    {"http:\\\\example.com\\a\\b"sv, nullptr},
    {"http:\\/\\/example.com/"sv, nullptr},
    {"https://example.com\\a\\..\\b"sv, nullptr},
    {"http://example.com/a b"sv, nullptr},
    {"http://example.com/a\"b<c>d`e{f}g|h^i"sv, nullptr},
    {"http://example.com/?a b\"c<d>e`f'g"sv, nullptr},
    {"http://example.com/#a b\"c<d>e`f'g"sv, nullptr},
    {"http://example.com/%zz%4"sv, nullptr},
    {"http://example.com/%2E/a"sv, nullptr},
    {"http://example.com/a/%2e%2E/b"sv, nullptr},
    {"http://example.com/a/.%2e/b"sv, nullptr},
    {"http://example.com/a/.."sv, nullptr},
    {"http://example.com/a/."sv, nullptr},
    {"http://example.com/a/./b/../../c"sv, nullptr},
    {"http://example.com/../../.."sv, nullptr},
    {"http://example.com/%2e%2e"sv, nullptr},
    {"http://example.com/a/%2f/b"sv, nullptr},
    {"http://example.com/ü?ü#ü"sv, nullptr},
    {"http://example.com/%C3%BC"sv, nullptr},
    {"http://example.com/ x"sv, nullptr},
    {"http://example.com/a?b?c#d#e"sv, nullptr},
    {"http://example.com?x"sv, nullptr},
    {"http://example.com#x"sv, nullptr},
    {"http://example.com/?"sv, nullptr},
    {"http://example.com/#"sv, nullptr},
    {"http://example.com/a#b?c"sv, nullptr},
    {"http://example.com/\001\177"sv, nullptr},
    {"ws://example.com/?'"sv, nullptr},
    {"foo://example.com/?'"sv, nullptr},
    {"http://example.com/a%"sv, nullptr},
    {"http://example.com/a?%zz&%41"sv, nullptr},
    {"http://example.com/;a=b/c"sv, nullptr},
    {"http://example.com/~a!$&'()*+,;=:@"sv, nullptr},
    {"mailto:support@x.y?subject=a"sv, nullptr},
    {"mailto:a b@x.y"sv, nullptr},
    {"mailto:?to=x"sv, nullptr},
    {"MAILTO:x@y"sv, nullptr},
    {"glimwade://join/ABC"sv, nullptr},
    {"glimwade://pack/add/owner/slug"sv, nullptr},
    {"glimwade://signin/done?x=1"sv, nullptr},
    {"glimwade:join/ABC"sv, nullptr},
    {"glimwade:///x"sv, nullptr},
    {"glimwade://"sv, nullptr},
    {"glimwade://h:99999/"sv, nullptr},
    {"glimwade://h:8080/x"sv, nullptr},
    {"glimwade://[::1]/"sv, nullptr},
    {"glimwade://exa mple/"sv, nullptr},
    {"glimwade://EXAMPLE/"sv, nullptr},
    {"glimwade://ü/"sv, nullptr},
    {"glimwade://%41/"sv, nullptr},
    {"glimwade://h/a/../b/./c"sv, nullptr},
    {"glimwade://h/a\\b"sv, nullptr},
    {"glimwade:/a/../b"sv, nullptr},
    {"glimwade:/.//p"sv, nullptr},
    {"glimwade:a/../b"sv, nullptr},
    {"glimwade://u:p@h/"sv, nullptr},
    {"glimwade://h/ a b "sv, nullptr},
    {"glimwade:a b "sv, nullptr},
    {"glimwade:a b #f"sv, nullptr},
    {"glimwade:a b ?q"sv, nullptr},
    {"glimwade://h?x y'z"sv, nullptr},
    {"glimwade://h#x y"sv, nullptr},
    {"glimwade://h/%2e%2e/x"sv, nullptr},
    {"glimwade://1.2.3/"sv, nullptr},
    {"glimwade://0x7f.1/"sv, nullptr},
    {"glimwade://h:/"sv, nullptr},
    {"glimwade://a<b/"sv, nullptr},
    {"glimwade://a^b/"sv, nullptr},
    {"glimwade://a%b/"sv, nullptr},
    {"javascript:alert(1)"sv, nullptr},
    {"javascript:alert('x y')"sv, nullptr},
    {"JavaScript:void(0)"sv, nullptr},
    {"data:text/plain,hello world"sv, nullptr},
    {"data:text/html,<p>a</p>#frag"sv, nullptr},
    {"about:blank"sv, nullptr},
    {"about:blank#x"sv, nullptr},
    {"about:blank?x"sv, nullptr},
    {"blob:https://example.com/uuid"sv, nullptr},
    {"urn:isbn:0451450523"sv, nullptr},
    {"tel:+1-555"sv, nullptr},
    {"news:comp.lang"sv, nullptr},
    {"sc:\\../"sv, nullptr},
    {"sc::a@example.net"sv, nullptr},
    {"sc:/../x"sv, nullptr},
    {"non-spec:/.//"sv, nullptr},
    {"non-spec:/..//"sv, nullptr},
    {"non-spec:/a/..//x"sv, nullptr},
    {"file:///tmp/a%20b"sv, nullptr},
    {"file:///tmp/%00x"sv, nullptr},
    {"file://localhost/x"sv, nullptr},
    {"file://LOCALHOST/x"sv, nullptr},
    {"file://server/share"sv, nullptr},
    {"file:/x"sv, nullptr},
    {"file:x"sv, nullptr},
    {"file:"sv, nullptr},
    {"file://"sv, nullptr},
    {"file:///"sv, nullptr},
    {"file:////x"sv, nullptr},
    {"file:\\\\host\\x"sv, nullptr},
    {"file://h:1/"sv, nullptr},
    {"file://user@host/"sv, nullptr},
    {"file:///C:/x"sv, nullptr},
    {"file:///C|/x"sv, nullptr},
    {"file:C|/x"sv, nullptr},
    {"file:/C|/x"sv, nullptr},
    {"file://C|/x"sv, nullptr},
    {"file:///x/../.."sv, nullptr},
    {"file:///C:/../.."sv, nullptr},
    {"file://localhost"sv, nullptr},
    {"file://[::1]/x"sv, nullptr},
    {"file://1.2.3/x"sv, nullptr},
    {"file:///tmp/a?b#c"sv, nullptr},
    {"file:///a b/ü"sv, nullptr},
    {"file://ü/"sv, nullptr},
    {"file://xn--a/"sv, nullptr},
    {"file:///%2e%2e/x"sv, nullptr},
    {"file:.."sv, nullptr},
    {"file:///C:"sv, nullptr},
    {"file:///c:/a/../.."sv, nullptr},
    {"file://host/C:/x"sv, nullptr},
    {"file:///a|/x"sv, nullptr},
    {""sv, "http://example.com/a/b?q#f"},
    {"c"sv, "http://example.com/a/b?q#f"},
    {"./c"sv, "http://example.com/a/b?q#f"},
    {"../c"sv, "http://example.com/a/b?q#f"},
    {"../../../c"sv, "http://example.com/a/b?q#f"},
    {"/c"sv, "http://example.com/a/b?q#f"},
    {"//other/c"sv, "http://example.com/a/b?q#f"},
    {"?x"sv, "http://example.com/a/b?q#f"},
    {"#y"sv, "http://example.com/a/b?q#f"},
    {"http:c"sv, "http://example.com/a/b?q#f"},
    {"http://c"sv, "http://example.com/a/b?q#f"},
    {"https:c"sv, "http://example.com/a/b?q#f"},
    {";x"sv, "http://example.com/a/b?q#f"},
    {"c?x#y"sv, "http://example.com/a/b?q#f"},
    {"\\c"sv, "http://example.com/a/b?q#f"},
    {"\\\\other\\c"sv, "http://example.com/a/b?q#f"},
    {".."sv, "http://example.com/a/b?q#f"},
    {"."sv, "http://example.com/a/b?q#f"},
    {"%2e%2e"sv, "http://example.com/a/b?q#f"},
    {"g;x=1/../y"sv, "http://example.com/a/b?q#f"},
    {"  c  "sv, "http://example.com/a/b?q#f"},
    {"ftp:x"sv, "http://example.com/a/b?q#f"},
    {"mailto:x"sv, "http://example.com/a/b?q#f"},
    {"glimwade:x"sv, "http://example.com/a/b?q#f"},
    {"///x"sv, "http://example.com/a/b?q#f"},
    {"/\\x"sv, "http://example.com/a/b?q#f"},
    {"http:example.com"sv, "http://example.com"},
    {"example.com"sv, "http://example.com"},
    {"a?b"sv, "http://example.com"},
    {"x"sv, "file:///C:/dir/file"},
    {"/y"sv, "file:///C:/dir/file"},
    {"//h/z"sv, "file:///C:/dir/file"},
    {"D|/q"sv, "file:///C:/dir/file"},
    {"/D:/q"sv, "file:///C:/dir/file"},
    {".."sv, "file:///C:/dir/file"},
    {"../../.."sv, "file:///C:/dir/file"},
    {"?q"sv, "file:///C:/dir/file"},
    {"#f"sv, "file:///C:/dir/file"},
    {""sv, "file:///C:/dir/file"},
    {"file:z"sv, "file:///C:/dir/file"},
    {"\\y"sv, "file:///C:/dir/file"},
    {"x y"sv, "file:///tmp/dir/"},
    {"../etc/passwd"sv, "file:///tmp/dir/"},
    {"C:/w"sv, "file:///tmp/dir/"},
    {"file:"sv, "file:///tmp/dir/"},
    {"file:?q"sv, "file:///tmp/dir/"},
    {"file:#f"sv, "file:///tmp/dir/"},
    {"x"sv, "file://host/dir/file"},
    {"/y"sv, "file://host/dir/file"},
    {"?q"sv, "file://host/dir/file"},
    {".."sv, "file://host/dir/file"},
    {"DEF"sv, "glimwade://join/ABC"},
    {"../x"sv, "glimwade://join/ABC"},
    {"/y"sv, "glimwade://join/ABC"},
    {"//h2/z"sv, "glimwade://join/ABC"},
    {"?q"sv, "glimwade://join/ABC"},
    {"#f"sv, "glimwade://join/ABC"},
    {""sv, "glimwade://join/ABC"},
    {"x"sv, "glimwade:opaque"},
    {"#f"sv, "glimwade:opaque"},
    {"?q"sv, "glimwade:opaque"},
    {""sv, "glimwade:opaque"},
    {"#f"sv, "mailto:a@b"},
    {"x@y"sv, "mailto:a@b"},
    {"#x"sv, "about:blank"},
    {"x"sv, "about:blank"},
    {""sv, "about:blank"},
    {"#y"sv, "data:text/plain,x"},
    {"/z"sv, "data:text/plain,x"},
    {"c"sv, "sc:/a/b"},
    {"../d"sv, "sc:/a/b"},
    {"//h"sv, "sc:/a/b"},
    {""sv, "sc:/a/b"},
    {"x"sv, "sc://h"},
    {"/x"sv, "sc://h"},
    {"?y"sv, "sc://h"},
    {"http://example.com/%7e%7E"sv, nullptr},
    {"http://h/A%2FB%2f"sv, nullptr},
    {"non-spec:/a b/?c d#e f"sv, nullptr},
    {"ws:x"sv, nullptr},
    {"wss:/x"sv, nullptr},
    {"ftp:/x"sv, nullptr},
    {"file:/C:/x"sv, nullptr},
    {"http://[::1]:8080"sv, nullptr},
    {"http://h:8080?q"sv, nullptr},
    {"glimwade://join/ABC?x#y z"sv, nullptr},
    {"http://h/a%2E%2E/b"sv, nullptr},
    {"http://h/a/%2e./b"sv, nullptr},
    {"http://h/..%2e/b"sv, nullptr},
    {"http://h/.../b"sv, nullptr},
    {"http://h/a/..?q"sv, nullptr},
    {"http://h/a/.#f"sv, nullptr},
    {"HTTP://H/%41%42"sv, nullptr},
    {"http://%48.com/"sv, nullptr},
    {"http://h/　x"sv, nullptr},
    {"http://h/?é=é"sv, nullptr},
    {"http://é.x/#é"sv, nullptr},
    {"http://user:pa%zzss@h/"sv, nullptr},
    {"http://h\\@evil.com/"sv, nullptr},
    {"http://evil.com\\@h/"sv, nullptr},
    {"http://a:b@c:d@e/"sv, nullptr},
    {"glimwade://a:b@c:1/"sv, nullptr},
    {"glimwade://%zz/"sv, nullptr},
    {"glimwade://[::1/"sv, nullptr},
    {"glimwade://h#é `"sv, nullptr},
    {"http://h:1/\000x"sv, nullptr},
    {"mailto:\000\037\177x"sv, nullptr},
};

// Reads JSON lines {"input", "base"?} and answers {"href"} or {"failure": true}.
constexpr const char* kNodeScript = R"js(
const lines = require('fs').readFileSync(0, 'utf8').split('\n');
const out = [];
for (const line of lines) {
  if (!line) continue;
  const item = JSON.parse(line);
  let answer;
  try {
    const url = item.base === undefined ? new URL(item.input) : new URL(item.input, item.base);
    answer = { href: url.href };
  } catch (e) {
    answer = { failure: true };
  }
  out.push(JSON.stringify(answer));
}
process.stdout.write(out.join('\n') + '\n');
)js";

std::string describe(const std::optional<std::string>& href) {
  return href ? "\"" + *href + "\"" : "(failure)";
}

}  // namespace

TEST(UrlDifferential, EveryCorpusInputAgreesWithNode) {
  test::TempDir dir;
  std::string lines;
  for (const auto& item : kCorpus) {
    nlohmann::json j;
    j["input"] = std::string(item.input);
    if (item.base) j["base"] = item.base;
    lines += j.dump() + "\n";
  }
  test::write_text(dir / "corpus.jsonl", lines);

  Fd in(::open((dir / "corpus.jsonl").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(in.valid());
  Command cmd;
  cmd.program = test::node_exe();
  cmd.args = {"-e", kNodeScript};
  cmd.stdin_ = Stdio::file(in.get());
  auto out = output(std::move(cmd));
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_TRUE(out->status.success()) << describe_exit(out->status) << "\n" << out->stderr_text;

  std::istringstream answers(out->stdout_text);
  size_t agreed = 0, total = 0;
  for (const auto& item : kCorpus) {
    std::string line;
    ASSERT_TRUE(std::getline(answers, line)) << "node answered fewer lines than the corpus has";
    auto answer = nlohmann::json::parse(line);
    std::optional<std::string> expected;
    if (answer.contains("href")) expected = answer["href"].get<std::string>();

    std::optional<Url> base;
    if (item.base) {
      base = parse_url(item.base);
      ASSERT_TRUE(base) << "base " << item.base;
    }
    auto url = parse_url(item.input, base ? &*base : nullptr);
    std::optional<std::string> ours;
    if (url) ours = url->href();

    ++total;
    if (ours == expected) ++agreed;
    EXPECT_EQ(describe(ours), describe(expected))
        << "input " << nlohmann::json(std::string(item.input)).dump()
        << (item.base ? " base "s + item.base : ""s);
  }
  std::cout << agreed << " of " << total << " corpus inputs agree with node\n";
}
