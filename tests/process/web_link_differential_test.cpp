// Differential check of the web-address rule for links and saved pages
// against Node's built-in URL class: trim Unicode white space, at most 2048
// bytes, an absolute http(s) URL with a host, answered as its href.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "links/deep_links.h"
#include "platform/process.h"
#include "test_env.h"

using namespace glimwade;
using nlohmann::json;

namespace {

// The same rule written with Node's URL (\p{White_Space} is the Unicode
// property; String.prototype.trim would differ on U+0085 and U+FEFF).
const char* kNodeRule = R"JS(
const fs = require('fs');
const inputs = JSON.parse(fs.readFileSync(process.argv[1], 'utf8'));
const out = inputs.map((text) => {
  const t = text.replace(/^\p{White_Space}+|\p{White_Space}+$/gu, '');
  if (Buffer.byteLength(t, 'utf8') > 2048) return null;
  let u;
  try { u = new URL(t); } catch (e) { return null; }
  if (u.protocol !== 'http:' && u.protocol !== 'https:') return null;
  if (u.hostname === '') return null;
  return u.href;
});
process.stdout.write(JSON.stringify(out));
)JS";

std::vector<std::string> corpus() {
  std::vector<std::string> c = {
      "https://example.com",
      "  https://Example.COM:443/a/./b/../c?q=1#f  ",
      "\t\nhttp://x.example:80/\r\n",
      "\xC2\x85https://nel.example/\xC2\x85",             // U+0085: white space
      "\xE2\x80\x83https://em.example/\xE3\x80\x80",      // U+2003, U+3000
      "\xEF\xBB\xBFhttps://bom.example/",                 // U+FEFF: not white space
      "\xE2\x80\x8Bhttps://zwsp.example/",                // U+200B: not white space
      "https://b\xC3\xBC" "cher.example/stra\xC3\x9F" "e?\xC3\xA4=1",
      "https://EXAMPLE.com./",
      "http://127.0.0.1:3000/x",
      "http://localhost:8080",
      "http://[::1]:3000/",
      "http://[0:0::1]/",
      "http://0x7f.1/",
      "https://user:pw@site.example/",
      "https://site.example/a b<c>\"d\"{e}`f`",
      "https://site.example/?q='\"<>`#frag ment",
      "https:site.example/path",
      "https:/site.example/path",
      "https:\\\\site.example\\a\\b",
      "http://",
      "https://:443/",
      "https://exa mple.com/",
      "https://exa%41mple.com/",
      "https://%zz.example/",
      "https://site.example:99999/",
      "https://site.example:0/",
      "ftp://site.example/",
      "file:///etc/passwd",
      "javascript:alert(1)",
      "data:text/html,hi",
      "glimwade://join/abcdefghijklmnop",
      "mailto:help@glimwade.app",
      "//site.example/",
      "/relative",
      "site.example",
      "",
      "   ",
      "HTTPS://SITE.EXAMPLE/UPPER?Q#F",
      "https://site.example/%7Efoo/%2e%2E/bar",
      "https://xn--nxasmq6b.example/",
      "https://site.example/\xF0\x9F\x98\x80",
  };
  const std::string base = "https://a.example/";
  c.push_back(base + std::string(2048 - base.size(), 'p'));
  c.push_back(base + std::string(2049 - base.size(), 'p'));
  c.push_back("   " + base + std::string(2048 - base.size(), 'p') + "\n\n");
  // Grows past 2048 bytes only once percent-encoded: still accepted.
  c.push_back(base + std::string(2048 - base.size() - 10, 'p') + "          ");
  c.push_back(base + std::string(600, ' ') + "x");
  return c;
}

}  // namespace

TEST(WebLinkDifferential, MatchesNodesUrl) {
  test::TempDir dir;
  const auto inputs = corpus();
  test::write_text(dir / "inputs.json", json(inputs).dump());
  platform::Command node;
  node.program = test::node_exe();
  node.args = {"-e", kNodeRule, dir / "inputs.json"};
  auto run = platform::output(node);
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_TRUE(run->status.success()) << run->stderr_text;
  json expected = json::parse(run->stdout_text);
  ASSERT_EQ(expected.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::optional<std::string> want;
    if (expected[i].is_string()) want = expected[i].get<std::string>();
    EXPECT_EQ(normalize_web_link(inputs[i]), want) << "input " << i << ": " << json(inputs[i]).dump();
  }
}
